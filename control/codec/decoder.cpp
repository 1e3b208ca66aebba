// Decoding and skipping of values: the decoder's loop over messages, value
// messages against their plans, and values of the sender's types that no
// local type receives.
#include "control/codec/decoder.h"

#include <new>
#include <stdexcept>
#include <string>

#include "control/errors.h"

namespace control {


// The decoder's side of DecodeContext: skipping goes back to the decoder's
// definitions.
class Decoder::Context final : public DecodeContext {
 public:
  Context(Decoder& d, ByteReader& r) : DecodeContext(r, d.limits_), decoder_(d) {}
  platform::Error skip(std::int64_t wireId) override { return decoder_.skipValue(*this, wireId); }

 private:
  Decoder& decoder_;
};

Decoder::Decoder(DecodeLimits limits)
    : limits_(limits), checkHead_([this](std::span<const std::uint8_t> head, std::size_t count) {
        return checkDefinitionRoom(head, count);
      }) {
  overLimit_.error = definitionLimitError();
}

Decoder::Decoder(Source& in, DecodeLimits limits) : Decoder(limits) {
  reader_ = std::make_unique<MessageReader>(in, limits.message);
}

Decoder::~Decoder() = default;

platform::Error Decoder::definitionLimitError() const {
  return limitError("type definitions on this stream take more than " + std::to_string(limits_.definitionBytes) +
                    " bytes");
}

platform::Error Decoder::checkDefinitionRoom(std::span<const std::uint8_t> head, std::size_t count) const {
  ByteReader r(head);
  std::int64_t id = 0;
  if (r.readInt(id) || id >= 0) return {};
  // A definition holds at least about its own size; one that cannot fit is
  // refused before the rest of it is read.
  if (count > limits_.definitionBytes - std::min(held_, limits_.definitionBytes)) return definitionLimitError();
  return {};
}

platform::Result<bool> Decoder::take(std::span<const std::uint8_t> message, const Type* type, void* value) {
  using Taken = platform::Result<bool>;
  if (broken_) return Taken(boost::system::in_place_error, broken_);
  platform::Error e;
  bool isValue = false;
  try {
    auto taken = takeMessage(message, type, value);
    if (taken) isValue = *taken;
    else e = std::move(taken).error();
  } catch (const std::bad_alloc&) {
    e = limitError("out of memory while decoding a message of " + std::to_string(message.size()) + " bytes");
  } catch (const std::length_error&) {
    e = limitError("out of memory while decoding a message of " + std::to_string(message.size()) + " bytes");
  }
  if (!e.is(kLimit) && held_ > limits_.definitionBytes) e = definitionLimitError();
  if (e.is(kLimit)) broken_ = e;
  if (e) return Taken(boost::system::in_place_error, std::move(e));
  return isValue;
}

platform::Error Decoder::decode(const Type* type, void* value) {
  if (broken_) return broken_;
  if (!reader_) return decodeError("decoder: no stream to read from");
  for (;;) {
    platform::Result<std::span<const std::uint8_t>> message = platform::Error();
    try {
      message = reader_->read(checkHead_);
    } catch (const std::bad_alloc&) {
      // The stream's framing is lost with the message it could not hold.
      broken_ = limitError("out of memory while reading a message");
      return broken_;
    }
    if (!message) return message.error();
    auto taken = take(*message, type, value);
    reader_->releaseLargeStorage();
    if (!taken) return taken.error();
    if (*taken) return {};
  }
}

platform::Result<bool> Decoder::takeMessage(std::span<const std::uint8_t> message, const Type* type, void* value) {
  // A Result<bool> takes its Error only by name: an Error converts to bool.
  auto failed = [](platform::Error e) { return platform::Result<bool>(boost::system::in_place_error, std::move(e)); };
  ByteReader r(message);
  std::int64_t id = 0;
  if (auto e = r.readInt(id)) return failed(std::move(e));
  if (id >= 0) {
    if (auto e = decodeValue(r, id, type, value)) return failed(std::move(e));
    return true;
  }
  std::uint64_t magnitude = 0 - static_cast<std::uint64_t>(id);
  if (auto e = readDefinition(r, magnitude)) return failed(std::move(e));
  if (!r.empty()) return failed(decodeError("extra data in buffer"));
  return false;
}

platform::Error Decoder::decodeValue(ByteReader& r, std::int64_t id, const Type* type, void* value) {
  const WireType* w = find(id);
  if (w == nullptr && !isPredefinedId(id)) return decodeError("type id " + std::to_string(id) + " not defined");
  Context cx(*this, r);
  bool isRecord = w != nullptr && w->variant == WireType::Variant::Record;
  if (type == nullptr) {
    if (isRecord) return skipRecord(cx, *w);
  } else {
    const Plan& plan = planFor(*type, id);
    if (plan.error) return plan.error;
    if (type->kind() == Kind::Record) {
      if (!type->fields().empty() && !plan.fieldIds.empty() && plan.matched.empty()) {
        return decodeError("type mismatch: no field of " + describeWire(id) + " matches a field of " +
                           type->describe());
      }
      return type->decode(cx, plan, value);
    }
  }
  std::uint64_t lead = 0;
  if (auto e = r.readUint(lead)) return e;
  if (lead != 0) {
    return decodeError("corrupted data: a value outside a record starts with " + std::to_string(lead) + ", not 0");
  }
  if (type == nullptr) return skipValue(cx, id);
  return type->decode(cx, planFor(*type, id), value);
}

platform::Error Decoder::skipRecord(Context& cx, const WireType& w) {
  NestingGuard guard(cx);
  if (auto e = guard.take()) return e;
  return forEachField(cx.in, w.fieldCount(), FieldsOf::Record,
                      [&](std::uint64_t number) { return skipValue(cx, w.fieldIds[number]); });
}

platform::Error Decoder::skipValue(Context& cx, std::int64_t id) {
  ByteReader& r = cx.in;
  std::uint64_t u = 0;
  switch (id) {
    case kBoolId:
    case kIntId:
    case kUintId:
    case kFloatId: return r.readUint(u);
    case kComplexId:
      if (auto e = r.readUint(u)) return e;
      return r.readUint(u);
    case kBytesId:
    case kTextId: {
      std::string_view ignored;
      return r.readText(ignored);
    }
    case kDynamicId: return decodeError("cannot skip a dynamic value");
    default: break;
  }
  const WireType* w = find(id);
  if (w == nullptr) return decodeError("type id " + std::to_string(id) + " not defined");
  if (w->variant == WireType::Variant::Record) return skipRecord(cx, *w);
  if (w->variant == WireType::Variant::External) {
    return decodeError("cannot skip an externally encoded value of " + describeWire(id));
  }
  NestingGuard guard(cx);
  if (auto e = guard.take()) return e;
  std::uint64_t n = 0;
  if (auto e = r.readUint(n)) return e;
  if (auto e = cx.checkCount(n, 0, w->variant == WireType::Variant::Map ? "map" : "list")) return e;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (w->variant == WireType::Variant::Map) {
      if (auto e = skipValue(cx, w->key)) return e;
    }
    if (auto e = skipValue(cx, w->elem)) return e;
  }
  return {};
}

}  // namespace control

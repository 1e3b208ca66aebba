// Message framing, type definitions, compatibility plans and skipping of the
// value decoder.
#include "control/decoder.h"

#include <algorithm>
#include <cstring>

#include "control/errors.h"

namespace control {

namespace {

constexpr std::size_t kReadBufferSize = 4096;
// A large message grows its buffer by at most this much beyond the bytes that
// have arrived, so that an announced count alone allocates little.
constexpr std::size_t kGrowthStep = 64 * 1024;

bool isPredefinedId(std::int64_t id) { return id >= kBoolId && id <= kDynamicId; }

// Reads a record of a layout known to both sides (the type definition record
// and its parts) by the record rules, calling onField with each field number.
template <class F>
platform::Error readKnownRecord(ByteReader& r, std::uint64_t fieldCount, F&& onField) {
  std::uint64_t next = 0;
  while (!r.empty()) {
    std::uint64_t delta = 0;
    if (auto e = r.readUint(delta)) return e;
    if (delta == 0) break;
    if (delta - 1 >= fieldCount - next) {
      return decodeError("type definition field number out of bounds: the record has " + std::to_string(fieldCount) +
                         " fields");
    }
    std::uint64_t number = next + delta - 1;
    next = number + 1;
    if (auto e = onField(number)) return e;
  }
  return {};
}

platform::Error readCommon(ByteReader& r, WireType& w) {
  return readKnownRecord(r, 2, [&](std::uint64_t f) -> platform::Error {
    if (f == 0) {
      std::string_view name;
      if (auto e = r.readText(name)) return e;
      w.name.assign(name);
      return {};
    }
    std::int64_t ignored = 0;  // the id at the head of the message counts
    return r.readInt(ignored);
  });
}

}  // namespace

// The decoder's side of DecodeContext: skipping goes back to the decoder's
// definitions.
class Decoder::Context final : public DecodeContext {
 public:
  Context(Decoder& d, ByteReader& r) : DecodeContext(r), decoder_(d) {}
  platform::Error skip(std::int64_t wireId) override { return decoder_.skipValue(*this, wireId); }

 private:
  Decoder& decoder_;
};

Decoder::Decoder(Source& in, std::size_t maxMessage)
    : in_(in), maxMessage_(maxMessage), readBuf_(kReadBufferSize) {}

Decoder::~Decoder() = default;

platform::Error Decoder::fill() {
  platform::Error error;
  std::size_t n = in_.readSome(readBuf_, error);
  if (n == 0) return error ? error : eofError();
  readPos_ = 0;
  readEnd_ = n;
  return {};
}

platform::Error Decoder::readMessage() {
  // The count, byte by byte through the read buffer.
  auto nextByte = [&](std::uint8_t& b, bool atBoundary) -> platform::Error {
    if (readPos_ == readEnd_) {
      if (auto e = fill()) return e.is(kEof) && !atBoundary ? unexpectedEofError() : e;
    }
    b = readBuf_[readPos_++];
    return {};
  };
  std::uint8_t first = 0;
  if (auto e = nextByte(first, true)) return e;
  std::uint64_t count = first;
  int n = uintLength(first);
  if (n < 0) return uintOutOfRange();
  if (n > 0) {
    count = 0;
    for (int i = 0; i < n; ++i) {
      std::uint8_t b = 0;
      if (auto e = nextByte(b, false)) return e;
      count = (count << 8) | b;
    }
  }
  if (count >= maxMessage_) return platform::Error("invalid message length", kInvalidLength);

  // The body: memory grows with the bytes that actually arrive, never with the
  // announced count alone.
  std::size_t want = static_cast<std::size_t>(count);
  std::size_t have = std::min(want, readEnd_ - readPos_);
  message_.assign(readBuf_.begin() + static_cast<std::ptrdiff_t>(readPos_),
                  readBuf_.begin() + static_cast<std::ptrdiff_t>(readPos_ + have));
  readPos_ += have;
  while (message_.size() < want) {
    std::size_t missing = want - message_.size();
    if (missing < readBuf_.size()) {
      if (auto e = fill()) return e.is(kEof) ? unexpectedEofError() : e;
      std::size_t take = std::min(missing, readEnd_);
      message_.insert(message_.end(), readBuf_.begin(), readBuf_.begin() + static_cast<std::ptrdiff_t>(take));
      readPos_ = take;
      continue;
    }
    std::size_t old = message_.size();
    std::size_t step = std::min(missing, std::max(old, kGrowthStep));
    message_.resize(old + step);
    platform::Error error;
    std::size_t got = in_.readSome({message_.data() + old, step}, error);
    message_.resize(old + got);
    if (got == 0) return error.is(kEof) || !error ? unexpectedEofError() : error;
  }
  return {};
}

platform::Error Decoder::decode(const Type* type, void* value) {
  std::lock_guard lock(mutex_);
  for (;;) {
    if (auto e = readMessage()) return e;
    ByteReader r(message_);
    std::int64_t id = 0;
    if (auto e = r.readInt(id)) return e;
    if (id >= 0) return decodeValue(r, id, type, value);
    std::uint64_t magnitude = 0 - static_cast<std::uint64_t>(id);
    if (auto e = readDefinition(r, magnitude)) return e;
    if (!r.empty()) return decodeError("extra data in buffer");
  }
}

platform::Error Decoder::readDefinition(ByteReader& r, std::uint64_t magnitude) {
  if (magnitude < static_cast<std::uint64_t>(kFirstDefinableId) ||
      magnitude > static_cast<std::uint64_t>(INT64_MAX) || defs_.contains(static_cast<std::int64_t>(magnitude))) {
    return decodeError("duplicate type received: id " + std::to_string(magnitude));
  }
  auto id = static_cast<std::int64_t>(magnitude);
  WireType w;
  int variants = 0;
  auto e = readKnownRecord(r, 7, [&](std::uint64_t variant) -> platform::Error {
    ++variants;
    switch (variant) {
      case 0:
        w.variant = WireType::Variant::Array;
        return readKnownRecord(r, 3, [&](std::uint64_t f) -> platform::Error {
          if (f == 0) return readCommon(r, w);
          return r.readInt(f == 1 ? w.elem : w.length);
        });
      case 1:
        w.variant = WireType::Variant::List;
        return readKnownRecord(r, 2, [&](std::uint64_t f) -> platform::Error {
          if (f == 0) return readCommon(r, w);
          return r.readInt(w.elem);
        });
      case 2:
        w.variant = WireType::Variant::Record;
        return readKnownRecord(r, 2, [&](std::uint64_t f) -> platform::Error {
          if (f == 0) return readCommon(r, w);
          std::uint64_t n = 0;
          if (auto e = r.readUint(n)) return e;
          if (auto e = checkCount(n, 0, r.remaining(), "field list")) return e;
          w.fields.resize(static_cast<std::size_t>(n));
          for (auto& field : w.fields) {
            auto e = readKnownRecord(r, 2, [&](std::uint64_t g) -> platform::Error {
              if (g == 1) return r.readInt(field.id);
              std::string_view name;
              if (auto e = r.readText(name)) return e;
              field.name.assign(name);
              return {};
            });
            if (e) return e;
          }
          return {};
        });
      case 3:
        w.variant = WireType::Variant::Map;
        return readKnownRecord(r, 3, [&](std::uint64_t f) -> platform::Error {
          if (f == 0) return readCommon(r, w);
          return r.readInt(f == 1 ? w.key : w.elem);
        });
      default:
        w.variant = WireType::Variant::External;
        return readKnownRecord(r, 1, [&](std::uint64_t) { return readCommon(r, w); });
    }
  });
  if (e) return e;
  if (variants != 1) {
    return decodeError("type definition of id " + std::to_string(id) + " sets " + std::to_string(variants) +
                       " kinds instead of one");
  }
  for (const auto& f : w.fields) {
    if (f.name.empty()) {
      return decodeError("record definition " + (w.name.empty() ? std::string() : w.name + " ") + "(id " +
                         std::to_string(id) + ") has a field with an empty name");
    }
  }
  defs_.emplace(id, std::move(w));
  // Plans built before may have met this id undefined.
  plans_.clear();
  return {};
}

const WireType* Decoder::find(std::int64_t id) const {
  auto it = defs_.find(id);
  return it == defs_.end() ? nullptr : &it->second;
}

std::string Decoder::describeWire(std::int64_t id, int depth) const {
  static const char* const predefined[] = {"",     "boolean",       "signed integer", "unsigned integer", "float",
                                           "list of bytes", "text", "complex",        "dynamic value"};
  if (isPredefinedId(id)) return predefined[id];
  const WireType* w = find(id);
  if (w == nullptr) return "type id " + std::to_string(id);
  std::string s;
  if (!w->name.empty()) {
    s = w->name;
  } else if (depth > 3) {
    s = "...";
  } else {
    switch (w->variant) {
      case WireType::Variant::Array:
        s = "array of " + std::to_string(w->length) + " " + describeWire(w->elem, depth + 1);
        break;
      case WireType::Variant::List: s = "list of " + describeWire(w->elem, depth + 1); break;
      case WireType::Variant::Map:
        s = "map from " + describeWire(w->key, depth + 1) + " to " + describeWire(w->elem, depth + 1);
        break;
      case WireType::Variant::Record: s = "record"; break;
      case WireType::Variant::External: s = "externally encoded value"; break;
    }
  }
  if (depth == 0) s += " (id " + std::to_string(id) + ")";
  return s;
}

const Plan& Decoder::planFor(const Type& local, std::int64_t wireId) {
  auto key = std::make_pair(&local, wireId);
  auto it = plans_.find(key);
  if (it != plans_.end()) return *it->second;
  // Filed before compiling, so that a type that contains itself finds it.
  Plan& plan = *plans_.emplace(key, std::make_unique<Plan>()).first->second;
  plan.local = &local;
  plan.wireId = wireId;
  plan.error = compile(plan);
  return plan;
}

platform::Error Decoder::compile(Plan& plan) {
  const Type& t = *plan.local;
  std::int64_t wireId = plan.wireId;
  auto mismatch = [&] {
    return decodeError("type mismatch: cannot decode " + describeWire(wireId) + " into " + t.describe());
  };
  if (!t.isDefinedInStream()) return t.predefinedId() == wireId ? platform::Error() : mismatch();
  const WireType* w = find(wireId);
  if (w == nullptr) {
    if (isPredefinedId(wireId)) return mismatch();
    return decodeError("type id " + std::to_string(wireId) + " not defined");
  }
  switch (t.kind()) {
    case Kind::List: {
      if (w->variant != WireType::Variant::List) return mismatch();
      const Plan& elem = planFor(*t.elem(), w->elem);
      if (elem.error) return mismatch();
      plan.elem = &elem;
      return {};
    }
    case Kind::Map: {
      if (w->variant != WireType::Variant::Map) return mismatch();
      const Plan& key = planFor(*t.key(), w->key);
      const Plan& elem = planFor(*t.elem(), w->elem);
      if (key.error || elem.error) return mismatch();
      plan.key = &key;
      plan.elem = &elem;
      return {};
    }
    case Kind::Record: {
      if (w->variant != WireType::Variant::Record) return mismatch();
      auto local = t.fields();
      plan.fields.resize(w->fields.size());
      for (std::size_t i = 0; i < w->fields.size(); ++i) {
        const auto& wf = w->fields[i];
        Plan::FieldStep& step = plan.fields[i];
        step.wireId = wf.id;
        auto match = std::find_if(local.begin(), local.end(), [&](const Field& f) { return f.name == wf.name; });
        if (match == local.end()) continue;
        const Plan& sub = planFor(match->type(), wf.id);
        if (sub.error) {
          return decodeError("type mismatch in field " + wf.name + " of " + t.describe() + ": " + sub.error.message());
        }
        step.local = static_cast<int>(match - local.begin());
        step.plan = &sub;
        plan.anyFieldMatched = true;
      }
      return {};
    }
    default:
      return mismatch();
  }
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
      if (!type->fields().empty() && !plan.fields.empty() && !plan.anyFieldMatched) {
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
  std::uint64_t next = 0;
  while (!cx.in.empty()) {
    std::uint64_t delta = 0;
    if (auto e = cx.in.readUint(delta)) return e;
    if (delta == 0) break;
    if (delta - 1 >= w.fields.size() - next) {
      return decodeError("record field number out of bounds: the definition has " + std::to_string(w.fields.size()) +
                         " fields");
    }
    std::size_t number = static_cast<std::size_t>(next + delta - 1);
    next = number + 1;
    if (auto e = skipValue(cx, w.fields[number].id)) return e;
  }
  return {};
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
  if (auto e = checkCount(n, 0, r.remaining(), w->variant == WireType::Variant::Map ? "map" : "list")) return e;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (w->variant == WireType::Variant::Map) {
      if (auto e = skipValue(cx, w->key)) return e;
    }
    if (auto e = skipValue(cx, w->elem)) return e;
  }
  return {};
}

}  // namespace control

// Message framing, type definitions, compatibility plans and skipping of the
// value decoder.
#include "control/decoder.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <stdexcept>

#include "control/errors.h"

namespace control {

namespace {

constexpr std::size_t kReadBufferSize = 4096;
// The least that a large message's storage grows by. Beyond it storage
// doubles with the bytes that have arrived and never passes the count, so an
// announced count alone allocates little and a message never holds more than
// twice what it received.
constexpr std::size_t kGrowthStep = 64 * 1024;
// Message storage beyond this is given back after each decode, so that one
// large message does not stay with its connection.
constexpr std::size_t kKeptMessageStorage = 64 * 1024;
// The most bytes that the signed type id at the head of a message takes.
constexpr std::size_t kIdBytes = 9;
// What one entry of a node-based map costs beyond its value, for the limit.
constexpr std::size_t kNodeOverhead = 64;

std::size_t planCost(const Plan& p) { return sizeof(Plan) + kNodeOverhead + p.matched.capacity() * sizeof(Plan::FieldStep); }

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
  Context(Decoder& d, ByteReader& r) : DecodeContext(r, d.limits_), decoder_(d) {}
  platform::Error skip(std::int64_t wireId) override { return decoder_.skipValue(*this, wireId); }

 private:
  Decoder& decoder_;
};

std::size_t WireType::footprint() const {
  return sizeof(WireType) + kNodeOverhead + name.capacity() + names.capacity() +
         fieldIds.capacity() * sizeof(std::int64_t) + nameEnds.capacity() * sizeof(std::uint32_t);
}

void Decoder::MessageBuffer::reserve(std::size_t total) {
  if (total <= capacity_) return;
  auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(total);
  if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = total;
}

void Decoder::MessageBuffer::append(const std::uint8_t* p, std::size_t n) {
  reserve(size_ + n);
  if (n != 0) std::memcpy(data_.get() + size_, p, n);
  size_ += n;
}

Decoder::Decoder(Source& in, DecodeLimits limits) : in_(in), limits_(limits), readBuf_(kReadBufferSize) {
  overLimit_.error = definitionLimitError();
}

Decoder::~Decoder() = default;

platform::Error Decoder::definitionLimitError() const {
  return limitError("type definitions on this stream take more than " + std::to_string(limits_.definitionBytes) +
                    " bytes");
}

platform::Error Decoder::fill() {
  platform::Error error;
  std::size_t n = in_.readSome(readBuf_, error);
  if (n == 0) return error ? error : eofError();
  readPos_ = 0;
  readEnd_ = n;
  return {};
}

platform::Error Decoder::checkDefinitionRoom(std::size_t count) const {
  auto head = message_.bytes();
  ByteReader r(head.first(std::min(head.size(), kIdBytes)));
  std::int64_t id = 0;
  if (r.readInt(id) || id >= 0) return {};
  // A definition holds at least about its own size; one that cannot fit is
  // refused before the rest of it is read.
  if (count > limits_.definitionBytes - std::min(held_, limits_.definitionBytes)) return definitionLimitError();
  return {};
}

platform::Error Decoder::readMessage() {
  // The message counts as begun from its first byte until it is whole or
  // the read fails.
  struct Began {
    std::atomic<std::int64_t>& at;
    ~Began() { at.store(0, std::memory_order_relaxed); }
  } began{messageStartedAt_};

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
  messageStartedAt_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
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
  if (count >= limits_.message) return platform::Error("invalid message length", kInvalidLength);

  const auto want = static_cast<std::size_t>(count);
  message_.clear();
  auto grow = [&](std::size_t need) {
    if (need > message_.capacity()) {
      message_.reserve(std::min(want, std::max({need, 2 * message_.size(), kGrowthStep})));
    }
  };
  bool headChecked = false;
  auto checkHead = [&]() -> platform::Error {
    if (headChecked || (message_.size() < want && message_.size() < kIdBytes)) return {};
    headChecked = true;
    return checkDefinitionRoom(want);
  };

  std::size_t take = std::min(want, readEnd_ - readPos_);
  grow(take);
  message_.append(readBuf_.data() + readPos_, take);
  readPos_ += take;
  if (auto e = checkHead()) return e;
  while (message_.size() < want) {
    const std::size_t missing = want - message_.size();
    if (missing < readBuf_.size()) {
      if (auto e = fill()) return e.is(kEof) ? unexpectedEofError() : e;
      take = std::min(missing, readEnd_);
      grow(message_.size() + take);
      message_.append(readBuf_.data(), take);
      readPos_ = take;
    } else {
      // Straight into the message, as much as has arrived, and never a byte
      // of the next one: storage kept from an earlier message may be larger.
      grow(message_.size() + 1);
      std::span<std::uint8_t> room = message_.spare();
      platform::Error error;
      std::size_t got = in_.readSome(room.first(std::min(room.size(), missing)), error);
      if (got == 0) return error.is(kEof) || !error ? unexpectedEofError() : error;
      message_.commit(got);
    }
    if (auto e = checkHead()) return e;
  }
  return {};
}

platform::Error Decoder::decode(const Type* type, void* value) {
  std::lock_guard lock(mutex_);
  if (broken_) return broken_;
  platform::Error e;
  try {
    e = decodeMessages(type, value);
  } catch (const std::bad_alloc&) {
    e = limitError("out of memory while decoding a message of " + std::to_string(message_.size()) + " bytes");
  } catch (const std::length_error&) {
    e = limitError("out of memory while decoding a message of " + std::to_string(message_.size()) + " bytes");
  }
  if (!e.is(kLimit) && held_ > limits_.definitionBytes) e = definitionLimitError();
  if (message_.capacity() > kKeptMessageStorage) message_.release();
  if (e.is(kLimit)) broken_ = e;
  return e;
}

platform::Error Decoder::decodeMessages(const Type* type, void* value) {
  for (;;) {
    if (auto e = readMessage()) return e;
    ByteReader r(message_.bytes());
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
          // Nothing is set aside for the announced count: fields are kept as
          // they are read, so memory follows the bytes.
          if (n > r.remaining()) {
            return decodeError("field list of " + std::to_string(n) + " elements is longer than the " +
                               std::to_string(r.remaining()) + " bytes left in the message");
          }
          for (std::uint64_t i = 0; i < n; ++i) {
            std::string_view name;
            std::int64_t fieldId = 0;
            auto e = readKnownRecord(r, 2, [&](std::uint64_t g) -> platform::Error {
              if (g == 1) return r.readInt(fieldId);
              return r.readText(name);
            });
            if (e) return e;
            if (name.empty()) {
              return decodeError("record definition " + (w.name.empty() ? std::string() : w.name + " ") + "(id " +
                                 std::to_string(id) + ") has a field with an empty name");
            }
            w.names.append(name);
            w.nameEnds.push_back(static_cast<std::uint32_t>(w.names.size()));
            w.fieldIds.push_back(fieldId);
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
  held_ += w.footprint();
  if (held_ > limits_.definitionBytes) return definitionLimitError();
  defs_.emplace(id, std::move(w));
  // Plans that met this id undefined are built again at their next use;
  // no other plan can change.
  auto [from, to] = waitingFor_.equal_range(id);
  std::vector<PlanKey> stale;
  for (auto it = from; it != to; ++it) stale.push_back(it->second);
  waitingFor_.erase(from, to);
  for (const PlanKey& key : stale) forgetPlan(key);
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
  PlanKey key(&local, wireId);
  auto it = plans_.find(key);
  if (it != plans_.end()) return *it->second;
  if (held_ > limits_.definitionBytes) return overLimit_;
  // Filed before compiling, so that a type that contains itself finds it.
  Plan& plan = *plans_.emplace(key, std::make_unique<Plan>()).first->second;
  plan.local = &local;
  plan.wireId = wireId;
  const bool outermost = buildDepth_++ == 0;
  if (outermost) building_.clear();
  building_.push_back(key);
  plan.error = compile(plan);
  --buildDepth_;
  if (plan.error) {
    plan.elem = plan.key = nullptr;
    plan.fieldIds = {};
    plan.matched = {};
    if (plan.missingId != 0) waitingFor_.emplace(plan.missingId, key);
  }
  held_ += planCost(plan);
  if (outermost) {
    if (plan.error) {
      // A plan of this build that succeeded may point at one that failed in
      // it (a type that contains itself is in use before it is known to
      // fail); such plans are made again when next needed. Failed plans point
      // at none and are kept.
      for (const PlanKey& k : building_) {
        auto made = plans_.find(k);
        if (made != plans_.end() && !made->second->error) forgetPlan(k);
      }
    }
    building_.clear();
  }
  return plan;
}

void Decoder::forgetPlan(const PlanKey& key) {
  auto it = plans_.find(key);
  if (it == plans_.end()) return;
  held_ -= std::min(held_, planCost(*it->second));
  plans_.erase(it);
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
    plan.missingId = wireId;
    return decodeError("type id " + std::to_string(wireId) + " not defined");
  }
  switch (t.kind()) {
    case Kind::List: {
      if (w->variant != WireType::Variant::List) return mismatch();
      const Plan& elem = planFor(*t.elem(), w->elem);
      if (elem.error) {
        plan.missingId = elem.missingId;
        return mismatch();
      }
      plan.elem = &elem;
      return {};
    }
    case Kind::Map: {
      if (w->variant != WireType::Variant::Map) return mismatch();
      const Plan& key = planFor(*t.key(), w->key);
      if (key.error) {
        plan.missingId = key.missingId;
        return mismatch();
      }
      const Plan& elem = planFor(*t.elem(), w->elem);
      if (elem.error) {
        plan.missingId = elem.missingId;
        return mismatch();
      }
      plan.key = &key;
      plan.elem = &elem;
      return {};
    }
    case Kind::Record: {
      if (w->variant != WireType::Variant::Record) return mismatch();
      plan.fieldIds = w->fieldIds;
      auto local = t.fields();
      for (std::size_t i = 0; i < w->fieldCount(); ++i) {
        const std::string_view name = w->fieldName(i);
        auto match = std::find_if(local.begin(), local.end(), [&](const Field& f) { return f.name == name; });
        if (match == local.end()) continue;
        const Plan& sub = planFor(match->type(), w->fieldIds[i]);
        if (sub.error) {
          plan.missingId = sub.missingId;
          return decodeError("type mismatch in field " + std::string(name) + " of " + t.describe() + ": " +
                             sub.error.message());
        }
        plan.matched.push_back({i, static_cast<int>(match - local.begin()), &sub});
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
  std::uint64_t next = 0;
  while (!cx.in.empty()) {
    std::uint64_t delta = 0;
    if (auto e = cx.in.readUint(delta)) return e;
    if (delta == 0) break;
    if (delta - 1 >= w.fieldCount() - next) {
      return decodeError("record field number out of bounds: the definition has " + std::to_string(w.fieldCount()) +
                         " fields");
    }
    std::size_t number = static_cast<std::size_t>(next + delta - 1);
    next = number + 1;
    if (auto e = skipValue(cx, w.fieldIds[number])) return e;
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

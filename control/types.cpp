// The parts of the type descriptions that are the same for every C++ type:
// record rules, count checks and the process-wide id registry.
#include "control/types.h"


namespace control {

std::int64_t Type::predefinedId() const {
  switch (kind_) {
    case Kind::Bool: return kBoolId;
    case Kind::Int: return kIntId;
    case Kind::Uint: return kUintId;
    case Kind::Float: return kFloatId;
    case Kind::Bytes: return kBytesId;
    case Kind::Text: return kTextId;
    case Kind::Complex: return kComplexId;
    case Kind::List:
    case Kind::Map:
    case Kind::Record: return 0;
  }
  return 0;
}

platform::Error valueOutOfRange(std::string_view what, std::string_view value) {
  return decodeError("value out of range: " + std::string(value) + " does not fit " + std::string(what));
}

platform::Error DecodeContext::checkCount(std::uint64_t count, std::size_t elemSize, std::string_view what) const {
  const std::size_t bytesLeft = in.remaining();
  if (elemSize != 0 && count > limits.listBytes / elemSize) {
    return decodeError(std::string(what) + " of " + std::to_string(count) + " elements is too large: more than " +
                       std::to_string(limits.listBytes) + " bytes in memory");
  }
  if (count > bytesLeft) {
    return decodeError(std::string(what) + " of " + std::to_string(count) + " elements is longer than the " +
                       std::to_string(bytesLeft) + " bytes left in the message");
  }
  return {};
}

platform::Error Codec<std::vector<std::uint8_t>>::get(ByteReader& r, std::vector<std::uint8_t>& v) {
  std::uint64_t n = 0;
  if (auto e = r.readUint(n)) return e;
  if (n > r.remaining()) {
    return decodeError("list of " + std::to_string(n) + " bytes is longer than the " + std::to_string(r.remaining()) +
                       " bytes left in the message");
  }
  std::span<const std::uint8_t> bytes;
  if (auto e = r.readBytes(static_cast<std::size_t>(n), bytes)) return e;
  v.assign(bytes.begin(), bytes.end());
  return {};
}

void encodeRecordFields(ByteWriter& out, std::span<const Field> fields, const void* record) {
  std::size_t last = static_cast<std::size_t>(-1);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Field& f = fields[i];
    const Type& t = f.type();
    const void* value = f.getConst(record);
    if (t.isZero(value)) continue;
    out.putUint(i - last);  // wraps from -1 to the field number plus one
    t.encode(out, value);
    last = i;
  }
  out.putUint(0);
}

platform::Error decodeRecordFields(DecodeContext& cx, const Plan& plan, std::span<const Field> fields, void* record) {
  NestingGuard guard(cx);
  if (auto e = guard.take()) return e;
  std::uint64_t next = 0;  // the lowest field number the next delta may reach
  std::size_t step = 0;    // the first matched field at or after `next`
  while (!cx.in.empty()) {
    std::uint64_t delta = 0;
    if (auto e = cx.in.readUint(delta)) return e;
    if (delta == 0) break;
    std::uint64_t room = plan.fieldIds.size() - next;
    if (delta - 1 >= room) {
      return decodeError("record field number out of bounds: the definition has " +
                         std::to_string(plan.fieldIds.size()) + " fields");
    }
    std::size_t number = static_cast<std::size_t>(next + delta - 1);
    next = number + 1;
    while (step < plan.matched.size() && plan.matched[step].number < number) ++step;
    if (step == plan.matched.size() || plan.matched[step].number != number) {
      if (auto e = cx.skip(plan.fieldIds[number])) return e;
      continue;
    }
    const Plan::FieldStep& s = plan.matched[step];
    const Field& f = fields[static_cast<std::size_t>(s.local)];
    if (auto e = f.type().decode(cx, *s.plan, f.get(record))) return e;
  }
  return {};
}

TypeRegistry& TypeRegistry::processWide() {
  static TypeRegistry registry;
  return registry;
}

void TypeRegistry::assign(const Type& t) {
  if (!t.isDefinedInStream() || ids_.contains(&t)) return;
  switch (t.kind()) {
    case Kind::Record:
      ids_.emplace(&t, ++last_);
      for (const Field& f : t.fields()) assign(f.type());
      return;
    case Kind::Map:
      assign(*t.key());
      assign(*t.elem());
      break;
    default:
      assign(*t.elem());
      break;
  }
  // A list or map may have been numbered already through a record inside it.
  if (!ids_.contains(&t)) ids_.emplace(&t, ++last_);
}

std::int64_t TypeRegistry::idOf(const Type& type) {
  if (auto id = type.predefinedId()) return id;
  std::lock_guard lock(mutex_);
  assign(type);
  return ids_.at(&type);
}

}  // namespace control

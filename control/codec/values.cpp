// The encodings that are the same for every C++ type: record rules, count
// checks, byte lists and the failure texts they share.
#include "control/codec/values.h"

#include <string>

namespace control {

// The integer codecs call this before they assign, so the destination keeps its old value: 300
// read into a uint8 gives "300 does not fit uint8".
platform::Error valueOutOfRange(std::string_view what, std::string_view value) {
  return decodeError("value out of range: " + std::string(value) + " does not fit " + std::string(what));
}

platform::Error fieldNumberOutOfBounds(FieldsOf whose, std::uint64_t fieldCount) {
  if (whose == FieldsOf::Record) {
    return decodeError("record field number out of bounds: the definition has " + std::to_string(fieldCount) +
                       " fields");
  }
  return decodeError("type definition field number out of bounds: the record has " + std::to_string(fieldCount) +
                     " fields");
}

platform::Error DecodeContext::checkCount(std::uint64_t count, std::size_t elemSize, std::string_view what) const {
  const std::size_t bytesLeft = in.remaining();
  // Dividing the limit avoids the overflow that count * elemSize could hit. With the default 1 GiB
  // and 32-byte elements, 33554432 elements pass and one more fails. Maps pass an elemSize of 0,
  // which skips this test and the division by zero.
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
  // Checked before the cast to size_t and before v grows, so the allocation is bounded by bytes
  // that are really in the message. On failure v is left untouched.
  if (n > r.remaining()) {
    return decodeError("list of " + std::to_string(n) + " bytes is longer than the " + std::to_string(r.remaining()) +
                       " bytes left in the message");
  }
  std::span<const std::uint8_t> bytes;
  if (auto e = r.readBytes(static_cast<std::size_t>(n), bytes)) return e;
  v.assign(bytes.begin(), bytes.end());
  return {};
}

// Zero-valued fields are left out and widen the next delta: with only fields 0 and 3 set, the
// deltas are 1 and 3, then the closing 0.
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
  // Written even when no field was, since inside a list or map the next value follows directly and
  // would be read as another delta.
  out.putUint(0);
}

// Fields the message omits are not reset, so the record keeps what it held for them.
platform::Error decodeRecordFields(DecodeContext& cx, const Plan& plan, std::span<const Field> fields, void* record) {
  NestingGuard guard(cx);
  if (auto e = guard.take()) return e;
  // Field numbers arrive in ascending order, as does plan.matched, so step only moves forward and
  // one pass serves the whole record.
  std::size_t step = 0;  // the first matched field at or after the last number
  return forEachField(cx.in, plan.fieldIds.size(), FieldsOf::Record, [&](std::uint64_t n) -> platform::Error {
    const auto number = static_cast<std::size_t>(n);
    while (step < plan.matched.size() && plan.matched[step].number < number) ++step;
    // The sender's field has no destination here, but its bytes must still be consumed to reach
    // the next delta. forEachField has already bounded number by fieldIds.size().
    if (step == plan.matched.size() || plan.matched[step].number != number) return cx.skip(plan.fieldIds[number]);
    const Plan::FieldStep& s = plan.matched[step];
    const Field& f = fields[static_cast<std::size_t>(s.local)];
    return f.type().decode(cx, *s.plan, f.get(record));
  });
}

}  // namespace control

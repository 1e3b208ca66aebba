// The codec layer's values: how each described type's values are written and
// read (the encodings of the predefined kinds, lists, maps and records), the
// decoder's limits and plans, and typeOf<T>(), the one description of T.
#pragma once

#include <bit>
#include <complex>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "control/bytes/bytes.h"
#include "control/bytes/message_reader.h"
#include "control/errors.h"
#include "control/types/types.h"
#include "platform/error.h"

namespace control {

// A list is refused before any element is read when its elements would take
// more memory than this; it keeps a hostile count from allocating.
inline constexpr std::uint64_t kMaxListBytes = std::uint64_t{1} << 30;
// Values nest no deeper than this, so that a peer's self-referring types
// cannot run the decoder's recursion off the stack.
inline constexpr int kMaxNesting = 100;
// The memory that the type definitions of one stream, and the decoding plans
// built from them, may hold. The control calls define three types of a few
// dozen bytes each; a peer that needs a thousand times more is not one of
// ours, and without a bound each connection could hold as much as it sends.
inline constexpr std::size_t kMaxDefinitionBytes = std::size_t{1} << 20;

// What one stream may make its decoder hold or do. The defaults are the
// protocol's; tests and benchmarks lower or raise them.
struct DecodeLimits {
  // A message count at or above this is refused, before any byte of the
  // message is read, with "invalid message length".
  std::size_t message = kMaxMessageSize;
  int nesting = kMaxNesting;
  std::uint64_t listBytes = kMaxListBytes;
  // Past it the stream fails for good (code kLimit): its connection ends.
  std::size_t definitionBytes = kMaxDefinitionBytes;
};

// How values of one sender's type are read into one local type; built once per
// pair by the decoder after checking compatibility, then reused. A plan that
// failed points at no other plan.
struct Plan {
  const Type* local = nullptr;
  std::int64_t wireId = 0;
  // Set when the two types are not compatible: every value of the pair fails.
  platform::Error error;
  // When the failure is that this sender's id is not defined (yet): the
  // plan is built again once it is.
  std::int64_t missingId = 0;
  const Plan* elem = nullptr;  // list element or map value
  const Plan* key = nullptr;   // map key
  // Records: the type ids of the sender's fields, in field order (a view of
  // the decoder's definition), and the fields that have a destination field,
  // by ascending field number. Unmatched fields cost nothing here, so a
  // definition with a million fields gives a plan of the destination's size.
  std::span<const std::int64_t> fieldIds;
  struct FieldStep {
    std::size_t number = 0;      // the sender's field number
    int local = -1;              // destination field index
    const Plan* plan = nullptr;
  };
  std::vector<FieldStep> matched;
};

// What a Type needs from the decoder while it reads a value: the message, a
// way to skip a value of a sender's type, and the nesting guard.
class DecodeContext {
 public:
  DecodeContext(ByteReader& in, const DecodeLimits& limits) : in(in), limits(limits) {}
  virtual ~DecodeContext() = default;
  DecodeContext(const DecodeContext&) = delete;
  DecodeContext& operator=(const DecodeContext&) = delete;

  // Reads and discards one value of the sender's type `wireId`.
  virtual platform::Error skip(std::int64_t wireId) = 0;

  platform::Error enter() {
    if (++depth_ > limits.nesting) {
      return decodeError("value nested more than " + std::to_string(limits.nesting) + " deep");
    }
    return {};
  }
  void leave() { --depth_; }

  // Checks a list or map count before anything is allocated for it: first
  // the memory limit, then that the message can hold that many elements at
  // all (each takes at least one byte).
  platform::Error checkCount(std::uint64_t count, std::size_t elemSize, std::string_view what) const;

  ByteReader& in;
  const DecodeLimits& limits;

 private:
  int depth_ = 0;
};

// Scope of one nesting level.
class NestingGuard {
 public:
  explicit NestingGuard(DecodeContext& cx) : cx_(cx), error_(cx.enter()) {}
  ~NestingGuard() { cx_.leave(); }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  platform::Error take() { return std::move(error_); }

 private:
  DecodeContext& cx_;
  platform::Error error_;
};

// --- encodings of the predefined kinds --------------------------------------

platform::Error valueOutOfRange(std::string_view what, std::string_view value);

template <class T>
struct Codec;

template <>
struct Codec<bool> {
  static constexpr Kind kind = Kind::Bool;
  static std::string describe() { return "boolean"; }
  static bool zero(bool v) { return !v; }
  static void put(ByteWriter& w, bool v) { w.putByte(v ? 1 : 0); }
  static platform::Error get(ByteReader& r, bool& v) {
    std::uint64_t u = 0;
    auto e = r.readUint(u);
    v = u != 0;
    return e;
  }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
  static constexpr Kind kind = std::is_signed_v<T> ? Kind::Int : Kind::Uint;
  static std::string describe() {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 * sizeof(T));
  }
  static bool zero(T v) { return v == 0; }
  static void put(ByteWriter& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.putInt(v);
    } else {
      w.putUint(v);
    }
  }
  static platform::Error get(ByteReader& r, T& v) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t x = 0;
      if (auto e = r.readInt(x)) return e;
      if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) {
        return valueOutOfRange(describe(), std::to_string(x));
      }
      v = static_cast<T>(x);
    } else {
      std::uint64_t x = 0;
      if (auto e = r.readUint(x)) return e;
      if (x > std::numeric_limits<T>::max()) return valueOutOfRange(describe(), std::to_string(x));
      v = static_cast<T>(x);
    }
    return {};
  }
};

// A double travels as its bit pattern with the bytes reversed, so that common
// values with few significant bits come out short.
inline std::uint64_t floatBits(double d) {
  std::uint64_t b = std::bit_cast<std::uint64_t>(d), r = 0;
  for (int i = 0; i < 8; ++i, b >>= 8) r = (r << 8) | (b & 0xFF);
  return r;
}
inline double floatFromBits(std::uint64_t r) {
  std::uint64_t b = 0;
  for (int i = 0; i < 8; ++i, r >>= 8) b = (b << 8) | (r & 0xFF);
  return std::bit_cast<double>(b);
}

template <>
struct Codec<double> {
  static constexpr Kind kind = Kind::Float;
  static std::string describe() { return "float64"; }
  static bool zero(double v) { return v == 0; }
  static void put(ByteWriter& w, double v) { w.putUint(floatBits(v)); }
  static platform::Error get(ByteReader& r, double& v) {
    std::uint64_t u = 0;
    auto e = r.readUint(u);
    v = floatFromBits(u);
    return e;
  }
};

template <>
struct Codec<std::complex<double>> {
  static constexpr Kind kind = Kind::Complex;
  static std::string describe() { return "complex128"; }
  static bool zero(const std::complex<double>& v) { return v == std::complex<double>(); }
  static void put(ByteWriter& w, const std::complex<double>& v) {
    w.putUint(floatBits(v.real()));
    w.putUint(floatBits(v.imag()));
  }
  static platform::Error get(ByteReader& r, std::complex<double>& v) {
    double re = 0, im = 0;
    if (auto e = Codec<double>::get(r, re)) return e;
    if (auto e = Codec<double>::get(r, im)) return e;
    v = {re, im};
    return {};
  }
};

template <>
struct Codec<std::string> {
  static constexpr Kind kind = Kind::Text;
  static std::string describe() { return "text"; }
  static bool zero(const std::string& v) { return v.empty(); }
  static void put(ByteWriter& w, const std::string& v) { w.putText(v); }
  static platform::Error get(ByteReader& r, std::string& v) {
    std::string_view s;
    if (auto e = r.readText(s)) return e;
    v.assign(s);
    return {};
  }
};

template <>
struct Codec<std::vector<std::uint8_t>> {
  static constexpr Kind kind = Kind::Bytes;
  static std::string describe() { return "list of bytes"; }
  static bool zero(const std::vector<std::uint8_t>& v) { return v.empty(); }
  static void put(ByteWriter& w, const std::vector<std::uint8_t>& v) {
    w.putUint(v.size());
    w.putBytes(v);
  }
  static platform::Error get(ByteReader& r, std::vector<std::uint8_t>& v);
};

template <class T>
concept Predefined = requires { Codec<T>::kind; };

template <class T>
concept DescribedRecord = std::is_class_v<T> && requires { &T::describeControlType; };

template <class T>
struct IsList : std::false_type {};
template <class E, class A>
struct IsList<std::vector<E, A>> : std::bool_constant<!std::is_same_v<E, std::uint8_t>> {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class Q, class A>
struct IsMap<std::unordered_map<K, V, H, Q, A>> : std::true_type {};

template <class T>
const Type& typeOf();

// --- type classes ---------------------------------------------------------------

template <class T>
class PredefinedType final : public Type {
 public:
  PredefinedType() : Type(Codec<T>::kind) {}
  std::string describe() const override { return Codec<T>::describe(); }
  bool isZero(const void* v) const override { return Codec<T>::zero(*static_cast<const T*>(v)); }
  void encode(ByteWriter& out, const void* v) const override { Codec<T>::put(out, *static_cast<const T*>(v)); }
  platform::Error decode(DecodeContext& cx, const Plan&, void* v) const override {
    return Codec<T>::get(cx.in, *static_cast<T*>(v));
  }
};

template <class Vec>
class ListType final : public Type {
  using E = typename Vec::value_type;

 public:
  ListType() : Type(Kind::List) {}
  const Type* elem() const override { return &typeOf<E>(); }
  std::size_t elemSize() const override { return sizeof(E); }
  std::string describe() const override { return "list of " + typeOf<E>().describe(); }
  bool isZero(const void* v) const override { return static_cast<const Vec*>(v)->empty(); }

  void encode(ByteWriter& out, const void* v) const override {
    const Vec& vec = *static_cast<const Vec*>(v);
    out.putUint(vec.size());
    if constexpr (Predefined<E>) {
      for (const auto& e : vec) Codec<E>::put(out, e);
    } else {
      const Type& et = typeOf<E>();
      for (const auto& e : vec) et.encode(out, &e);
    }
  }

  platform::Error decode(DecodeContext& cx, const Plan& plan, void* v) const override {
    NestingGuard guard(cx);
    if (auto e = guard.take()) return e;
    std::uint64_t n = 0;
    if (auto e = cx.in.readUint(n)) return e;
    if (auto e = cx.checkCount(n, sizeof(E), "list")) return e;
    Vec& vec = *static_cast<Vec*>(v);
    vec.clear();
    vec.resize(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < vec.size(); ++i) {
      if constexpr (std::is_same_v<E, bool>) {
        bool b = false;
        if (auto e = Codec<bool>::get(cx.in, b)) return e;
        vec[i] = b;
      } else if constexpr (Predefined<E>) {
        if (auto e = Codec<E>::get(cx.in, vec[i])) return e;
      } else {
        if (auto e = typeOf<E>().decode(cx, *plan.elem, &vec[i])) return e;
      }
    }
    return {};
  }
};

template <class M>
class MapType final : public Type {
  using K = typename M::key_type;
  using V = typename M::mapped_type;

  template <class T>
  static platform::Error decodeOne(DecodeContext& cx, const Plan* plan, T& value) {
    if constexpr (Predefined<T>) {
      return Codec<T>::get(cx.in, value);
    } else {
      return typeOf<T>().decode(cx, *plan, &value);
    }
  }
  template <class T>
  static void encodeOne(ByteWriter& out, const T& value) {
    if constexpr (Predefined<T>) {
      Codec<T>::put(out, value);
    } else {
      typeOf<T>().encode(out, &value);
    }
  }

 public:
  MapType() : Type(Kind::Map) {}
  const Type* elem() const override { return &typeOf<V>(); }
  const Type* key() const override { return &typeOf<K>(); }
  std::string describe() const override {
    return "map from " + typeOf<K>().describe() + " to " + typeOf<V>().describe();
  }
  bool isZero(const void*) const override { return false; }

  void encode(ByteWriter& out, const void* v) const override {
    const M& m = *static_cast<const M*>(v);
    out.putUint(m.size());
    for (const auto& [k, val] : m) {
      encodeOne(out, k);
      encodeOne(out, val);
    }
  }

  // Decoding replaces the map's contents; a key met twice keeps the later value.
  platform::Error decode(DecodeContext& cx, const Plan& plan, void* v) const override {
    NestingGuard guard(cx);
    if (auto e = guard.take()) return e;
    std::uint64_t n = 0;
    if (auto e = cx.in.readUint(n)) return e;
    if (auto e = cx.checkCount(n, 0, "map")) return e;
    M& m = *static_cast<M*>(v);
    m.clear();
    for (std::uint64_t i = 0; i < n; ++i) {
      K k{};
      V val{};
      if (auto e = decodeOne(cx, plan.key, k)) return e;
      if (auto e = decodeOne(cx, plan.elem, val)) return e;
      m.insert_or_assign(std::move(k), std::move(val));
    }
    return {};
  }
};

// Whose field numbers a walk checks: a record value against its sender's
// definition, or a type definition's own records against their fixed layout.
// The two name the bound differently in their failure texts.
enum class FieldsOf { Record, TypeDefinition };
platform::Error fieldNumberOutOfBounds(FieldsOf whose, std::uint64_t fieldCount);

// The one walk over a record's field deltas: calls onField(number) for each
// field that the message carries, in ascending order, until a 0 or the end of
// the message. A delta that reaches past `fieldCount` fails before onField
// sees it, so a peer's numbers never index past a definition.
template <class F>
platform::Error forEachField(ByteReader& in, std::uint64_t fieldCount, FieldsOf whose, F&& onField) {
  std::uint64_t next = 0;  // the lowest field number the next delta may reach
  while (!in.empty()) {
    std::uint64_t delta = 0;
    if (auto e = in.readUint(delta)) return e;
    if (delta == 0) break;
    if (delta - 1 >= fieldCount - next) return fieldNumberOutOfBounds(whose, fieldCount);
    const std::uint64_t number = next + delta - 1;
    next = number + 1;
    if (auto e = onField(number)) return e;
  }
  return {};
}

// Reads the record rules shared by every record type: field deltas against the
// sender's definition, skipped and matched fields, a 0 or the end of the message
// to close.
platform::Error decodeRecordFields(DecodeContext& cx, const Plan& plan, std::span<const Field> fields, void* record);
void encodeRecordFields(ByteWriter& out, std::span<const Field> fields, const void* record);

template <class R>
class RecordType final : public Type {
 public:
  RecordType() : RecordType(build()) {}
  std::span<const Field> fields() const override { return fields_; }
  std::string describe() const override { return name().empty() ? "record" : "record " + name(); }
  bool isZero(const void*) const override { return false; }
  void encode(ByteWriter& out, const void* v) const override { encodeRecordFields(out, fields_, v); }
  platform::Error decode(DecodeContext& cx, const Plan& plan, void* v) const override {
    return decodeRecordFields(cx, plan, fields_, v);
  }

 private:
  static RecordBuilder<R> build() {
    RecordBuilder<R> b;
    R::describeControlType(b);
    return b;
  }
  explicit RecordType(RecordBuilder<R> b) : Type(Kind::Record, std::move(b.name_)), fields_(std::move(b.fields_)) {}
  std::vector<Field> fields_;
};

template <class T>
inline constexpr bool kAlwaysFalse = false;

// A type that hands out its own description (the compact containers of
// control/codec/texts.h).
template <class T>
concept SelfDescribed = requires {
  { T::controlType() } -> std::same_as<const Type&>;
};

// The one description of T in this process.
template <class T>
const Type& typeOf() {
  if constexpr (SelfDescribed<T>) {
    return T::controlType();
  } else if constexpr (Predefined<T>) {
    static const PredefinedType<T> t;
    return t;
  } else if constexpr (IsList<T>::value) {
    static const ListType<T> t;
    return t;
  } else if constexpr (IsMap<T>::value) {
    static const MapType<T> t;
    return t;
  } else if constexpr (DescribedRecord<T>) {
    static const RecordType<T> t;
    return t;
  } else {
    static_assert(kAlwaysFalse<T>, "this type cannot travel in the value stream");
  }
}

}  // namespace control

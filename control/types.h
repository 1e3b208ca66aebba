// Type descriptions of the value stream: how each C++ type that travels on the
// control channel is encoded and decoded, and the process-wide registry that
// gives the sender's own types their ids.
//
// C++ has no reflection, so the shapes are spelled out once per type:
//   - bool, the integer types, double, std::complex<double>, std::string and
//     std::vector<std::uint8_t> (a list of bytes) are predefined kinds;
//   - std::vector<T> is a list, std::map<K, V> and std::unordered_map<K, V>
//     are maps;
//   - a record is a struct that describes its sent fields:
//
//       struct Request {
//         std::string serviceMethod;
//         std::uint64_t seq = 0;
//         static void describeControlType(control::RecordBuilder<Request>& b) {
//           b.name("Request")
//               .field<&Request::serviceMethod>("ServiceMethod")
//               .field<&Request::seq>("Seq");
//         }
//       };
//
// control::typeOf<T>() returns the one description of T in the process.
#pragma once

#include <bit>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "control/bytes.h"
#include "control/errors.h"
#include "platform/error.h"

namespace control {

// Ids that both sides know and that are never defined in a stream.
inline constexpr std::int64_t kBoolId = 1;
inline constexpr std::int64_t kIntId = 2;
inline constexpr std::int64_t kUintId = 3;
inline constexpr std::int64_t kFloatId = 4;
inline constexpr std::int64_t kBytesId = 5;
inline constexpr std::int64_t kTextId = 6;
inline constexpr std::int64_t kComplexId = 7;
inline constexpr std::int64_t kDynamicId = 8;
// The lowest id that a receiver accepts in a definition.
inline constexpr std::int64_t kFirstDefinableId = 64;

// A message count must stay below 2^30: the format's own bound.
inline constexpr std::size_t kMaxMessageSize = std::size_t{1} << 30;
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

enum class Kind : std::uint8_t { Bool, Int, Uint, Float, Complex, Bytes, Text, List, Map, Record };

class Type;

// One sent field of a record type, in field-number order.
struct Field {
  std::string name;
  const Type& (*type)();  // resolved on use, so a record may contain itself
  void* (*get)(void* record);
  const void* (*getConst)(const void* record);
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

// The description of one local type. Values are passed type-erased; each Type
// only ever sees pointers to values of its own C++ type.
class Type {
 public:
  Type(Kind kind, std::string name = {}) : kind_(kind), name_(std::move(name)) {}
  virtual ~Type() = default;
  Type(const Type&) = delete;
  Type& operator=(const Type&) = delete;

  Kind kind() const { return kind_; }
  // The name sent in the definition; empty for lists, maps and unnamed records.
  const std::string& name() const { return name_; }
  // 1 to 7 for the predefined kinds, 0 for the types that a stream defines.
  std::int64_t predefinedId() const;
  bool isDefinedInStream() const { return predefinedId() == 0; }

  virtual const Type* elem() const { return nullptr; }
  virtual const Type* key() const { return nullptr; }
  virtual std::span<const Field> fields() const { return {}; }
  // In-memory size of one list element, for the list limit.
  virtual std::size_t elemSize() const { return 0; }
  // A readable form such as "list of text", for failure texts.
  virtual std::string describe() const = 0;

  // The zero value of the kind: false, 0, empty text or list. Records and maps
  // are never zero (the record rules never skip them).
  virtual bool isZero(const void* value) const = 0;
  // Writes the value's encoding as it stands inside a record, list or map.
  virtual void encode(ByteWriter& out, const void* value) const = 0;
  // Reads a value of the sender's type that `plan` was built for.
  virtual platform::Error decode(DecodeContext& cx, const Plan& plan, void* value) const = 0;

 private:
  Kind kind_;
  std::string name_;
};

// The ids of the types that a process sends. Ids start at 65 and are handed
// out in the order in which types are first sent: a record before its fields, a
// list after its element, a map after its key and then its element. They never
// change, so a type has the same id on every connection.
//
// The programs use the one process-wide registry; tests that play two
// processes in one give each side a registry of its own.
class TypeRegistry {
 public:
  TypeRegistry() = default;
  TypeRegistry(const TypeRegistry&) = delete;
  TypeRegistry& operator=(const TypeRegistry&) = delete;

  static TypeRegistry& processWide();

  // The type's id, assigning ids to it and the types inside it on first use.
  std::int64_t idOf(const Type& type);

 private:
  void assign(const Type& type);

  std::mutex mutex_;
  std::unordered_map<const Type*, std::int64_t> ids_;
  std::int64_t last_ = kFirstDefinableId;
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

// Collects a record's name and sent fields; see the example at the top.
template <class R>
class RecordBuilder {
  template <class P>
  struct MemberOf;
  template <class C, class M>
  struct MemberOf<M C::*> {
    using Class = C;
    using Member = M;
  };

 public:
  RecordBuilder& name(std::string name) {
    name_ = std::move(name);
    return *this;
  }
  template <auto Member>
  RecordBuilder& field(std::string name) {
    using Info = MemberOf<decltype(Member)>;
    static_assert(std::is_same_v<typename Info::Class, R>, "field of another record");
    using M = typename Info::Member;
    fields_.push_back(Field{
        std::move(name),
        &typeOf<M>,
        [](void* r) -> void* { return &(static_cast<R*>(r)->*Member); },
        [](const void* r) -> const void* { return &(static_cast<const R*>(r)->*Member); },
    });
    return *this;
  }

  std::string name_;
  std::vector<Field> fields_;
};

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

// The one description of T in this process.
template <class T>
const Type& typeOf() {
  if constexpr (Predefined<T>) {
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

// A record with no name and no fields: the body of a failed reply.
struct EmptyRecord {
  static void describeControlType(RecordBuilder<EmptyRecord>&) {}
};

}  // namespace control

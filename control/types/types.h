// The type layer of the value stream: the description of each C++ type that
// travels on the control channel (its kind, name and fields) and the registry
// that gives the sender's own types their ids. How a described type's values
// become bytes is the codec layer's (control/codec/values.h); this header is
// all that a file needs to describe a record.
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
// control::typeOf<T>() (control/codec/values.h) returns the one description of T
// in the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "control/bytes/bytes.h"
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
// Whether a sender's id is one of the above rather than one of its own.
inline constexpr bool isPredefinedId(std::int64_t id) { return id >= kBoolId && id <= kDynamicId; }
// The lowest id that a receiver accepts in a definition.
inline constexpr std::int64_t kFirstDefinableId = 64;

enum class Kind : std::uint8_t { Bool, Int, Uint, Float, Complex, Bytes, Text, List, Map, Record };

class Type;
// The codec layer's side of decoding: what a Type reads with and the plan
// that says how a sender's type maps onto it.
struct Plan;
class DecodeContext;

// The one description of T in this process; defined with the encodings.
template <class T>
const Type& typeOf();

// One sent field of a record type, in field-number order.
struct Field {
  std::string name;
  const Type& (*type)();  // resolved on use, so a record may contain itself
  void* (*get)(void* record);
  const void* (*getConst)(const void* record);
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

}  // namespace control

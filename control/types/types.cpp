// The parts of the type descriptions that are the same for every C++ type:
// the predefined ids and the process-wide id registry.
#include "control/types/types.h"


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

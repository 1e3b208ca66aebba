// Definition and value messages of the encoder.
#include "control/codec/encoder.h"

#include <string>

#include "control/errors.h"

namespace control {

namespace {

// Fields of the type definition record and of its parts, as both sides know
// them; they are written by the record rules with deltas to the previous field.
enum DefinitionVariant : std::uint64_t { kArrayDef = 0, kListDef = 1, kRecordDef = 2, kMapDef = 3 };

// The common part: name (field 0, left out when empty), id (field 1).
void writeCommon(ByteWriter& w, const std::string& name, std::int64_t id) {
  if (!name.empty()) {
    w.putUint(1);
    w.putText(name);
    w.putUint(1);
  } else {
    w.putUint(2);
  }
  w.putInt(id);
  w.putUint(0);
}

void writeDefinition(ByteWriter& w, TypeRegistry& ids, const Type& t, std::int64_t id) {
  switch (t.kind()) {
    case Kind::List:
      w.putUint(kListDef + 1);
      w.putUint(1);
      writeCommon(w, t.name(), id);
      w.putUint(1);
      w.putInt(ids.idOf(*t.elem()));
      w.putUint(0);
      break;
    case Kind::Map:
      w.putUint(kMapDef + 1);
      w.putUint(1);
      writeCommon(w, t.name(), id);
      w.putUint(1);
      w.putInt(ids.idOf(*t.key()));
      w.putUint(1);
      w.putInt(ids.idOf(*t.elem()));
      w.putUint(0);
      break;
    case Kind::Record: {
      w.putUint(kRecordDef + 1);
      w.putUint(1);
      writeCommon(w, t.name(), id);
      auto fields = t.fields();
      if (!fields.empty()) {  // an empty list is a zero field and left out
        w.putUint(1);
        w.putUint(fields.size());
        for (const Field& f : fields) {
          if (!f.name.empty()) {
            w.putUint(1);
            w.putText(f.name);
            w.putUint(1);
          } else {
            w.putUint(2);
          }
          w.putInt(ids.idOf(f.type()));
          w.putUint(0);
        }
      }
      w.putUint(0);
      break;
    }
    default:
      break;
  }
  w.putUint(0);  // end of the type definition record
}

}  // namespace

platform::Error Encoder::sendMessage() {
  if (buf_.size() >= maxMessage_) {
    return platform::Error("encode: message of " + std::to_string(buf_.size()) + " bytes is too big (limit " +
                               std::to_string(maxMessage_ - 1) + ")",
                           kEncode);
  }
  return out_.write(buf_.finishMessage());
}

platform::Error Encoder::sendDefinitions(const Type& type) {
  if (!type.isDefinedInStream() || sent_.contains(&type)) return {};
  std::int64_t id = registry_.idOf(type);
  sent_.emplace(&type, id);
  buf_.reset();
  buf_.putInt(-id);
  writeDefinition(buf_, registry_, type, id);
  if (auto e = sendMessage()) return e;
  switch (type.kind()) {
    case Kind::Record:
      for (const Field& f : type.fields()) {
        if (auto e = sendDefinitions(f.type())) return e;
      }
      break;
    case Kind::Map:
      if (auto e = sendDefinitions(*type.key())) return e;
      return sendDefinitions(*type.elem());
    default:
      return sendDefinitions(*type.elem());
  }
  return {};
}

platform::Error Encoder::encode(const Type& type, const void* value) {
  if (auto e = sendDefinitions(type)) return e;
  buf_.reset();
  auto known = sent_.find(&type);
  buf_.putInt(known != sent_.end() ? known->second : type.predefinedId());
  if (type.kind() != Kind::Record) buf_.putUint(0);  // singleton form
  type.encode(buf_, value);
  return sendMessage();
}

}  // namespace control

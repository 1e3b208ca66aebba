// The sender's side of the decoder: reading type definitions (records of a
// layout both sides know), describing the sender's types in failure texts,
// and building the plans that map a sender's type onto a local one.
#include "control/codec/decoder.h"

#include <algorithm>
#include <string>
#include <utility>
#include "control/errors.h"

namespace control {

namespace {

// What one entry of a node-based map costs beyond its value, for the limit.
constexpr std::size_t kNodeOverhead = 64;

std::size_t planCost(const Plan& p) { return sizeof(Plan) + kNodeOverhead + p.matched.capacity() * sizeof(Plan::FieldStep); }

// Reads a record of a layout known to both sides (the type definition record
// and its parts) by the record rules, calling onField with each field number.
template <class F>
platform::Error readKnownRecord(ByteReader& r, std::uint64_t fieldCount, F&& onField) {
  return forEachField(r, fieldCount, FieldsOf::TypeDefinition, std::forward<F>(onField));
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

std::size_t WireType::footprint() const {
  return sizeof(WireType) + kNodeOverhead + name.capacity() + names.capacity() +
         fieldIds.capacity() * sizeof(std::int64_t) + nameEnds.capacity() * sizeof(std::uint32_t);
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

}  // namespace control

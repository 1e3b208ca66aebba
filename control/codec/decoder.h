// The value decoder (codec layer): takes one direction of a connection
// message by message, files the sender's type definitions and decodes value
// messages into local values, checked against the local type once per pair of
// types (a plan). Messages are handed in whole, from a buffer: the framing
// gives each one's length, so decoding never waits for bytes. decoder.cpp
// decodes and skips values; definitions.cpp reads definitions and builds
// plans.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "control/bytes/bytes.h"
#include "control/bytes/message_reader.h"
#include "control/bytes/transport.h"
#include "control/codec/values.h"
#include "control/types/types.h"
#include "platform/error.h"

namespace control {

// A type as the sender defined it on this stream. Record fields are kept
// compactly (an id and the end of the name in one text of all names), since a
// peer decides how many there are.
struct WireType {
  enum class Variant { Array, List, Record, Map, External };
  Variant variant = Variant::Record;
  std::string name;
  std::int64_t elem = 0;    // arrays, lists, maps (the value)
  std::int64_t key = 0;     // maps
  std::int64_t length = 0;  // arrays
  std::vector<std::int64_t> fieldIds;
  std::vector<std::uint32_t> nameEnds;
  std::string names;

  std::size_t fieldCount() const { return fieldIds.size(); }
  std::string_view fieldName(std::size_t i) const {
    std::uint32_t begin = i == 0 ? 0 : nameEnds[i - 1];
    return std::string_view(names).substr(begin, nameEnds[i] - begin);
  }
  // The memory this definition holds, for the stream's limit.
  std::size_t footprint() const;
};

class Decoder {
 public:
  // A decoder that is handed whole messages (take()).
  explicit Decoder(DecodeLimits limits = {});
  // A decoder that also reads them itself from `in`, which must outlive it
  // and may block (decode(), skip()): for tests and tools that read a stream
  // on a thread of their own.
  explicit Decoder(Source& in, DecodeLimits limits = {});
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The check that whoever reads the messages runs on each one's first
  // bytes, before the rest of it is read: it refuses a definition that
  // cannot fit the stream's limit (MessageAssembler::advance).
  const HeadCheck& headCheck() const { return checkHead_; }

  // Takes one whole message (its bytes after the count). A definition is
  // filed, and the result is false: the value is still to come. A value
  // message is decoded into `value` (skipped when `type` is null), and the
  // result is true. Record fields that the message does not carry keep their
  // values; lists, maps and texts are replaced. One task decodes at a time:
  // a decoder belongs to the one task that reads its connection, so it has
  // no lock of its own. Failures are the stream's own texts ("extra data in
  // buffer", ...). Code kLimit (definitions beyond the limit, or memory that
  // ran out while decoding) leaves the stream unusable: every later call
  // fails the same way.
  platform::Result<bool> take(std::span<const std::uint8_t> message, const Type* type, void* value);
  template <class T>
  platform::Result<bool> take(std::span<const std::uint8_t> message, T& value) {
    return take(message, &typeOf<T>(), &value);
  }

  // With a Source only: reads definition messages up to the next value
  // message and decodes that value, as take() does. Besides take()'s
  // failures: "EOF" (code kEof) when the stream ends between two messages,
  // "unexpected EOF", "invalid message length", the source's own error.
  template <class T>
  platform::Error decode(T& value) {
    return decode(&typeOf<T>(), &value);
  }
  // Reads and drops the next value, whatever its type.
  platform::Error skip() { return decode(nullptr, nullptr); }
  platform::Error decode(const Type* type, void* value);

 private:
  class Context;
  friend class Context;
  using PlanKey = std::pair<const Type*, std::int64_t>;

  // Whether the message was a value (true) or a definition.
  platform::Result<bool> takeMessage(std::span<const std::uint8_t> message, const Type* type, void* value);
  platform::Error checkDefinitionRoom(std::span<const std::uint8_t> head, std::size_t count) const;
  platform::Error readDefinition(ByteReader& r, std::uint64_t id);
  platform::Error decodeValue(ByteReader& r, std::int64_t id, const Type* type, void* value);
  platform::Error skipValue(Context& cx, std::int64_t id);
  platform::Error skipRecord(Context& cx, const WireType& w);
  const Plan& planFor(const Type& local, std::int64_t wireId);
  platform::Error compile(Plan& plan);
  void forgetPlan(const PlanKey& key);
  const WireType* find(std::int64_t id) const;
  std::string describeWire(std::int64_t id, int depth = 0) const;
  platform::Error definitionLimitError() const;

  const DecodeLimits limits_;
  // Asked for every message: refuses a definition that cannot fit.
  const HeadCheck checkHead_;
  // Present when the decoder reads from a Source itself.
  std::unique_ptr<MessageReader> reader_;
  std::unordered_map<std::int64_t, WireType> defs_;
  std::map<PlanKey, std::unique_ptr<Plan>> plans_;
  // Failed plans by the undefined id that made them fail: a new definition
  // rebuilds only those, never the plans it cannot affect.
  std::unordered_multimap<std::int64_t, PlanKey> waitingFor_;
  // The plans made while building one plan from the outside in, so that a
  // build that fails leaves no plan pointing into it.
  std::vector<PlanKey> building_;
  int buildDepth_ = 0;
  // Memory held by definitions and plans, against limits_.definitionBytes.
  std::size_t held_ = 0;
  // Set once the stream has failed with code kLimit.
  platform::Error broken_;
  // A plan that stands in for any plan that the limit does not allow.
  Plan overLimit_;
};

}  // namespace control

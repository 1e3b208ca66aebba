// The value decoder: reads one direction of a connection, files the sender's
// type definitions and decodes value messages into local values, checked
// against the local type once per pair of types.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "control/bytes.h"
#include "control/encoder.h"
#include "control/transport.h"
#include "control/types.h"
#include "platform/error.h"

namespace control {

// A type as the sender defined it on this stream.
struct WireType {
  enum class Variant { Array, List, Record, Map, External };
  struct WireField {
    std::string name;
    std::int64_t id = 0;
  };
  Variant variant = Variant::Record;
  std::string name;
  std::int64_t elem = 0;    // arrays, lists, maps (the value)
  std::int64_t key = 0;     // maps
  std::int64_t length = 0;  // arrays
  std::vector<WireField> fields;
};

class Decoder {
 public:
  // Reads from `in`, which must outlive the decoder. `maxMessage` is the
  // message limit; a count at or above it fails with "invalid message length".
  explicit Decoder(Source& in, std::size_t maxMessage = kMaxMessageSize);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Reads definition messages up to the next value message and decodes that
  // value into `value`. Record fields that the message does not carry keep
  // their values; lists, maps and texts are replaced. Calls from several
  // threads are serialised. Failures are the stream's own texts ("EOF",
  // "unexpected EOF", "invalid message length", "extra data in buffer", ...);
  // code kEof marks the end of the stream between two messages.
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

  platform::Error readMessage();
  platform::Error fill();
  platform::Error readDefinition(ByteReader& r, std::uint64_t id);
  platform::Error decodeValue(ByteReader& r, std::int64_t id, const Type* type, void* value);
  platform::Error skipValue(Context& cx, std::int64_t id);
  platform::Error skipRecord(Context& cx, const WireType& w);
  const Plan& planFor(const Type& local, std::int64_t wireId);
  platform::Error compile(Plan& plan);
  const WireType* find(std::int64_t id) const;
  std::string describeWire(std::int64_t id, int depth = 0) const;

  std::mutex mutex_;
  Source& in_;
  std::size_t maxMessage_;
  std::vector<std::uint8_t> readBuf_;
  std::size_t readPos_ = 0, readEnd_ = 0;
  std::vector<std::uint8_t> message_;
  std::unordered_map<std::int64_t, WireType> defs_;
  std::map<std::pair<const Type*, std::int64_t>, std::unique_ptr<Plan>> plans_;
};

}  // namespace control

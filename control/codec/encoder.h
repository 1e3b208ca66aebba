// The value encoder (codec layer): writes values into one direction of a connection as
// definition messages (once per type and stream) and value messages.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "control/bytes/bytes.h"
#include "control/bytes/message_reader.h"
#include "control/bytes/transport.h"
#include "control/codec/values.h"
#include "control/types/types.h"
#include "platform/error.h"

namespace control {

class Encoder {
 public:
  // Writes to `out`, which must outlive the encoder, with the ids of
  // `registry`. `maxMessage` is the message limit; only tests lower it.
  explicit Encoder(Sink& out, TypeRegistry& registry = TypeRegistry::processWide(),
                   std::size_t maxMessage = kMaxMessageSize)
      : out_(out), registry_(registry), maxMessage_(maxMessage) {}
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Writes the definitions that the value's type still needs on this stream,
  // outer before inner, then one value message. Each message reaches the sink
  // in one write. One thread encodes at a time: the owner's lock guards the
  // encoder together with the sink it writes to (the client's request lock,
  // a server connection's reply lock), so it has no lock of its own.
  template <class T>
  platform::Error encode(const T& value) {
    return encode(typeOf<T>(), &value);
  }
  platform::Error encode(const Type& type, const void* value);

 private:
  platform::Error sendDefinitions(const Type& type);
  platform::Error sendMessage();

  Sink& out_;
  TypeRegistry& registry_;
  std::size_t maxMessage_;
  ByteWriter buf_;
  // The types whose definitions went out on this stream, with their ids.
  std::unordered_map<const Type*, std::int64_t> sent_;
};

}  // namespace control

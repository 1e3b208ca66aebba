// The byte layer of the value stream: a growable writer and a bounds-checked
// reader over one message, with the stream's unsigned and signed integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace control {

// Appends encoded items to a buffer that it owns. Writing cannot fail; size
// limits are checked by the encoder once a message is whole.
class ByteWriter {
 public:
  // Room kept in front of the payload for the longest count (9 bytes), so a
  // whole message can be handed to the writer in one piece.
  static constexpr std::size_t kHeadroom = 9;

  ByteWriter() { reset(); }

  // Empties the payload; the allocation is kept for the next message.
  void reset() { buf_.resize(kHeadroom); }
  std::size_t size() const { return buf_.size() - kHeadroom; }

  void putByte(std::uint8_t b) { buf_.push_back(b); }
  void putUint(std::uint64_t v);
  void putInt(std::int64_t v) {
    std::uint64_t u = v < 0 ? ((~static_cast<std::uint64_t>(v)) << 1) | 1 : static_cast<std::uint64_t>(v) << 1;
    putUint(u);
  }
  void putBytes(std::span<const std::uint8_t> bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
  void putText(std::string_view text) {
    putUint(text.size());
    buf_.insert(buf_.end(), text.begin(), text.end());
  }

  // Writes the payload's count into the headroom and returns count and
  // payload as one span.
  std::span<const std::uint8_t> finishMessage();
  // The payload alone.
  std::span<const std::uint8_t> payload() const { return {buf_.data() + kHeadroom, size()}; }

 private:
  std::vector<std::uint8_t> buf_;
};

// Reads items from one message. Every read checks the bounds; reading past
// the end of the message fails with "unexpected EOF".
class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const std::uint8_t> bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
  bool empty() const { return p_ == end_; }
  // Where the next read starts.
  const std::uint8_t* position() const { return p_; }

  platform::Error readUint(std::uint64_t& v);
  platform::Error readInt(std::int64_t& v) {
    std::uint64_t u = 0;
    platform::Error e = readUint(u);
    v = (u & 1) ? static_cast<std::int64_t>(~(u >> 1)) : static_cast<std::int64_t>(u >> 1);
    return e;
  }
  // A view of the next n bytes, which are consumed.
  platform::Error readBytes(std::size_t n, std::span<const std::uint8_t>& out);
  // An unsigned byte count and that many bytes, as text.
  platform::Error readText(std::string_view& out);

 private:
  const std::uint8_t* p_ = nullptr;
  const std::uint8_t* end_ = nullptr;
};

// The number of value bytes that follow the first byte of an unsigned integer
// (0 when the first byte is the value), or -1 when it announces more than 8.
// Shared by the message reader and the stream's count reader.
inline int uintLength(std::uint8_t first) {
  if (first < 0x80) return 0;
  int n = 256 - first;
  return n > 8 ? -1 : n;
}

// The failure of a first byte that announces more than 8 value bytes.
platform::Error uintOutOfRange();

// How many bytes the shortest encoding of `v` takes (what ByteWriter writes).
inline std::size_t uintSize(std::uint64_t v) {
  if (v < 0x80) return 1;
  std::size_t n = 1;
  for (; v != 0; v >>= 8) ++n;
  return n;
}

}  // namespace control

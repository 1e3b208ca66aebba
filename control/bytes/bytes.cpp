// Integer encodings of the value stream and the bounds checks of the reader.
#include "control/bytes/bytes.h"

#include "control/errors.h"

namespace control {

void ByteWriter::putUint(std::uint64_t v) {
  if (v < 0x80) {
    buf_.push_back(static_cast<std::uint8_t>(v));
    return;
  }
  std::uint8_t tmp[8];
  int n = 0;
  while (v != 0) {
    tmp[7 - n] = static_cast<std::uint8_t>(v);
    v >>= 8;
    ++n;
  }
  buf_.push_back(static_cast<std::uint8_t>(256 - n));
  buf_.insert(buf_.end(), tmp + 8 - n, tmp + 8);
}

std::span<const std::uint8_t> ByteWriter::finishMessage() {
  std::uint64_t count = size();
  std::uint8_t tmp[kHeadroom];
  std::size_t n = 0;
  if (count < 0x80) {
    tmp[n++] = static_cast<std::uint8_t>(count);
  } else {
    std::uint8_t digits[8];
    int d = 0;
    for (std::uint64_t c = count; c != 0; c >>= 8) digits[d++] = static_cast<std::uint8_t>(c);
    tmp[n++] = static_cast<std::uint8_t>(256 - d);
    while (d > 0) tmp[n++] = digits[--d];
  }
  std::uint8_t* start = buf_.data() + kHeadroom - n;
  for (std::size_t i = 0; i < n; ++i) start[i] = tmp[i];
  return {start, n + size()};
}

platform::Error uintOutOfRange() { return decodeError("unsigned integer out of range: more than 8 bytes announced"); }

platform::Error ByteReader::readUint(std::uint64_t& v) {
  if (p_ == end_) return unexpectedEofError();
  std::uint8_t first = *p_++;
  int n = uintLength(first);
  if (n == 0) {
    v = first;
    return {};
  }
  if (n < 0) return uintOutOfRange();
  if (remaining() < static_cast<std::size_t>(n)) return unexpectedEofError();
  std::uint64_t x = 0;
  for (int i = 0; i < n; ++i) x = (x << 8) | *p_++;
  v = x;
  return {};
}

platform::Error ByteReader::readBytes(std::size_t n, std::span<const std::uint8_t>& out) {
  if (remaining() < n) return unexpectedEofError();
  out = {p_, n};
  p_ += n;
  return {};
}

platform::Error ByteReader::readText(std::string_view& out) {
  std::uint64_t n = 0;
  if (auto e = readUint(n)) return e;
  if (n > remaining()) {
    return decodeError("text of " + std::to_string(n) + " bytes is longer than the " + std::to_string(remaining()) +
                       " bytes left in the message");
  }
  out = {reinterpret_cast<const char*>(p_), static_cast<std::size_t>(n)};
  p_ += n;
  return {};
}

}  // namespace control

// Reading whole messages through a small read buffer, with storage that
// follows the bytes that arrive rather than the count that a peer announces.
#include "control/bytes/message_reader.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "control/bytes/bytes.h"
#include "control/errors.h"

namespace control {

namespace {

constexpr std::size_t kReadBufferSize = 4096;
// The least that a large message's storage grows by. Beyond it storage
// doubles with the bytes that have arrived and never passes the count, so an
// announced count alone allocates little and a message never holds more than
// twice what it received.
constexpr std::size_t kGrowthStep = 64 * 1024;
// Message storage beyond this is given back after each decode, so that one
// large message does not stay with its connection.
constexpr std::size_t kKeptMessageStorage = 64 * 1024;

}  // namespace

void MessageReader::Buffer::reserve(std::size_t total) {
  if (total <= capacity_) return;
  auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(total);
  if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = total;
}

void MessageReader::Buffer::append(const std::uint8_t* p, std::size_t n) {
  reserve(size_ + n);
  if (n != 0) std::memcpy(data_.get() + size_, p, n);
  size_ += n;
}

MessageReader::MessageReader(Source& in, std::size_t maxMessage)
    : in_(in), maxMessage_(maxMessage), readBuf_(kReadBufferSize) {}

void MessageReader::releaseLargeStorage() {
  if (message_.capacity() > kKeptMessageStorage) message_.release();
}

platform::Error MessageReader::fill() {
  auto n = in_.readSome(readBuf_);
  if (!n) return n.error();
  readPos_ = 0;
  readEnd_ = *n;
  return {};
}

platform::Result<std::span<const std::uint8_t>> MessageReader::read(const HeadCheck& checkHead) {
  if (auto e = readMessage(checkHead)) return e;
  return message_.bytes();
}

platform::Error MessageReader::readMessage(const HeadCheck& checkHead) {
  // The message counts as begun from its first byte until it is whole or
  // the read fails.
  struct Began {
    std::atomic<std::int64_t>& at;
    ~Began() { at.store(0, std::memory_order_relaxed); }
  } began{startedAt_};

  // The count, byte by byte through the read buffer.
  auto nextByte = [&](std::uint8_t& b, bool atBoundary) -> platform::Error {
    if (readPos_ == readEnd_) {
      if (auto e = fill()) return e.is(kEof) && !atBoundary ? unexpectedEofError() : e;
    }
    b = readBuf_[readPos_++];
    return {};
  };
  std::uint8_t first = 0;
  if (auto e = nextByte(first, true)) return e;
  startedAt_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  std::uint64_t count = first;
  int n = uintLength(first);
  if (n < 0) return uintOutOfRange();
  if (n > 0) {
    count = 0;
    for (int i = 0; i < n; ++i) {
      std::uint8_t b = 0;
      if (auto e = nextByte(b, false)) return e;
      count = (count << 8) | b;
    }
  }
  if (count >= maxMessage_) return platform::Error("invalid message length", kInvalidLength);

  const auto want = static_cast<std::size_t>(count);
  message_.clear();
  auto grow = [&](std::size_t need) {
    if (need > message_.capacity()) {
      message_.reserve(std::min(want, std::max({need, 2 * message_.size(), kGrowthStep})));
    }
  };
  bool headChecked = false;
  auto checkHeadOnce = [&]() -> platform::Error {
    if (headChecked || (message_.size() < want && message_.size() < kHeadBytes)) return {};
    headChecked = true;
    if (!checkHead) return {};
    auto head = message_.bytes();
    return checkHead(head.first(std::min(head.size(), kHeadBytes)), want);
  };

  std::size_t take = std::min(want, readEnd_ - readPos_);
  grow(take);
  message_.append(readBuf_.data() + readPos_, take);
  readPos_ += take;
  if (auto e = checkHeadOnce()) return e;
  while (message_.size() < want) {
    const std::size_t missing = want - message_.size();
    if (missing < readBuf_.size()) {
      if (auto e = fill()) return e.is(kEof) ? unexpectedEofError() : e;
      take = std::min(missing, readEnd_);
      grow(message_.size() + take);
      message_.append(readBuf_.data(), take);
      readPos_ = take;
    } else {
      // Straight into the message, as much as has arrived, and never a byte
      // of the next one: storage kept from an earlier message may be larger.
      grow(message_.size() + 1);
      std::span<std::uint8_t> room = message_.spare();
      auto got = in_.readSome(room.first(std::min(room.size(), missing)));
      if (!got) return got.error().is(kEof) ? unexpectedEofError() : got.error();
      message_.commit(*got);
    }
    if (auto e = checkHeadOnce()) return e;
  }
  return {};
}

}  // namespace control

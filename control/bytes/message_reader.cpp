// Whole messages from the bytes that arrive: small ones read and taken in
// place in a read buffer, large ones in storage that follows the bytes that
// arrive rather than the count that a peer announces.
#include "control/bytes/message_reader.h"

#include <algorithm>
#include <cstring>

#include "control/bytes/bytes.h"
#include "control/errors.h"

namespace control {

namespace {

// The least that a large message's storage grows by. Beyond it storage
// doubles with the bytes that have arrived and never passes the count, so an
// announced count alone allocates little and a message never holds more than
// twice what it received; past half the count it goes to the count at once,
// so that the last step does not hold two copies of nearly the whole message.
constexpr std::size_t kGrowthStep = 64 * 1024;
// Message storage beyond this is given back after each message, so that one
// large message does not stay with its connection.
constexpr std::size_t kKeptMessageStorage = 64 * 1024;

}  // namespace

void MessageAssembler::Storage::reserve(std::size_t total) {
  if (total <= capacity_) return;
  auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(total);
  if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = total;
}

void MessageAssembler::Storage::append(const std::uint8_t* p, std::size_t n) {
  reserve(size_ + n);
  if (n != 0) std::memcpy(data_.get() + size_, p, n);
  size_ += n;
}

MessageAssembler::MessageAssembler(std::size_t maxMessage) : maxMessage_(maxMessage) {}

void MessageAssembler::grow(std::size_t need) {
  if (need > storage_.capacity()) {
    std::size_t next = std::max({need, 2 * storage_.size(), kGrowthStep});
    if (next > want_ / 2) next = want_;
    storage_.reserve(std::min(want_, next));
  }
}

void MessageAssembler::compact() {
  if (readPos_ == 0) return;
  std::memmove(readBuf_.get(), readBuf_.get() + readPos_, buffered());
  readEnd_ -= readPos_;
  readPos_ = 0;
}

platform::Error MessageAssembler::checkHead(const HeadCheck& check) {
  if (headChecked_) return {};
  const std::span<const std::uint8_t> have =
      inReadBuffer_ ? std::span<const std::uint8_t>(readBuf_.get() + readPos_, std::min(buffered(), want_))
                    : storage_.bytes();
  if (have.size() < std::min(want_, kHeadBytes)) return {};
  headChecked_ = true;
  if (!check) return {};
  return check(have.first(std::min(have.size(), kHeadBytes)), want_);
}

platform::Result<MessageAssembler::Step> MessageAssembler::advance(const HeadCheck& check) {
  if (failed_) return failed_;
  auto step = advanceOnce(check);
  // The framing is lost after a failure: the stream stays failed.
  if (!step) failed_ = step.error();
  return step;
}

platform::Result<MessageAssembler::Step> MessageAssembler::advanceOnce(const HeadCheck& check) {
  for (;;) {
    switch (state_) {
      case State::kDone:
        state_ = State::kIdle;
        [[fallthrough]];
      case State::kIdle:
        if (buffered() == 0) return Step::kNeedBytes;
        state_ = State::kCount;
        [[fallthrough]];
      case State::kCount: {
        const std::uint8_t* p = readBuf_.get() + readPos_;
        const int n = uintLength(p[0]);
        if (n < 0) return uintOutOfRange();
        if (buffered() < static_cast<std::size_t>(n) + 1) {
          if (readPos_ + kHeadBytes > kReadBufferSize) compact();
          return Step::kNeedBytes;
        }
        std::uint64_t count = p[0];
        if (n > 0) {
          count = 0;
          for (int i = 1; i <= n; ++i) count = (count << 8) | p[i];
        }
        readPos_ += static_cast<std::size_t>(n) + 1;
        if (count >= maxMessage_) return platform::Error("invalid message length", kInvalidLength);
        want_ = static_cast<std::size_t>(count);
        headChecked_ = false;
        state_ = State::kBegun;
        return Step::kBegun;
      }
      case State::kBegun:
        inReadBuffer_ = want_ <= kReadBufferSize;
        if (inReadBuffer_) {
          if (readPos_ + want_ > kReadBufferSize) compact();
        } else {
          // What is buffered is all this message's: the rest of it is larger
          // than the read buffer.
          storage_.clear();
          const std::size_t take = std::min(want_, buffered());
          grow(take);
          storage_.append(readBuf_.get() + readPos_, take);
          readPos_ += take;
        }
        state_ = State::kPayload;
        [[fallthrough]];
      case State::kPayload: {
        if (auto e = checkHead(check)) return e;
        if (inReadBuffer_) {
          if (buffered() < want_) return Step::kNeedBytes;
          messageAt_ = readPos_;
          readPos_ += want_;
        } else {
          if (storage_.size() < want_) {
            // Bytes read into the read buffer since (the rest was short).
            const std::size_t take = std::min(want_ - storage_.size(), buffered());
            if (take != 0) {
              grow(storage_.size() + take);
              storage_.append(readBuf_.get() + readPos_, take);
              readPos_ += take;
              if (auto e = checkHead(check)) return e;
            }
            if (storage_.size() < want_) return Step::kNeedBytes;
          }
        }
        state_ = State::kDone;
        return Step::kWhole;
      }
    }
  }
}

std::span<std::uint8_t> MessageAssembler::room() {
  if (!readBuf_) {
    readBuf_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufferSize);
    readPos_ = readEnd_ = 0;
  }
  const std::size_t missing = want_ - storage_.size();
  if (state_ == State::kPayload && !inReadBuffer_ && missing >= kReadBufferSize) {
    // Straight into the message, as much as has arrived, and never a byte
    // of the next one: storage kept from an earlier message may be larger.
    grow(storage_.size() + 1);
    roomInStorage_ = true;
    std::span<std::uint8_t> spare = storage_.spare();
    return spare.first(std::min(spare.size(), missing));
  }
  roomInStorage_ = false;
  if (readEnd_ == kReadBufferSize) compact();
  if (buffered() == 0) readPos_ = readEnd_ = 0;
  return {readBuf_.get() + readEnd_, kReadBufferSize - readEnd_};
}

void MessageAssembler::received(std::size_t n) {
  if (roomInStorage_) {
    storage_.commit(n);
  } else {
    readEnd_ += n;
  }
}

std::span<const std::uint8_t> MessageAssembler::message() const {
  if (inReadBuffer_) return {readBuf_.get() + messageAt_, want_};
  return storage_.bytes();
}

platform::Error MessageAssembler::endOfStream() const {
  return state_ == State::kIdle || state_ == State::kDone ? eofError() : unexpectedEofError();
}

void MessageAssembler::releaseLargeStorage() {
  if (inMessage() && !inReadBuffer_) return;
  if (storage_.capacity() > kKeptMessageStorage) storage_.release();
}

void MessageAssembler::releaseIdleStorage() {
  if (inMessage() || buffered() != 0) return;
  storage_.release();
  readBuf_.reset();
  readPos_ = readEnd_ = 0;
}

platform::Result<std::span<const std::uint8_t>> MessageReader::read(const HeadCheck& checkHead) {
  for (;;) {
    auto step = assembler_.advance(checkHead);
    if (!step) return step.error();
    if (*step == MessageAssembler::Step::kWhole) return assembler_.message();
    if (*step == MessageAssembler::Step::kBegun) continue;
    auto n = in_.readSome(assembler_.room());
    if (!n) return n.error().is(kEof) ? assembler_.endOfStream() : n.error();
    assembler_.received(*n);
  }
}

}  // namespace control

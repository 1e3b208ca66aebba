// The framing of the value stream's reading side: reads one whole message
// (its count, then that many bytes) from a byte source, the counterpart of
// ByteWriter::finishMessage. It knows nothing of what a message holds.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "control/bytes/transport.h"
#include "platform/error.h"

namespace control {

// A message count must stay below 2^30: the format's own bound.
inline constexpr std::size_t kMaxMessageSize = std::size_t{1} << 30;

class MessageReader {
 public:
  // Looks at the first bytes of a message (at most kHeadBytes, fewer only when
  // the message is shorter) and its announced count, before the rest is read;
  // an error refuses the message.
  using HeadCheck = std::function<platform::Error(std::span<const std::uint8_t> head, std::size_t count)>;
  // The most head bytes a check is shown: the longest signed integer.
  static constexpr std::size_t kHeadBytes = 9;

  // Reads from `in`, which must outlive the reader. A count at or above
  // `maxMessage` is refused with "invalid message length".
  MessageReader(Source& in, std::size_t maxMessage);

  // Reads the next message whole and returns its bytes, valid until the next
  // read or release. Failures: code kEof ("EOF") when the stream ends between
  // two messages, kUnexpectedEof inside one, kInvalidLength, the source's own
  // error, or what `checkHead` returned. One thread reads at a time.
  platform::Result<std::span<const std::uint8_t>> read(const HeadCheck& checkHead = {});

  // The size of the message being read or last read.
  std::size_t size() const { return message_.size(); }
  // Gives back message storage beyond what is kept between messages, so that
  // one large message does not stay with its connection.
  void releaseLargeStorage();

  // When the message being read began (its first byte arrived), in
  // std::chrono::steady_clock ticks; 0 between messages. Any thread may ask.
  std::int64_t startedAt() const { return startedAt_.load(std::memory_order_relaxed); }

 private:
  // The bytes of one message. Storage grows with what arrives, never with
  // the count alone, and is not zeroed first.
  class Buffer {
   public:
    std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    void clear() { size_ = 0; }
    void release() {
      data_.reset();
      capacity_ = size_ = 0;
    }
    // Makes room for `total` bytes in all.
    void reserve(std::size_t total);
    void append(const std::uint8_t* p, std::size_t n);
    std::span<std::uint8_t> spare() { return {data_.get() + size_, capacity_ - size_}; }
    void commit(std::size_t n) { size_ += n; }

   private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t capacity_ = 0, size_ = 0;
  };

  platform::Error readMessage(const HeadCheck& checkHead);
  platform::Error fill();

  Source& in_;
  const std::size_t maxMessage_;
  std::vector<std::uint8_t> readBuf_;
  std::size_t readPos_ = 0, readEnd_ = 0;
  Buffer message_;
  std::atomic<std::int64_t> startedAt_{0};
};

}  // namespace control

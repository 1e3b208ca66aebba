// The framing of the value stream's reading side: whole messages (a count,
// then that many bytes) put together from the bytes of a connection as they
// arrive, the counterpart of ByteWriter::finishMessage. It knows nothing of
// what a message holds, and nothing of how bytes are read: MessageAssembler
// is fed by whoever reads (a coroutine on a socket), MessageReader reads from
// a blocking Source with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "control/bytes/transport.h"
#include "platform/error.h"

namespace control {

// A message count must stay below 2^30: the format's own bound.
inline constexpr std::size_t kMaxMessageSize = std::size_t{1} << 30;

// Looks at the first bytes of a message (at most kHeadBytes, fewer only when
// the message is shorter) and its announced count, before the rest is read;
// an error refuses the message.
using HeadCheck = std::function<platform::Error(std::span<const std::uint8_t> head, std::size_t count)>;
// The most head bytes a check is shown: the longest signed integer.
inline constexpr std::size_t kHeadBytes = 9;

class MessageAssembler {
 public:
  // The bytes that a connection reads at most at once, and what a message
  // that fits in them (its count included) is read in, without a copy.
  static constexpr std::size_t kReadBufferSize = 4096;

  // A count at or above `maxMessage` is refused with "invalid message
  // length" (code kInvalidLength) before any byte of the message is taken.
  explicit MessageAssembler(std::size_t maxMessage);
  MessageAssembler(const MessageAssembler&) = delete;
  MessageAssembler& operator=(const MessageAssembler&) = delete;

  enum class Step {
    kNeedBytes,  // read into room(), then received()
    kBegun,      // a message's count has just been read: count() says how long
    kWhole,      // message() holds a whole message
  };
  // Goes as far as the bytes buffered allow. kBegun comes once per message,
  // before any of its payload is taken, so that the reader can make room for
  // it. Failures: kInvalidLength, an unsigned integer out of range, or what
  // `checkHead` returned; the stream is unusable after one, and every later
  // call fails the same way.
  platform::Result<Step> advance(const HeadCheck& checkHead = {});

  // Where the next read puts its bytes, and how many arrived there.
  std::span<std::uint8_t> room();
  void received(std::size_t n);

  // The message that advance() found whole, valid until the next advance().
  std::span<const std::uint8_t> message() const;
  // The count of the message begun (once kBegun has come), or of the last.
  std::size_t count() const { return want_; }
  // Whether a message has begun (its first byte arrived) and is not whole.
  bool inMessage() const { return state_ != State::kIdle && state_ != State::kDone; }

  // The failure that the end of the stream means now: "EOF" (code kEof)
  // between messages, "unexpected EOF" inside one.
  platform::Error endOfStream() const;

  // Gives back message storage beyond what is kept between messages, so that
  // one large message does not stay with its stream.
  void releaseLargeStorage();
  // Gives back every buffer when no byte is buffered: an idle connection
  // holds none.
  void releaseIdleStorage();

 private:
  enum class State { kIdle, kCount, kBegun, kPayload, kDone };

  // The bytes of a message that does not fit the read buffer. Storage grows
  // with what arrives, never with the count alone, and is not zeroed first.
  class Storage {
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

  platform::Result<Step> advanceOnce(const HeadCheck& check);
  std::size_t buffered() const { return readEnd_ - readPos_; }
  void grow(std::size_t need);
  // Moves what is buffered to the front of the read buffer.
  void compact();
  platform::Error checkHead(const HeadCheck& check);

  const std::size_t maxMessage_;
  std::unique_ptr<std::uint8_t[]> readBuf_;  // kReadBufferSize bytes while in use
  std::size_t readPos_ = 0, readEnd_ = 0;
  State state_ = State::kIdle;
  std::size_t want_ = 0;
  // The message lies in the read buffer (it is taken from there without a
  // copy), else in storage_.
  bool inReadBuffer_ = false;
  // Where a whole message in the read buffer starts.
  std::size_t messageAt_ = 0;
  bool headChecked_ = false;
  // Where the last room() pointed: into storage (straight reads of a large
  // message) or the read buffer.
  bool roomInStorage_ = false;
  Storage storage_;
  platform::Error failed_;
};

// Reads whole messages from a blocking Source: for tests and tools that read
// a stream on a thread of their own.
class MessageReader {
 public:
  // Reads from `in`, which must outlive the reader.
  MessageReader(Source& in, std::size_t maxMessage) : in_(in), assembler_(maxMessage) {}

  // Reads the next message whole and returns its bytes, valid until the next
  // read. Failures: code kEof ("EOF") when the stream ends between two
  // messages, kUnexpectedEof inside one, kInvalidLength, the source's own
  // error, or what `checkHead` returned.
  platform::Result<std::span<const std::uint8_t>> read(const HeadCheck& checkHead = {});

  // Gives back message storage beyond the read buffer, so that one large
  // message does not stay with its stream.
  void releaseLargeStorage() { assembler_.releaseLargeStorage(); }

 private:
  Source& in_;
  MessageAssembler assembler_;
};

}  // namespace control

// The buffers that bodies and tunnel bytes move through, kept for reuse by
// each I/O context. A relay takes one while bytes flow and gives it back
// when they stop; the next relay on the same context takes it again, so a
// busy proxy moves bytes through memory that is already mapped and warm in
// the cache, instead of having the allocator hand out (and the kernel fault
// in) fresh pages for every body and every burst.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace http {

class RelayBuffers;

// One buffer, owned; it goes back to its context's store when released.
class RelayBuffer {
 public:
  RelayBuffer() = default;
  ~RelayBuffer() { reset(); }
  RelayBuffer(RelayBuffer&& other) noexcept;
  RelayBuffer& operator=(RelayBuffer&& other) noexcept;
  RelayBuffer(const RelayBuffer&) = delete;
  RelayBuffer& operator=(const RelayBuffer&) = delete;

  char* data() const { return data_; }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }
  // Gives the buffer back (to its store, or to the allocator).
  void reset();

 private:
  friend class RelayBuffers;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::shared_ptr<RelayBuffers> store_;  // null: an odd size, from the allocator
};

// The store of one I/O context.
class RelayBuffers {
 public:
  // The two sizes that are kept: where a relay starts, and what it grows to
  // once a read fills that. The larger stays below glibc's mmap threshold
  // (128 KiB at the least), so that it comes from the heap rather than
  // being mapped and unmapped. Other sizes come from the allocator.
  static constexpr std::size_t kSmall = 32 * 1024;
  static constexpr std::size_t kLarge = 124 * 1024;
  // Buffers of each size kept while other relays of the context are running:
  // enough for one finishing while the next starts, on a context that serves
  // many connections at once.
  static constexpr std::size_t kKeptWhileBusy = 4;
  // ...and once none is running: one of each, so that relays that follow one
  // another on a connection reuse theirs, while a burst that has ended
  // leaves at most about 160 KiB per context behind.
  static constexpr std::size_t kKeptWhenIdle = 1;

  // A buffer of at least `size` bytes for a relay running on `executor`'s
  // context. One smaller than the small size borrows a kept small buffer
  // when there is one, and is allocated to measure otherwise.
  static RelayBuffer take(const boost::asio::any_io_executor& executor, std::size_t size);

  // The store of `executor`'s context.
  static RelayBuffers& of(const boost::asio::any_io_executor& executor);

  ~RelayBuffers();

  // Buffers kept for reuse, and buffers out, now.
  std::size_t kept() const;
  std::size_t inUse() const;

 private:
  struct Service;
  RelayBuffers();
  RelayBuffer takeHere(std::size_t size);
  // A kept buffer of `size` (one of the two kept sizes), or an empty one.
  RelayBuffer takeKept(std::size_t size);
  void giveBack(char* data, std::size_t size);

  friend class RelayBuffer;
  mutable std::mutex mutex_;
  std::vector<char*> small_;
  std::vector<char*> large_;
  std::size_t inUse_ = 0;
  std::weak_ptr<RelayBuffers> self_;
};

}  // namespace http

// A value that writers replace whole and many threads read without a lock.
//
// Each reading thread keeps its own reference to the value it last read and
// refreshes it, under a small mutex, only after a store; so a read that finds
// nothing new takes no lock and touches no shared reference count, and a
// reader never sees half of a replacement. std::atomic<std::shared_ptr>
// would be the obvious tool, but libstdc++ 12 ends its load with a relaxed
// unlock, so a load races with the next store (ThreadSanitizer reports it).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace platform {

template <class T>
class Published {
 public:
  explicit Published(std::shared_ptr<const T> initial) : value_(std::move(initial)), version_(nextVersion()) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  // The current value; the reference stays valid until this thread's next
  // load of a Published<T>.
  const std::shared_ptr<const T>& load() const {
    struct Seen {
      std::uint64_t version = 0;
      std::shared_ptr<const T> value;
    };
    thread_local Seen seen;
    if (seen.version != version_.load(std::memory_order_acquire)) {
      std::lock_guard lock(mutex_);
      seen.value = value_;
      seen.version = version_.load(std::memory_order_relaxed);
    }
    return seen.value;
  }

  void store(std::shared_ptr<const T> next) {
    {
      std::lock_guard lock(mutex_);
      value_.swap(next);
      version_.store(nextVersion(), std::memory_order_release);
    }
    // `next` holds the old value now; it goes outside the lock (readers that
    // still use it hold references of their own).
  }

 private:
  // Versions are unique across every Published<T>, so one thread-local copy
  // per T serves any number of them.
  static std::uint64_t nextVersion() {
    static std::atomic<std::uint64_t> counter{0};
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;  // guarded by mutex_
  std::atomic<std::uint64_t> version_;
};

}  // namespace platform

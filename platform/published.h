// A value that writers replace whole and many threads read without a lock.
//
// A read takes no lock and touches no reference count that other threads
// share: it marks its own thread as reading (a counter that only this thread
// writes, on a cache line of its own), loads the current value and uses it in
// place. A store swaps the value and then waits until every read that may
// still see the old one has ended; so a replaced value is freed as soon as
// the last decision made on it is done, and no thread keeps a copy of it
// after the next store. Readers that keep a value beyond a short read (a page
// being written to a slow client) take a shared_ptr of it with load().
//
// std::atomic<std::shared_ptr> would be the obvious tool, but libstdc++ 12
// ends its load with a relaxed unlock, so a load races with the next store
// (ThreadSanitizer reports it); and every read would write the one shared
// reference count.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace platform {

namespace published_detail {

// The reads in progress on one thread, counted in two phases so that a
// writer can wait for the reads that began before its store while new reads
// go on in the other phase. Only the slot's own thread changes its counters,
// so a plain store does what an atomic increment would, at less cost.
struct alignas(64) ReaderSlot {
  std::atomic<std::uint64_t> reading[2] = {0, 0};
  std::atomic<bool> taken{false};
  ReaderSlot* next = nullptr;  // set before the slot is published, then fixed
};

// The slots of every thread that has read any published value. A thread's
// slot is reused by a later thread once it ends, and never freed, so a writer
// can walk the list while threads come and go.
class Readers {
 public:
  static Readers& instance() {
    // Never destroyed: threads may still read while the process exits.
    static Readers* readers = new Readers;
    return *readers;
  }

  // This thread's slot. The thread-local is a plain pointer: with MinGW's
  // emulated thread-local storage, the storage of a thread-local object can
  // be freed before its destructor runs at the thread's end. The slot is
  // given back by a thread key's destructor instead, which is handed the
  // slot itself.
  static ReaderSlot& mine() {
    thread_local ReaderSlot* slot = nullptr;
    if (slot == nullptr) slot = instance().takeForThisThread();
    return *slot;
  }

  std::uint64_t phase() const { return phase_.load(std::memory_order_seq_cst); }

  // How many slots exist, taken or not.
  std::size_t slotCount() const {
    std::size_t n = 0;
    for (ReaderSlot* s = head_.load(std::memory_order_acquire); s != nullptr; s = s->next) ++n;
    return n;
  }

  // Returns once every read that began before the call has ended.
  void waitForEarlierReads() {
    std::lock_guard lock(writers_);
    for (int round = 0; round < 2; ++round) {
      const std::uint64_t old = phase_.fetch_add(1, std::memory_order_seq_cst);
      for (ReaderSlot* s = head_.load(std::memory_order_acquire); s != nullptr; s = s->next) {
        while (s->reading[old & 1].load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
      }
    }
  }

 private:
  Readers() { pthread_key_create(&slotKey_, &giveBack); }

  static void giveBack(void* slot) {
    static_cast<ReaderSlot*>(slot)->taken.store(false, std::memory_order_release);
  }

  ReaderSlot* takeForThisThread() {
    ReaderSlot* s = take();
    // Without the key or its value (either fails only for want of memory)
    // the slot stays taken for good: a few bytes, where a slot given back
    // too early would be shared.
    pthread_setspecific(slotKey_, s);
    return s;
  }

  ReaderSlot* take() {
    for (ReaderSlot* s = head_.load(std::memory_order_acquire); s != nullptr; s = s->next) {
      bool free = false;
      if (s->taken.compare_exchange_strong(free, true, std::memory_order_acquire)) return s;
    }
    auto* s = new ReaderSlot;
    s->taken.store(true, std::memory_order_relaxed);
    s->next = head_.load(std::memory_order_relaxed);
    while (!head_.compare_exchange_weak(s->next, s, std::memory_order_release, std::memory_order_relaxed)) {
    }
    return s;
  }

  std::atomic<ReaderSlot*> head_{nullptr};
  std::atomic<std::uint64_t> phase_{0};
  std::mutex writers_;  // one wait at a time
  pthread_key_t slotKey_{};
};

}  // namespace published_detail

template <class T>
class Published {
  struct Node {
    std::shared_ptr<const T> value;
  };

 public:
  // A read in progress: the value stays alive while it lasts. Keep it short,
  // on one thread, and never across a wait or a store (a store waits for it).
  class Reader {
   public:
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() { reading_->store(reading_->load(std::memory_order_relaxed) - 1, std::memory_order_release); }
    const T& operator*() const { return *node_->value; }
    const T* operator->() const { return node_->value.get(); }

   private:
    friend class Published;
    Reader(std::atomic<std::uint64_t>* reading, const Node* node) : reading_(reading), node_(node) {}
    std::atomic<std::uint64_t>* reading_;
    const Node* node_;
  };

  explicit Published(std::shared_ptr<const T> initial) : current_(new Node{std::move(initial)}) {}
  ~Published() { delete current_.load(std::memory_order_relaxed); }
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  Reader read() const {
    auto& readers = published_detail::Readers::instance();
    std::atomic<std::uint64_t>& reading = published_detail::Readers::mine().reading[readers.phase() & 1];
    // Counted before the value is loaded, and seen in that order by a
    // writer: a store either finds this read counted or is seen by it.
    reading.store(reading.load(std::memory_order_relaxed) + 1, std::memory_order_seq_cst);
    return Reader(&reading, current_.load(std::memory_order_seq_cst));
  }

  // The current value, to keep beyond a read.
  std::shared_ptr<const T> load() const { return read().node_->value; }

  // Replaces the value and returns the one it replaced once no read can see
  // it any more: when the caller drops it, it is freed unless someone took
  // it with load().
  std::shared_ptr<const T> store(std::shared_ptr<const T> next) {
    Node* old = current_.exchange(new Node{std::move(next)}, std::memory_order_seq_cst);
    published_detail::Readers::instance().waitForEarlierReads();
    std::shared_ptr<const T> value = std::move(old->value);
    delete old;
    return value;
  }

 private:
  std::atomic<Node*> current_;
};

}  // namespace platform

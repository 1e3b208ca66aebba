// The control server's shared workers, seen only by server.cpp: the call
// threads that run the calls of every connection, and the watchdog that
// closes connections whose message takes too long.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "control/bytes/transport.h"
#include "control/calls/server.h"
#include "control/codec/decoder.h"
#include "control/errors.h"
#include "platform/log.h"

namespace control::serverworkers {

using Clock = std::chrono::steady_clock;

inline std::int64_t nowTicks() { return Clock::now().time_since_epoch().count(); }

inline std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Logs the end of a task by an exception; never throws itself.
inline void logTaskEnd(std::string_view task, const std::exception_ptr& e) noexcept {
  try {
    platform::logLine("rpc: " + std::string(task) + " ended by an exception: " + describe(e));
  } catch (...) {
  }
}

// One call, waiting for or running on a call thread.
class CallJob {
 public:
  virtual ~CallJob() = default;
  virtual const std::string& name() const = 0;
  virtual void run() = 0;
  // Answers the call with a failure instead; never throws.
  virtual void fail(std::string_view text) noexcept = 0;
};

}  // namespace control::serverworkers

namespace control {

using serverworkers::CallJob;
using serverworkers::describe;
using serverworkers::Clock;
using serverworkers::logTaskEnd;
using serverworkers::nowTicks;

// --- call threads -------------------------------------------------------------

// A fixed most of threads that run the calls of every connection. Threads are
// started as calls need them and live as long as the server.
class Server::CallThreads {
 public:
  explicit CallThreads(std::size_t most) : most_(std::max<std::size_t>(most, 1)) {}
  ~CallThreads() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Queues the call, taking it from `job`. Fails, leaving `job` alone, only
  // when no thread runs and none can be started.
  platform::Error submit(std::unique_ptr<CallJob>& job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    if (queue_.size() > idle_ && threads_.size() < most_) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error& e) {
        if (threads_.empty()) {
          job = std::move(queue_.back());
          queue_.pop_back();
          return platform::Error(std::string("rpc: cannot start a thread for the call: ") + e.what());
        }
        // The threads that run take the call in turn.
      }
    }
    ready_.notify_one();
    return {};
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;
      std::unique_ptr<CallJob> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      // The one place where an exception that escapes a call is caught: it
      // is logged, and it ends that call alone, which is answered with a
      // failure so that its caller does not wait in vain.
      try {
        job->run();
      } catch (...) {
        std::exception_ptr e = std::current_exception();
        logTaskEnd("call " + job->name(), e);
        job->fail("rpc: call " + job->name() + " failed: " + describe(e));
      }
      job.reset();
      lock.lock();
    }
  }

  const std::size_t most_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<CallJob>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stop_ = false;
};

// --- watchdog -----------------------------------------------------------------

// Closes a connection whose current request message, or reply write, has
// taken longer than the time-out. One thread serves every connection: it
// sleeps until the earliest deadline, or for one time-out when none is
// running (a message that begins later cannot end sooner than that).
class Server::Watchdog {
 public:
  struct Entry {
    Transport* transport = nullptr;
    const Decoder* reading = nullptr;
    const std::atomic<std::int64_t>* writingSince = nullptr;
    bool fired = false;
  };
  using Handle = std::list<Entry>::iterator;

  explicit Watchdog(std::chrono::milliseconds timeout)
      : timeout_(std::chrono::duration_cast<Clock::duration>(timeout).count()) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Watches the connection until remove(); fails when the watchdog's thread
  // cannot be started.
  platform::Error add(const Entry& entry, Handle& handle) {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { watch(); });
      } catch (const std::system_error& e) {
        return platform::Error(std::string("rpc: cannot start the connection watchdog: ") + e.what());
      }
    }
    handle = entries_.insert(entries_.end(), entry);
    return {};
  }
  void remove(Handle handle) {
    std::lock_guard lock(mutex_);
    entries_.erase(handle);
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      const std::int64_t now = nowTicks();
      std::int64_t next = now + timeout_;
      for (Entry& e : entries_) {
        for (std::int64_t began : {e.reading->messageStartedAt(), e.writingSince->load(std::memory_order_relaxed)}) {
          if (began == 0) continue;
          const std::int64_t deadline = began + timeout_;
          if (deadline > now) {
            next = std::min(next, deadline);
          } else if (!e.fired) {
            // Shutting the connection down ends the read or write in
            // progress; its owner then closes it as usual.
            e.fired = true;
            e.transport->close();
          }
        }
      }
      wake_.wait_until(lock, Clock::time_point(Clock::duration(next)));
    }
  }

  const std::int64_t timeout_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::list<Entry> entries_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace control

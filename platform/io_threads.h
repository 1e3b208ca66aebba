// Threads that a program starts once, at start-up, and keeps: the I/O
// threads, each running an io_context of its own, and a small pool of worker
// threads for work that has to block (or to hold a CPU for long) and so must
// not run on an I/O thread. Work given to one I/O context stays on its
// thread, so the sockets and coroutines of one connection never need a
// strand or a lock, and threads never wake each other to hand over
// completions. A thread that cannot be started at start-up is the caller's
// start-up error; later, nothing here ends the process for want of a thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace platform {

class IoThreads {
 public:
  // `count` threads (at least one), running until stop() or destruction.
  // The contexts keep records for `reservedSockets` sockets between them
  // from the start (see io_threads.cpp for why). Throws std::system_error
  // when a thread cannot be started, after ending those that did.
  explicit IoThreads(unsigned count, std::size_t reservedSockets = 0);
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  // The contexts in turn; any thread may ask.
  boost::asio::io_context& next();
  boost::asio::io_context& first() { return *contexts_.front(); }
  std::size_t size() const { return contexts_.size(); }

  // Any thread. Each context moves to a fresh thread as soon as the handler
  // it runs (if any) returns, and the old thread ends; then free memory goes
  // back to the OS. For after a burst of connections: glibc's allocator keeps
  // a cache of freed blocks per thread, which only the thread's end empties,
  // and those blocks, strewn over the thread's heap, keep its pages resident.
  // Work queued meanwhile waits only for the hand-over; the contexts, their
  // sockets and timers stay as they are. A context whose new thread cannot be
  // started stays on its old thread (one log line says so).
  void renewThreads();

  // Stops every context and joins the threads. Idempotent. Not from one of
  // the threads themselves (it would wait for itself).
  void stop();

 private:
  void startTimerThreads();
  void run(std::size_t index);
  void takeOver(std::size_t index);

  // A context whose queued work can be destroyed before the context itself.
  class Context : public boost::asio::io_context {
   public:
    using boost::asio::io_context::io_context;
    using boost::asio::execution_context::shutdown;
  };

  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<Guard> guards_;
  std::atomic<std::size_t> next_{0};
  // Guards what follows: a renewal and stop() both replace threads.
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  // The thread a renewal replaced, until its successor has joined it.
  std::vector<std::thread> retiring_;
  std::vector<bool> renewing_;
  bool stopping_ = false;
};

// A fixed number of worker threads that share one queue, for work that
// blocks or runs long (an index of a million entries, a wait for a restart's
// closes): posted to executor(), it runs on one of them, in no set order.
class WorkerThreads {
 public:
  // Starts `count` threads (at least one). Throws std::system_error when a
  // thread cannot be started, after ending those that did.
  explicit WorkerThreads(unsigned count);
  // Stops and joins; work not yet run is dropped.
  ~WorkerThreads();
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }
  std::size_t size() const { return threads_.size(); }

  // Stops the queue and joins the threads. Idempotent. Not from one of the
  // threads themselves.
  void stop();

 private:
  boost::asio::io_context ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

// Whether the calling thread runs the io_context behind `ex` (inside its
// run()), a strand of it included.
bool runsIoOf(const boost::asio::any_io_executor& ex);

// A wait for work that an I/O thread must do, made on that very thread,
// would never end. Calls that block so check first: on such a thread this
// logs "<what> must not block an I/O thread" and ends the process, a
// deadlock named at once instead of a hang. The check is on in every build:
// it costs a thread-local look-up on a rare call (shutdown, a restart).
void requireNotOnIoThread(const boost::asio::any_io_executor& ex, std::string_view what);

}  // namespace platform

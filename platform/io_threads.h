// A set of I/O threads, each running an io_context of its own. Work given to
// one context stays on its thread, so the sockets and coroutines of one
// connection never need a strand or a lock, and threads never wake each
// other to hand over completions.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace platform {

class IoThreads {
 public:
  // `count` threads (at least one), running until stop() or destruction.
  // The contexts keep records for `reservedSockets` sockets between them
  // from the start (see io_threads.cpp for why).
  explicit IoThreads(unsigned count, std::size_t reservedSockets = 0);
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  // The contexts in turn; any thread may ask.
  boost::asio::io_context& next();
  boost::asio::io_context& first() { return *contexts_.front(); }
  std::size_t size() const { return contexts_.size(); }

  // Stops every context and joins the threads. Idempotent.
  void stop();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace platform

#include "platform/io_threads.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "platform/log.h"
#include "platform/os.h"

namespace platform {

namespace {

// Asio makes a small record for every socket a context opens and keeps it,
// once the socket is closed, for the next socket: it never frees it. Made one
// by one as connections arrive, those records end up strewn among the
// connections' own memory, and after a burst of connections each keeps its
// page from going back to the OS. Made here in one run, before any
// connection, they sit together and later bursts reuse them. The same holds
// for the mutexes a context's strands share (a fixed set, each made the first
// time a strand picks it): enough strands made here make them all.
void reserveSocketRecords(boost::asio::io_context& ioc, std::size_t count) {
  std::vector<boost::asio::ip::udp::socket> sockets;
  sockets.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    sockets.emplace_back(ioc);
    boost::system::error_code ec;
    // Out of descriptors: reserve what we could.
    if (sockets.back().open(boost::asio::ip::udp::v4(), ec); ec) break;
  }
  // The strands pick their mutex by a hash; a few thousand cover the 193.
  constexpr std::size_t strandsToCoverMutexes = 2048;
  std::vector<boost::asio::strand<boost::asio::io_context::executor_type>> strands;
  strands.reserve(strandsToCoverMutexes);
  for (std::size_t i = 0; i < strandsToCoverMutexes && count > 0; ++i) strands.push_back(boost::asio::make_strand(ioc));
}

}  // namespace

IoThreads::IoThreads(unsigned count, std::size_t reservedSockets) {
  count = std::max(1u, count);
  for (unsigned i = 0; i < count; ++i) {
    // One thread per context: the hint lets Asio skip work it does for
    // contexts shared by several threads.
    contexts_.push_back(std::make_unique<Context>(1));
    guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
  for (auto& ioc : contexts_) reserveSocketRecords(*ioc, (reservedSockets + count - 1) / count);
  startTimerThreads();
  renewing_.assign(count, false);
  retiring_.resize(count);
  try {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < contexts_.size(); ++i) threads_.emplace_back([this, i] { run(i); });
  } catch (const std::system_error&) {
    // The threads that did start end before the error goes to the caller:
    // a joinable thread left behind would end the process.
    stop();
    for (auto& ioc : contexts_) ioc->shutdown();
    throw;
  }
}

void IoThreads::startTimerThreads() {
  // On Windows a context watches its timers from a thread of its own, which
  // it starts when the first timer is made on it: that would be on the path
  // of the first connection that sets a time-out. A timer made here starts
  // each context's now (elsewhere this costs nothing).
  try {
    for (auto& ioc : contexts_) boost::asio::steady_timer timer(*ioc);
  } catch (const boost::system::system_error& e) {
    throw std::system_error(e.code(), "cannot start a context's timer thread");
  }
}

void IoThreads::run(std::size_t index) {
  boost::asio::io_context& ctx = *contexts_[index];
  for (;;) {
    ctx.run();
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // Stopped for a renewal: the context goes on in a new thread, which
    // waits for this one to have ended (its allocator cache is emptied at
    // its end) before it gives free memory back and runs the context.
    renewing_[index] = false;
    ctx.restart();
    try {
      std::thread next([this, index] { takeOver(index); });
      retiring_[index] = std::move(threads_[index]);
      threads_[index] = std::move(next);
      return;
    } catch (const std::system_error& e) {
      // No thread to be had: this one goes on running the context, and only
      // the memory its cache holds stays where it is.
      logLine(std::string("I/O threads: cannot start a thread to renew one, keeping the old one: ") + e.what());
    }
  }
}

void IoThreads::takeOver(std::size_t index) {
  std::thread previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::move(retiring_[index]);
  }
  previous.join();
  returnFreeMemory();
  run(index);
}

void IoThreads::renewThreads() {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  for (std::size_t i = 0; i < contexts_.size(); ++i) {
    // One renewal at a time per context; a second request meanwhile adds nothing.
    if (renewing_[i]) continue;
    renewing_[i] = true;
    contexts_[i]->stop();
  }
}

IoThreads::~IoThreads() {
  stop();
  // Work still queued goes first, on every context, and only then the
  // contexts: that work may own sockets, timers and strands of another
  // context (a connection's queued step owns the listener, whose acceptor
  // is on a strand of the first), which must still be there when it goes.
  for (auto& ioc : contexts_) ioc->shutdown();
}

boost::asio::io_context& IoThreads::next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void IoThreads::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  guards_.clear();
  for (auto& ioc : contexts_) ioc->stop();
  // A renewal under way may have put a new thread in a slot; it ends at once
  // (its context is stopped) and is joined in turn.
  for (std::size_t i = 0; i < contexts_.size(); ++i) {
    for (;;) {
      std::thread t;
      {
        std::lock_guard lock(mutex_);
        if (i < threads_.size()) t = std::move(threads_[i]);
      }
      if (!t.joinable()) break;
      t.join();
    }
  }
  std::lock_guard lock(mutex_);
  threads_.clear();
}

WorkerThreads::WorkerThreads(unsigned count) : ioc_(static_cast<int>(std::max(1u, count))) {
  guard_.emplace(ioc_.get_executor());
  try {
    for (unsigned i = 0; i < std::max(1u, count); ++i) threads_.emplace_back([this] { ioc_.run(); });
  } catch (const std::system_error&) {
    stop();
    throw;
  }
}

WorkerThreads::~WorkerThreads() { stop(); }

void WorkerThreads::stop() {
  guard_.reset();
  ioc_.stop();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
}

bool runsIoOf(const boost::asio::any_io_executor& ex) {
  using Plain = boost::asio::io_context::executor_type;
  using Tracked = decltype(boost::asio::prefer(std::declval<Plain>(), boost::asio::execution::outstanding_work.tracked));
  // The executors our sockets and tasks use: a context's own, or a strand
  // of it.
  if (auto* e = ex.target<Plain>()) return e->running_in_this_thread();
  if (auto* e = ex.target<Tracked>()) return e->running_in_this_thread();
  if (auto* s = ex.target<boost::asio::strand<Plain>>()) return s->get_inner_executor().running_in_this_thread();
  return false;
}

void requireNotOnIoThread(const boost::asio::any_io_executor& ex, std::string_view what) {
  if (!runsIoOf(ex)) return;
  logLine(std::string(what) + " must not block an I/O thread");
  std::abort();
}

}  // namespace platform

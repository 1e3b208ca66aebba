// I/O threads: a renewal hands each context to a new thread without losing
// or reordering its work, or keeps the old thread when no new one can start;
// stop() ends cleanly whatever renewal is under way; threads that cannot be
// started at all are an error to the caller, never the end of the process;
// no thread starts later for a timer.
#include "platform/io_threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <system_error>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/log.h"
#include "tests/support/eventually.h"
#include "tests/support/no_new_threads.h"
#include "tests/support/threads.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Set on a thread by mark(); a new thread starts without it (thread ids
// cannot tell threads apart: an ended thread's id is given again).
thread_local bool marked = false;

void mark(boost::asio::io_context& ctx) {
  std::promise<void> done;
  boost::asio::post(ctx, [&] {
    marked = true;
    done.set_value();
  });
  done.get_future().get();
}

bool runsOnMarkedThread(boost::asio::io_context& ctx) {
  std::promise<bool> seen;
  boost::asio::post(ctx, [&] { seen.set_value(marked); });
  return seen.get_future().get();
}

TEST(IoThreads, RenewalMovesEachContextToANewThreadAndKeepsItsWork) {
  IoThreads io(2);
  for (std::size_t i = 0; i < io.size(); ++i) mark(io.next());
  ASSERT_TRUE(runsOnMarkedThread(io.next()));

  // A timer armed before the renewal and handlers posted around it all run,
  // in the order they were posted.
  boost::asio::io_context& ctx = io.first();
  boost::asio::steady_timer timer(ctx, 50ms);
  std::promise<void> fired;
  timer.async_wait([&](boost::system::error_code ec) {
    EXPECT_FALSE(ec);
    fired.set_value();
  });
  std::vector<int> order;
  std::promise<void> ran;
  for (int i = 0; i < 100; ++i) {
    if (i == 50) io.renewThreads();
    boost::asio::post(ctx, [&, i] {
      order.push_back(i);
      if (i == 99) ran.set_value();
    });
  }
  ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(order[i], i);

  // Every context runs on a new thread.
  for (std::size_t i = 0; i < io.size(); ++i) EXPECT_FALSE(runsOnMarkedThread(io.next()));

  // Renewals one after another keep working.
  for (int i = 0; i < 20; ++i) {
    boost::asio::io_context& next = io.next();
    mark(next);
    io.renewThreads();
    EXPECT_FALSE(runsOnMarkedThread(next));
  }
}

TEST(IoThreads, StopEndsEveryThreadWhileRenewalsAreUnderWay) {
  for (int round = 0; round < 50; ++round) {
    IoThreads io(2);
    std::atomic<bool> done{false};
    // Work keeps arriving while renewals and then stop() race.
    std::thread poster([&] {
      while (!done) boost::asio::post(io.next(), [] {});
    });
    for (int i = 0; i < round % 5; ++i) io.renewThreads();
    io.stop();
    io.renewThreads();  // after stop: nothing to renew
    done = true;
    poster.join();
  }
}

TEST(IoThreads, WorkLeftQueuedMayOwnWhatLivesOnAnotherContext) {
  // Work still queued when the threads stop goes with its context, and may
  // own objects of another context: a connection's queued step owns the
  // listener, whose acceptor is on a strand of the first context. Whatever
  // the order, no context may be gone while another's work still needs it.
  for (auto [owner, queue] : {std::pair{0, 1}, std::pair{1, 0}}) {
    SCOPED_TRACE("object on context " + std::to_string(owner) + ", work queued on " + std::to_string(queue));
    auto io = std::make_unique<IoThreads>(2);
    boost::asio::io_context* contexts[] = {&io->next(), &io->next()};
    auto timer = std::make_shared<boost::asio::steady_timer>(boost::asio::make_strand(*contexts[owner]));
    io->stop();
    boost::asio::post(*contexts[queue], [timer = std::move(timer)] {});
    io.reset();
  }
}

TEST(IoThreads, ARenewalWithoutANewThreadKeepsTheOldOneAndSaysSo) {
#if !VP_CAN_STOP_NEW_THREADS
  GTEST_SKIP() << "only glibc lets a test make the start of new threads fail";
#else
  IoThreads io(2);
  for (std::size_t i = 0; i < io.size(); ++i) mark(io.next());
  std::ostringstream log;
  setLogStream(&log);
  {
    testsupport::NoNewThreads noThreads;
    io.renewThreads();
    // Each context runs on, on the thread it had; work posted after the
    // renewal runs only once that thread has tried and said why it stays.
    for (std::size_t i = 0; i < io.size(); ++i) EXPECT_TRUE(runsOnMarkedThread(io.next()));
  }
  setLogStream(nullptr);
  const std::string line = "I/O threads: cannot start a thread to renew one, keeping the old one: ";
  std::size_t lines = 0;
  for (auto at = log.str().find(line); at != std::string::npos; at = log.str().find(line, at + 1)) ++lines;
  EXPECT_EQ(lines, io.size()) << log.str();
  // With threads to be had again, the next renewal moves them.
  io.renewThreads();
  for (std::size_t i = 0; i < io.size(); ++i) EXPECT_FALSE(runsOnMarkedThread(io.next()));
#endif
}

TEST(IoThreads, ATimerOnAnyContextStartsNoThread) {
  IoThreads io(3);
  const int before = testsupport::threadsOfThisProcess();
  for (std::size_t i = 0; i < io.size(); ++i) {
    std::promise<void> fired;
    boost::asio::steady_timer timer(io.next());
    timer.expires_after(1ms);
    timer.async_wait([&](const boost::system::error_code&) { fired.set_value(); });
    fired.get_future().wait();
  }
  EXPECT_EQ(testsupport::threadsOfThisProcess(), before);
}

TEST(StartingThreads, ThreadsThatCannotStartAreTheCallersErrorAndNothingIsLeftRunning) {
#if !VP_CAN_STOP_NEW_THREADS
  GTEST_SKIP() << "only glibc lets a test make the start of new threads fail";
#else
  testsupport::NoNewThreads noThreads;
  EXPECT_THROW(IoThreads(2), std::system_error);
  EXPECT_THROW(WorkerThreads(3), std::system_error);
#endif
}

TEST(WorkerThreads, WorkRunsOnAllOfThemAtOnce) {
  WorkerThreads workers(3);
  EXPECT_EQ(workers.size(), 3u);
  // Three tasks that each wait for all three to have started: they finish
  // only if they run at the same time.
  std::atomic<int> started{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 3; ++i) {
    auto finished = std::make_shared<std::promise<void>>();
    done.push_back(finished->get_future());
    boost::asio::post(workers.executor(), [&started, finished] {
      ++started;
      testsupport::eventually([&] { return started == 3; });
      finished->set_value();
    });
  }
  for (auto& d : done) EXPECT_EQ(d.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(started, 3);
}

}  // namespace
}  // namespace platform

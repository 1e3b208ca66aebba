// I/O threads: a renewal hands each context to a new thread without losing
// or reordering its work, and stop() ends cleanly whatever renewal is under way.
#include "platform/io_threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>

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

}  // namespace
}  // namespace platform

// The task group: cancelling ends every task, the wait ends only after the
// last task (and its end handler), an exception ends its task alone and is
// logged once, tasks spawned while a cancel is under way are cancelled too,
// the awaitable wait, and the blocking wait refused on an I/O thread.
#include "http/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/io_threads.h"
#include "tests/support/engine_log.h"
#include "tests/support/eventually.h"

namespace http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::CapturedLines;
using testsupport::eventually;

// Long enough that a task waiting this long has only a cancel to end it.
constexpr auto kForever = std::chrono::hours(1);

asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits for ever unless cancelled; looks at the result instead of throwing.
asio::awaitable<void> sleepQuietly(std::atomic<int>* woke) {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, kForever);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  ++*woke;
}

asio::awaitable<void> sleepThenThrow(std::chrono::milliseconds d, std::string what) {
  co_await sleepFor(d);
  throw std::runtime_error(what);
}

asio::awaitable<void> sleepThenThrowInt(std::chrono::milliseconds d) {
  co_await sleepFor(d);
  throw 42;
}

asio::awaitable<void> sleepThenSet(std::chrono::milliseconds d, std::atomic<bool>* done) {
  co_await sleepFor(d);
  *done = true;
}

// What an awaiter of allEnded() sees when it resumes: the tasks ended by
// then, and whether it resumed on its own context.
asio::awaitable<std::pair<int, bool>> awaitAllEnded(TaskGroup* group, const std::atomic<int>* ended,
                                                    asio::io_context* own) {
  co_await group->allEnded();
  co_return std::pair<int, bool>{ended->load(), own->get_executor().running_in_this_thread()};
}

// A hang guard for a result that should come soon.
constexpr auto kHangGuard = std::chrono::seconds(30);

class TaskGroupTest : public ::testing::Test {
 protected:
  platform::IoThreads io_{2};
  CapturedLines log_{CapturedLines::Sink::Log};
};

TEST_F(TaskGroupTest, CancelAllEndsEveryTaskOnItsOwnExecutor) {
  TaskGroup group("test task");
  std::atomic<int> ended{0};
  std::atomic<int> woke{0};
  std::atomic<int> hookOnOwnThread{0};
  for (int i = 0; i < 6; ++i) {
    auto& ioc = io_.next();
    // Throwing, quiet and strand-bound tasks: a cancel must end each kind.
    if (i % 3 == 0) {
      group.spawn(ioc.get_executor(), sleepFor(kForever), [&] { ++ended; });
    } else if (i % 3 == 1) {
      group.spawn(asio::make_strand(ioc), sleepQuietly(&woke), [&] { ++ended; });
    } else {
      // A task whose cancel is its own: it must run where the task runs.
      auto task = std::make_shared<TaskGroup::Task>(ioc.get_executor());
      task->onCancel([&, t = task.get()] {
        if (ioc.get_executor().running_in_this_thread()) ++hookOnOwnThread;
        t->emit(asio::cancellation_type::terminal);
      });
      group.spawn(task, sleepFor(kForever), [&] { ++ended; });
    }
  }
  EXPECT_EQ(group.size(), 6u);
  group.cancelAll();
  group.wait();
  EXPECT_EQ(ended, 6);
  EXPECT_EQ(woke, 2);
  EXPECT_EQ(hookOnOwnThread, 2);
  EXPECT_EQ(group.size(), 0u);
  // Ended by our own cancel: not a fault, nothing logged.
  EXPECT_EQ(log_.count("ended by an exception"), 0u) << log_.text();
}

TEST_F(TaskGroupTest, WaitReturnsOnlyAfterTheLastTaskAndItsEndHandler) {
  TaskGroup group("test task");
  std::atomic<int> ended{0};
  for (auto d : {10ms, 40ms, 120ms}) {
    group.spawn(io_.next().get_executor(), sleepFor(d), [&] {
      // A slow end handler: the wait must still come after it.
      std::this_thread::sleep_for(20ms);
      ++ended;
    });
  }
  group.wait();
  EXPECT_EQ(ended, 3);
  EXPECT_EQ(group.size(), 0u);
}

TEST_F(TaskGroupTest, AnExceptionIsLoggedOnceAndEndsOnlyItsTask) {
  TaskGroup group("test task");
  std::atomic<bool> otherFinished{false};
  group.spawn(io_.first().get_executor(), sleepThenThrow(5ms, "broke on purpose"));
  // On the same thread as the thrower: it must go on after the throw.
  group.spawn(io_.first().get_executor(), sleepThenSet(80ms, &otherFinished));
  group.spawn(io_.first().get_executor(), sleepThenThrowInt(1ms));
  group.wait();
  EXPECT_TRUE(otherFinished);
  EXPECT_EQ(log_.count("test task ended by an exception: broke on purpose\n"), 1u) << log_.text();
  EXPECT_EQ(log_.count("test task ended by an exception: an exception of unknown type\n"), 1u) << log_.text();
  EXPECT_EQ(log_.count("ended by an exception"), 2u) << log_.text();
}

TEST_F(TaskGroupTest, SpawnedDuringACancelIsCancelledAfterwardsRunsNormally) {
  TaskGroup group("test task");
  // A cancel of an empty group leaves nothing behind for later tasks.
  group.cancelAll();
  // The first task's cancel is held until the late one is spawned, so that
  // the group cannot be empty again in between.
  auto first = std::make_shared<TaskGroup::Task>(io_.first().get_executor());
  std::promise<void> cancelReached;
  first->onCancel([&] { cancelReached.set_value(); });
  group.spawn(first, sleepFor(kForever));
  group.cancelAll();
  ASSERT_EQ(cancelReached.get_future().wait_for(kHangGuard), std::future_status::ready);
  // Spawned while the first is still being cancelled: as an accept loop
  // does when a connection arrives just then. Without being cancelled too,
  // the wait would never end.
  auto late = std::make_shared<TaskGroup::Task>(io_.next().get_executor());
  group.spawn(late, sleepFor(kForever));
  EXPECT_TRUE(late->cancelled());
  asio::post(first->executor(), [first] { first->emit(asio::cancellation_type::terminal); });
  group.wait();
  EXPECT_TRUE(late->cancelled());

  // Once all have ended the group serves again as new.
  auto next = std::make_shared<TaskGroup::Task>(io_.next().get_executor());
  std::atomic<bool> finished{false};
  group.spawn(next, sleepThenSet(30ms, &finished));
  group.wait();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(next->cancelled());
}

TEST_F(TaskGroupTest, AllEndedResumesTheAwaiterOnItsOwnExecutorAfterTheLastEnd) {
  TaskGroup group("test task");
  // An empty group is all ended at once.
  std::atomic<int> ended{0};
  auto idle = asio::co_spawn(io_.first(), awaitAllEnded(&group, &ended, &io_.first()), asio::use_future);
  ASSERT_EQ(idle.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(idle.get().first, 0);

  for (auto d : {20ms, 60ms}) group.spawn(io_.next().get_executor(), sleepFor(d), [&] { ++ended; });
  auto& waiterContext = io_.first();
  auto seen = asio::co_spawn(waiterContext, awaitAllEnded(&group, &ended, &waiterContext), asio::use_future);
  ASSERT_EQ(seen.wait_for(kHangGuard), std::future_status::ready);
  auto [endedSeen, onOwnContext] = seen.get();
  EXPECT_EQ(endedSeen, 2);
  EXPECT_TRUE(onOwnContext);
}

TEST(TaskGroupDeathTest, BlockingWaitOnATasksOwnThreadEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        asio::io_context ioc;
        TaskGroup group("test task");
        group.spawn(ioc.get_executor(), sleepFor(kForever));
        // Waiting here would wait for this very thread: a deadlock.
        asio::post(ioc, [&] { group.wait(); });
        ioc.run();
      },
      "test task wait must not block an I/O thread");
}

}  // namespace
}  // namespace http

// Shared units: waiters are served in the order they asked, a waiter that is
// cancelled takes nothing and lets the next one through, and units come back
// whenever what holds them goes.
#include "control/calls/quota.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "platform/io_threads.h"
#include "tests/support/eventually.h"

namespace control {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using testsupport::eventually;

// Runs `f` on the context and waits for it.
template <class F>
void onContext(asio::io_context& ctx, F f) {
  std::promise<void> done;
  asio::post(ctx, [&] {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

// A task that waits for units and keeps them until told to let go.
struct Taker {
  Taker(asio::io_context& ctx, Quota& quota, std::size_t units, std::vector<std::string>& order, std::string name)
      : ctx_(ctx) {
    asio::co_spawn(
        ctx,
        [&quota, units, &order, name, this]() -> asio::awaitable<void> {
          auto held = co_await quota.take(units);
          if (!held) {
            failed = held.error().message();
            co_return;
          }
          order.push_back(name);
          this->held = std::move(*held);
        },
        asio::bind_cancellation_slot(signal_.slot(), [this](std::exception_ptr) { ended = true; }));
  }
  void cancel() {
    onContext(ctx_, [this] { signal_.emit(asio::cancellation_type::terminal); });
  }
  void release() {
    onContext(ctx_, [this] { held.release(); });
  }

  asio::io_context& ctx_;
  asio::cancellation_signal signal_;
  Quota::Held held;
  std::string failed;
  std::atomic<bool> ended{false};
};

TEST(Quota, WaitersAreServedInTheOrderTheyAskedAndCancelledOnesTakeNothing) {
  platform::IoThreads io(1);
  asio::io_context& ctx = io.first();
  Quota quota(4, "test units");
  std::vector<std::string> order;  // on the context only

  Taker first(ctx, quota, 3, order, "first");
  ASSERT_TRUE(eventually([&] { return first.ended.load(); }));
  // Two wait: the one behind waits too, although the one unit it wants is
  // free, so that a large request is never overtaken for ever.
  Taker big(ctx, quota, 2, order, "big");
  Taker small(ctx, quota, 1, order, "small");
  Taker cancelled(ctx, quota, 1, order, "cancelled");
  ASSERT_TRUE(eventually([&] { return quota.waiting() == 3; }));
  EXPECT_EQ(quota.available(), 1u);

  cancelled.cancel();
  ASSERT_TRUE(eventually([&] { return cancelled.ended.load(); }));
  EXPECT_EQ(cancelled.failed, "waiting for test units cancelled");
  EXPECT_EQ(quota.waiting(), 2u);

  first.release();
  ASSERT_TRUE(eventually([&] { return big.ended && small.ended; }));
  onContext(ctx, [&] { EXPECT_EQ(order, (std::vector<std::string>{"first", "big", "small"})); });
  EXPECT_EQ(quota.available(), 1u);
  big.release();
  small.release();
  EXPECT_EQ(quota.available(), 4u);
}

TEST(Quota, ARequestBeyondTheWholeFailsAtOnceAndTryTakeNeverWaits) {
  platform::IoThreads io(1);
  Quota quota(4, "test units");
  std::vector<std::string> order;
  Taker tooMany(io.first(), quota, 5, order, "too many");
  ASSERT_TRUE(eventually([&] { return tooMany.ended.load(); }));
  EXPECT_EQ(tooMany.failed, "test units: 5 asked for, more than the 4 there are");

  std::optional<Quota::Held> three = quota.tryTake(3);
  ASSERT_TRUE(three);
  EXPECT_FALSE(quota.tryTake(2));
  {
    Quota::Held moved = std::move(*three);
    EXPECT_EQ(moved.units(), 3u);
    EXPECT_EQ(three->units(), 0u);
    EXPECT_EQ(quota.available(), 1u);
  }
  EXPECT_EQ(quota.available(), 4u);
}

}  // namespace
}  // namespace control

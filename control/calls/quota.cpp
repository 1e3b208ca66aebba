// Shared units with waits in the order of asking.
#include "control/calls/quota.h"

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace control {

namespace asio = boost::asio;

// A task waiting for units: its timer never expires and is cancelled, on the
// task's executor, once the units are its own.
struct Quota::Waiter {
  Waiter(asio::any_io_executor ex, std::size_t n) : timer(ex, asio::steady_timer::time_point::max()), units(n) {}
  asio::steady_timer timer;
  const std::size_t units;
  bool granted = false;  // under the quota's mutex
};

Quota::Quota(std::size_t units, std::string_view what) : total_(units), what_(what), free_(units) {}

void Quota::Held::release() {
  if (quota_ == nullptr) return;
  quota_->give(units_);
  quota_ = nullptr;
}

std::optional<Quota::Held> Quota::tryTake(std::size_t units) {
  std::lock_guard lock(mutex_);
  if (!waiters_.empty() || units > free_) return std::nullopt;
  free_ -= units;
  return Held(this, units);
}

asio::awaitable<platform::Result<Quota::Held>> Quota::take(std::size_t units) {
  if (units > total_) {
    co_return platform::Error(what_ + ": " + std::to_string(units) + " asked for, more than the " +
                              std::to_string(total_) + " there are");
  }
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, units);
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty() && units <= free_) {
      free_ -= units;
      co_return Held(this, units);
    }
    waiters_.push_back(waiter);
  }
  co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  std::list<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    // Granted, even if the task was cancelled meanwhile: it gives the units
    // back when it drops them.
    if (waiter->granted) co_return Held(this, units);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (*it == waiter) {
        waiters_.erase(it);
        break;
      }
    }
    // A waiter that leaves the front may let the next ones through.
    grantLocked(woken);
  }
  wake(woken);
  co_return platform::Error("waiting for " + what_ + " cancelled");
}

void Quota::give(std::size_t units) {
  std::list<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    free_ += units;
    grantLocked(woken);
  }
  wake(woken);
}

void Quota::grantLocked(std::list<std::shared_ptr<Waiter>>& woken) {
  while (!waiters_.empty() && waiters_.front()->units <= free_) {
    free_ -= waiters_.front()->units;
    waiters_.front()->granted = true;
    woken.splice(woken.end(), waiters_, waiters_.begin());
  }
}

void Quota::wake(std::list<std::shared_ptr<Waiter>>& woken) {
  // A timer is used on its own executor only.
  for (auto& w : woken) asio::post(w->timer.get_executor(), [w] { w->timer.cancel(); });
}

std::size_t Quota::available() const {
  std::lock_guard lock(mutex_);
  return free_;
}

std::size_t Quota::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace control

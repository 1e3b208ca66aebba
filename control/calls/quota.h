// Units that tasks share, taken and given back (the call layer's memory for
// messages being decoded, the proxy's one turn at applying a control call):
// a task that asks for more than is free waits, in the order of asking,
// without holding its thread. Any thread may take and give.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/error.h"

namespace control {

class Quota {
 public:
  // `units` in all; `what` names them in failure texts.
  Quota(std::size_t units, std::string_view what);
  Quota(const Quota&) = delete;
  Quota& operator=(const Quota&) = delete;

  // Units taken; given back when it is destroyed or released.
  class Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept : quota_(other.quota_), units_(other.units_) { other.quota_ = nullptr; }
    Held& operator=(Held&& other) noexcept {
      if (this != &other) {
        release();
        quota_ = other.quota_;
        units_ = other.units_;
        other.quota_ = nullptr;
      }
      return *this;
    }
    ~Held() { release(); }
    std::size_t units() const { return quota_ != nullptr ? units_ : 0; }
    void release();

   private:
    friend class Quota;
    Held(Quota* quota, std::size_t units) : quota_(quota), units_(units) {}
    Quota* quota_ = nullptr;
    std::size_t units_ = 0;
  };

  // Takes `units` if they are free now and no one waits before.
  std::optional<Held> tryTake(std::size_t units);

  // Waits until `units` are free and takes them; the caller resumes on its
  // own executor, which must run its work in order. Fails at once when the
  // quota has fewer units in all, and when the waiting task is cancelled
  // (nothing is then taken).
  boost::asio::awaitable<platform::Result<Held>> take(std::size_t units);

  std::size_t available() const;
  std::size_t total() const { return total_; }
  std::size_t waiting() const;

 private:
  struct Waiter;
  void give(std::size_t units);
  // Under mutex_: grants units to waiters from the front while they fit.
  void grantLocked(std::list<std::shared_ptr<Waiter>>& woken);
  static void wake(std::list<std::shared_ptr<Waiter>>& woken);

  const std::size_t total_;
  const std::string what_;
  mutable std::mutex mutex_;
  std::size_t free_;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace control

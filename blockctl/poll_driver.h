// The machinery behind the poller: poll tasks that ask the web service side by
// side, and the one place where their answers are compared with the list
// pushed last and, on a change, logged, remembered and pushed to the proxy.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http/task_group.h"

namespace blockctl {

using SiteList = std::vector<std::string>;

// Same entries at the same positions, letter case included.
bool sameUris(const SiteList& a, const SiteList& b);

// The remembered list and the start order of the newest poll whose answer was
// taken. Polls may overlap and finish out of order; an answer older than one
// already taken is dropped, so the proxy never goes back to a stale list.
class SiteMemory {
 public:
  enum class Verdict { kStale, kSame, kChanged };
  // Takes the answer of the poll started `order`-th. On kChanged the answer
  // becomes the remembered list and `previous` receives the one it replaced.
  Verdict offer(std::uint64_t order, const SiteList& sites, SiteList& previous);
  SiteList oldSitesNow() const;

 private:
  mutable std::mutex mutex_;
  SiteList oldSites;
  std::uint64_t newestTaken_ = 0;  // 0: no answer taken yet
};

// Starts poll tasks and applies their answers.
//
// The queries run as coroutines on one I/O thread, so slow or hung polls cost
// a socket each, not a thread. Answers are applied one at a time, in the order
// they arrive, on a second thread: the push is a blocking control call, and
// applying in one place keeps pushes in the same order as the remembered list.
class PollDriver {
 public:
  // Asks the service; nullopt when the poll failed (the failure is logged by
  // the query itself). Receives the poll's start order.
  using Query = std::function<boost::asio::awaitable<std::optional<SiteList>>(std::uint64_t order)>;
  // Sends a changed list to the proxy.
  using Push = std::function<void(const SiteList&)>;

  PollDriver(Query query, Push push);
  // Waits for the polls under way, then stops both threads.
  ~PollDriver();
  PollDriver(const PollDriver&) = delete;
  PollDriver& operator=(const PollDriver&) = delete;

  // Starts one poll task and returns at once.
  void startPoll();
  // Waits until every poll started so far has ended.
  void waitIdle() { waitForRunningAtMost(0); }
  // Waits until no more than `count` polls are under way.
  void waitForRunningAtMost(std::uint64_t count);
  SiteList oldSites() const { return memory_.oldSitesNow(); }

 private:
  boost::asio::awaitable<void> poll(std::uint64_t order);
  void apply(std::uint64_t order, const SiteList& sites);
  void finished();
  static void logPollEnd(const std::exception_ptr& e) noexcept;

  Query query_;
  Push push_;
  SiteMemory memory_;

  std::mutex countMutex_;
  std::condition_variable idle_;
  std::uint64_t started_ = 0;
  std::uint64_t running_ = 0;

  // The query tasks; a poll counts as running until its answer is applied.
  http::TaskGroup polls_{"poll"};
  // Declared last: destroyed (joined) first, while the members above live.
  boost::asio::thread_pool applier_{1};
  boost::asio::thread_pool io_{1};
};

}  // namespace blockctl

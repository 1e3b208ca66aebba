// Poll tasks and the application of their answers.
#include "blockctl/poll_driver.h"

#include <boost/asio/post.hpp>

#include "platform/console.h"
#include "platform/log.h"

namespace blockctl {

bool sameUris(const SiteList& a, const SiteList& b) { return a == b; }

SiteMemory::Verdict SiteMemory::offer(std::uint64_t order, const SiteList& sites, SiteList& previous) {
  std::lock_guard lock(mutex_);
  if (order < newestTaken_) return Verdict::kStale;
  // An answer that confirms the list counts as taken too: an older poll that
  // ends later must not bring back what the service no longer reports.
  newestTaken_ = order;
  if (sameUris(sites, oldSites)) return Verdict::kSame;
  previous = std::move(oldSites);
  oldSites = sites;  // replaced whole, never edited in place
  return Verdict::kChanged;
}

SiteList SiteMemory::oldSitesNow() const {
  std::lock_guard lock(mutex_);
  return oldSites;
}

PollDriver::PollDriver(Query query, Push push) : query_(std::move(query)), push_(std::move(push)) {}

PollDriver::~PollDriver() {
  waitIdle();
  polls_.wait();
  io_.join();
  applier_.join();
}

void PollDriver::startPoll() {
  std::uint64_t order;
  {
    std::lock_guard lock(countMutex_);
    order = ++started_;
    ++running_;
  }
  polls_.spawn(io_.get_executor(), poll(order));
}

boost::asio::awaitable<void> PollDriver::poll(std::uint64_t order) {
  // The query runs on the I/O thread; its answer, if any, goes to the
  // applier. A query that failed ends the poll without a change. A poll
  // task's exceptions are caught here and in the applier's handler: one is
  // logged and ends that poll alone.
  std::optional<SiteList> sites;
  try {
    sites = co_await query_(order);
  } catch (...) {
    logPollEnd(std::current_exception());
  }
  if (!sites) {
    finished();
    co_return;
  }
  boost::asio::post(applier_, [this, order, sites = std::move(*sites)] {
    try {
      apply(order, sites);
    } catch (...) {
      logPollEnd(std::current_exception());
    }
    finished();
  });
}

void PollDriver::logPollEnd(const std::exception_ptr& e) noexcept {
  try {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      platform::logLine(std::string("poll ended by an exception: ") + x.what());
    } catch (...) {
      platform::logLine("poll ended by an exception");
    }
  } catch (...) {
  }
}

void PollDriver::apply(std::uint64_t order, const SiteList& sites) {
  SiteList previous;
  if (memory_.offer(order, sites, previous) != SiteMemory::Verdict::kChanged) return;
  platform::logLine("Uris are not the same: old " + platform::formatList(previous) + ", new " +
                    platform::formatList(sites));
  push_(sites);
}

void PollDriver::finished() {
  std::lock_guard lock(countMutex_);
  --running_;
  idle_.notify_all();
}

void PollDriver::waitForRunningAtMost(std::uint64_t count) {
  std::unique_lock lock(countMutex_);
  idle_.wait(lock, [&] { return running_ <= count; });
}

}  // namespace blockctl

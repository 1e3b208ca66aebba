// The resolver: lookup threads, the names in flight with their waiters, and
// the host cache.
#include "http/resolver.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/dialer.h"
#include "platform/duration.h"
#include "platform/os.h"
#include "platform/text.h"

namespace http {

namespace asio = boost::asio;
using platform::Error;
using platform::Result;
using Answer = Result<std::shared_ptr<const Addresses>>;
using Clock = std::chrono::steady_clock;

namespace {

// One request waiting for a name's lookup. The lookup thread hands the answer
// over on the waiter's strand, where the waiter reads it.
struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;     // wakes the waiter: answered, timed out or cancelled
  std::optional<Answer> answer;
};

Result<Addresses> systemLookup(asio::ip::tcp::resolver& resolver, const std::string& host) {
  boost::system::error_code ec;
  // No service: only the addresses are wanted, and the port is the dialler's.
  auto results = resolver.resolve(host, "", ec);
  if (ec) return Error(ec.message());
  Addresses out;
  for (const auto& entry : results) {
    auto address = entry.endpoint().address();
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  return out;
}

}  // namespace

struct Resolver::Impl {
  explicit Impl(ResolverOptions opts) : options(std::move(opts)) {
    if (!options.now) options.now = [] { return Clock::now(); };
  }

  // A cached answer: addresses, or the failure's text.
  struct Entry {
    std::string name;
    Answer answer;
    Clock::time_point expires;
  };

  // Under the mutex: the fresh cache entry of `name`, if any; a stale one is
  // dropped.
  const Answer* cachedLocked(const std::string& name, Clock::time_point now) {
    auto it = index.find(name);
    if (it == index.end()) return nullptr;
    auto entry = it->second;
    if (now >= entry->expires) {
      index.erase(it);
      lru.erase(entry);
      return nullptr;
    }
    lru.splice(lru.begin(), lru, entry);
    return &entry->answer;
  }

  void storeLocked(const std::string& name, Answer answer, Clock::time_point now) {
    if (auto it = index.find(name); it != index.end()) {
      lru.erase(it->second);
      index.erase(it);
    }
    if (options.cachedNames == 0) return;
    auto lifetime = answer ? options.answerLifetime : options.failureLifetime;
    lru.push_front(Entry{name, std::move(answer), now + lifetime});
    index.emplace(name, lru.begin());
    while (lru.size() > options.cachedNames) {
      index.erase(lru.back().name);
      lru.pop_back();
    }
  }

  // One lookup; memory that runs out fails this name alone.
  Answer lookupNow(std::optional<asio::ip::tcp::resolver>& system, const std::string& name) {
    try {
      // Made on the first lookup: a thread's first allocation gives it an
      // arena of glibc's, 64 MB of address space, which an idle thread need
      // not take.
      if (!options.lookup && !system) system.emplace(lookupContext);
      Result<Addresses> got = options.lookup ? options.lookup(name) : systemLookup(*system, name);
      if (!got) return got.error();
      if (got->empty()) return Error("no addresses");
      return std::make_shared<const Addresses>(std::move(*got));
    } catch (const std::bad_alloc&) {
      return Error("out of memory");
    }
  }

  void work() {
    std::optional<asio::ip::tcp::resolver> system;
    std::unique_lock lock(mutex);
    for (;;) {
      ready.wait(lock, [&] { return stopping || !queue.empty(); });
      if (stopping) return;
      std::string name = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      Answer answer = lookupNow(system, name);
      lock.lock();
      try {
        storeLocked(name, answer, options.now());
      } catch (const std::bad_alloc&) {
        // Not kept; the waiters below still get the answer.
      }
      auto waiting = pending.extract(name);
      lock.unlock();
      try {
        if (!waiting.empty()) deliver(waiting.mapped(), answer);
      } catch (const std::bad_alloc&) {
        // Those not reached give up at their time limit.
      }
      lock.lock();
    }
  }

  // Hands `answer` to each waiter that still waits, on its strand.
  static void deliver(const std::vector<std::weak_ptr<Waiter>>& waiters, const Answer& answer) {
    for (const auto& weak : waiters) {
      auto waiter = weak.lock();
      if (!waiter) continue;
      // The strand is held with outstanding work on its context until this
      // copy of it is gone: a strand's copy touches its context when it is
      // destroyed, and a caller's context with no work left may end (and be
      // destroyed) as soon as the answer has run.
      auto ex = asio::prefer(waiter->timer.get_executor(), asio::execution::outstanding_work.tracked);
      asio::post(ex, [waiter = std::move(waiter), answer] {
        if (!waiter->answer) waiter->answer = answer;
        waiter->timer.cancel();
      });
    }
  }

  void leave(const std::string& name, const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex);
    auto it = pending.find(name);
    if (it == pending.end()) return;
    auto& waiters = it->second;
    std::erase_if(waiters, [&](const std::weak_ptr<Waiter>& w) { return w.lock() == waiter; });
  }

  void stop() {
    std::unordered_map<std::string, std::vector<std::weak_ptr<Waiter>>> left;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      left = std::move(pending);
      pending.clear();
      queue.clear();
    }
    ready.notify_all();
    for (auto& thread : threads) thread.join();
    for (auto& [name, waiters] : left) deliver(waiters, Error("the resolver has stopped"));
  }

  ResolverOptions options;
  // Only makes the system resolver's objects; never run.
  asio::io_context lookupContext;
  std::vector<platform::Thread> threads;

  mutable std::mutex mutex;
  std::condition_variable ready;
  bool stopping = false;
  // Names waiting for a thread, in order of arrival.
  std::deque<std::string> queue;
  // Names queued or being looked up, with the requests waiting for each.
  std::unordered_map<std::string, std::vector<std::weak_ptr<Waiter>>> pending;
  // The cache: most recently used first, and its index by name.
  std::list<Entry> lru;
  std::unordered_map<std::string, std::list<Entry>::iterator> index;
  Counts counts;
};

Resolver::Resolver(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Resolver::~Resolver() { impl_->stop(); }

Result<std::shared_ptr<Resolver>> Resolver::start(ResolverOptions options) {
  auto impl = std::make_shared<Impl>(std::move(options));
  std::size_t wanted = std::max<std::size_t>(impl->options.threads, 1);
  impl->threads.reserve(wanted);
  for (std::size_t i = 0; i < wanted; ++i) {
    auto started = platform::Thread::start(impl->options.threadStack, [raw = impl.get()] { raw->work(); });
    if (!started) {
      impl->stop();
      return Error("name lookups: " + started.error().message() + " (" + std::to_string(i) + " of " +
                   std::to_string(wanted) + " started)");
    }
    impl->threads.push_back(std::move(*started));
  }
  return std::shared_ptr<Resolver>(new Resolver(std::move(impl)));
}

Resolver::Counts Resolver::counts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->counts;
}

std::size_t Resolver::cachedNames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lru.size();
}

namespace {

// Waits on `waiter`'s strand for the answer, the limit or a cancellation.
asio::awaitable<Answer> awaitAnswer(std::shared_ptr<Resolver::Impl> impl, std::string name,
                                    std::shared_ptr<Waiter> waiter, std::chrono::milliseconds limit) {
  // A cancellation wakes the timer; it is told apart below, not thrown.
  co_await asio::this_coro::throw_if_cancelled(false);
  if (limit.count() > 0) {
    waiter->timer.expires_after(limit);
  } else {
    waiter->timer.expires_at(Clock::time_point::max());
  }
  // The answer may have come before the wait began: it then cancelled a
  // timer that nobody waited on yet.
  if (!waiter->answer) {
    auto [ec] = co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!waiter->answer) {
      impl->leave(name, waiter);
      if (!ec) co_return Error("timed out after " + platform::formatDuration(limit));
      co_return Error(asio::error::make_error_code(asio::error::operation_aborted).message());
    }
  }
  co_return std::move(*waiter->answer);
}

}  // namespace

asio::awaitable<Answer> Resolver::resolve(std::string host, std::chrono::milliseconds limit) {
  boost::system::error_code notAnAddress;
  auto literal = asio::ip::make_address(host, notAnAddress);
  if (!notAnAddress) co_return std::make_shared<const Addresses>(Addresses{literal});

  auto impl = impl_;
  std::string name = platform::lower(host);
  // The waiter's timer and answer live on a strand of the caller's
  // context, so that the hand-over cannot race the caller's own steps.
  auto strand = detail::strandFor(co_await asio::this_coro::executor);
  auto waiter = std::make_shared<Waiter>(strand);
  {
    std::lock_guard lock(impl->mutex);
    if (const Answer* hit = impl->cachedLocked(name, impl->options.now())) {
      ++impl->counts.cached;
      co_return *hit;
    }
    if (impl->stopping) co_return Error("the resolver has stopped");
    auto it = impl->pending.find(name);
    if (it != impl->pending.end()) {
      ++impl->counts.joined;
      it->second.push_back(waiter);
    } else {
      if (impl->queue.size() >= impl->options.waitingNames) {
        ++impl->counts.refused;
        co_return Error("too many names waiting to be looked up (" + std::to_string(impl->options.waitingNames) + ")");
      }
      ++impl->counts.lookups;
      impl->pending[name].push_back(waiter);
      impl->queue.push_back(name);
      impl->ready.notify_one();
    }
  }
  co_return co_await asio::co_spawn(strand, awaitAnswer(impl, std::move(name), std::move(waiter), limit),
                                    asio::use_awaitable);
}

Addresses interleaveFamilies(const Addresses& addresses) {
  if (addresses.empty()) return {};
  Addresses first, second;
  bool firstIsV6 = addresses.front().is_v6();
  for (const auto& a : addresses) (a.is_v6() == firstIsV6 ? first : second).push_back(a);
  Addresses out;
  out.reserve(addresses.size());
  for (std::size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < second.size()) out.push_back(second[i]);
  }
  return out;
}

}  // namespace http

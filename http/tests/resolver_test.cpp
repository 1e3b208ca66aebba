// The resolver: answers and failures kept for their time and never longer,
// the bound on names kept, one lookup per name however many wait, a slow
// name holding up only its own requests, the bounds on lookups in flight and
// waiting, waiters that give up, IP addresses, threads that cannot start,
// callers' contexts that end at once, and the order in which a name's
// addresses are tried.
#include "http/resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/support/eventually.h"

namespace http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::eventually;
using Answer = platform::Result<std::shared_ptr<const Addresses>>;

// Stands in for the system's resolver. A name answers with 10.0.0.N, N the
// number of lookups made so far (so a fresh lookup shows in the answer); a
// name starting with "fail" fails; a held name blocks until released.
class FakeLookups {
 public:
  platform::Result<Addresses> operator()(const std::string& name) {
    std::unique_lock lock(mutex_);
    ++calls_[name];
    ++total_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_.contains(name); });
    if (name.starts_with("fail")) return platform::Error("Host not found (authoritative)");
    return Addresses{asio::ip::make_address("10.0.0." + std::to_string(total_))};
  }

  void hold(const std::string& name) {
    std::lock_guard lock(mutex_);
    held_.insert(name);
  }
  void release(const std::string& name) {
    std::lock_guard lock(mutex_);
    held_.erase(name);
    changed_.notify_all();
  }
  void releaseAll() {
    std::lock_guard lock(mutex_);
    held_.clear();
    changed_.notify_all();
  }
  int calls(const std::string& name) {
    std::lock_guard lock(mutex_);
    return calls_[name];
  }
  int total() {
    std::lock_guard lock(mutex_);
    return total_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, int> calls_;
  std::set<std::string> held_;
  int total_ = 0;
};

class ResolverTest : public ::testing::Test {
 protected:
  ResolverTest() : guard_(asio::make_work_guard(ioc_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~ResolverTest() override {
    // Lookups still held would keep the resolver's threads, which it joins.
    fake_->releaseAll();
    resolver_.reset();
    guard_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  // A resolver over the fake lookups and the test's clock; a few threads
  // unless the case says.
  Resolver& start(ResolverOptions options = {}) {
    if (options.threads == kLookupThreads) options.threads = 4;
    options.lookup = [fake = fake_](const std::string& name) { return (*fake)(name); };
    options.now = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock_.load())); };
    resolver_ = Resolver::start(options).value();
    return *resolver_;
  }
  void advance(std::chrono::milliseconds by) { clock_ += by.count(); }

  // Starts a resolve on a strand of the test's context.
  std::future<Answer> resolveLater(const std::string& host, std::chrono::milliseconds limit = {},
                                   asio::cancellation_slot slot = {}) {
    return asio::co_spawn(strand_, resolver_->resolve(host, limit),
                          asio::bind_cancellation_slot(slot, asio::use_future));
  }
  Answer resolve(const std::string& host, std::chrono::milliseconds limit = {}) {
    auto future = resolveLater(host, limit);
    if (future.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "resolving " << host << " did not end";
      std::abort();
    }
    return future.get();
  }
  static std::string text(const Answer& answer) {
    if (!answer) return "error: " + answer.error().message();
    std::string out;
    for (const auto& a : **answer) out += (out.empty() ? "" : " ") + a.to_string();
    return out;
  }
  static bool ready(std::future<Answer>& f) { return f.wait_for(0s) == std::future_status::ready; }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::strand<asio::io_context::executor_type> strand_{asio::make_strand(ioc_)};
  std::vector<std::thread> threads_;
  std::shared_ptr<FakeLookups> fake_ = std::make_shared<FakeLookups>();
  std::atomic<std::int64_t> clock_{1'000'000};
  std::shared_ptr<Resolver> resolver_;
};

TEST_F(ResolverTest, AnEntryIsUsedForItsLifetimeAndNeverAfter) {
  struct Case {
    const char* name;
    std::chrono::milliseconds lifetime;
    const char* first;   // the first lookup's answer
    const char* second;  // the next lookup's, once the first has run out
  };
  const Case cases[] = {
      {"www.answer.test", kAnswerLifetime, "10.0.0.1", "10.0.0.2"},
      {"fail.test", kFailureLifetime, "error: Host not found (authoritative)",
       "error: Host not found (authoritative)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ = std::make_shared<FakeLookups>();
    Resolver& resolver = start();
    EXPECT_EQ(text(resolve(c.name)), c.first);
    advance(c.lifetime - 1ms);
    EXPECT_EQ(text(resolve(c.name)), c.first);
    EXPECT_EQ(fake_->calls(c.name), 1) << "a second request within the time made a lookup";
    advance(1ms);
    EXPECT_EQ(text(resolve(c.name)), c.second);
    EXPECT_EQ(fake_->calls(c.name), 2) << "an entry past its time was used";
    EXPECT_EQ(resolver.counts().cached, 1u);
  }
}

TEST_F(ResolverTest, TheLeastRecentlyUsedNameGoesFirstAndTheBoundHolds) {
  ResolverOptions options;
  options.cachedNames = 2;
  Resolver& resolver = start(options);
  resolve("a.test");
  resolve("b.test");
  resolve("a.test");  // a is now the more recently used
  resolve("c.test");  // so b goes
  EXPECT_EQ(resolver.cachedNames(), 2u);
  resolve("a.test");
  resolve("c.test");
  EXPECT_EQ(fake_->calls("a.test"), 1);
  EXPECT_EQ(fake_->calls("c.test"), 1);
  resolve("b.test");
  EXPECT_EQ(fake_->calls("b.test"), 2);
  EXPECT_EQ(resolver.cachedNames(), 2u);
}

TEST_F(ResolverTest, RequestsForANameBeingLookedUpWaitForThatOneLookup) {
  Resolver& resolver = start();
  fake_->hold("slow.test");
  std::vector<std::future<Answer>> waiting;
  for (int i = 0; i < 100; ++i) waiting.push_back(resolveLater("slow.test"));
  ASSERT_TRUE(eventually([&] { return resolver.counts().joined == 99; })) << resolver.counts().joined;
  EXPECT_FALSE(ready(waiting.front()));
  fake_->release("slow.test");
  for (auto& f : waiting) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(text(f.get()), "10.0.0.1");
  }
  EXPECT_EQ(fake_->calls("slow.test"), 1);
  EXPECT_EQ(resolver.counts().lookups, 1u);
}

TEST_F(ResolverTest, ASlowNameHoldsUpOnlyItsOwnRequests) {
  start();
  for (const char* name : {"slow1.test", "slow2.test", "slow3.test"}) {
    fake_->hold(name);
  }
  auto slow1 = resolveLater("slow1.test");
  auto slow2 = resolveLater("slow2.test");
  auto slow3 = resolveLater("slow3.test");
  ASSERT_TRUE(eventually([&] { return fake_->total() == 3; }));
  EXPECT_EQ(text(resolve("fast.test")), "10.0.0.4");
  EXPECT_FALSE(ready(slow1));
  fake_->release("slow2.test");
  EXPECT_EQ(slow2.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(ready(slow1));
  EXPECT_FALSE(ready(slow3));
}

TEST_F(ResolverTest, NamesBeyondTheThreadsWaitTheirTurnAndBeyondTheQueueFailAtOnce) {
  ResolverOptions options;
  options.threads = 1;
  options.waitingNames = 1;
  Resolver& resolver = start(options);
  fake_->hold("a.test");
  auto a = resolveLater("a.test");
  ASSERT_TRUE(eventually([&] { return fake_->calls("a.test") == 1; }));
  auto b = resolveLater("b.test");  // the one thread is busy: b waits
  ASSERT_TRUE(eventually([&] { return resolver.counts().lookups == 2; }));
  EXPECT_EQ(text(resolve("c.test")), "error: too many names waiting to be looked up (1)");
  EXPECT_EQ(resolver.counts().refused, 1u);
  // A name already waiting takes no room of its own.
  auto b2 = resolveLater("b.test");
  EXPECT_FALSE(ready(b));
  EXPECT_EQ(fake_->calls("b.test"), 0);
  fake_->release("a.test");
  ASSERT_EQ(b.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(text(b.get()), "10.0.0.2");
  EXPECT_EQ(text(b2.get()), "10.0.0.2");
  EXPECT_EQ(text(resolve("c.test")), "10.0.0.3");
}

TEST_F(ResolverTest, AWaiterThatGivesUpStopsAtOnceAndTheLookupStillFillsTheCache) {
  struct Case {
    const char* how;
    std::chrono::milliseconds limit;
    bool cancel;
    std::string error;
  };
  const Case cases[] = {
      {"time limit", 50ms, false, "error: timed out after 50ms"},
      {"cancelled", 0ms, true, "error: " + asio::error::make_error_code(asio::error::operation_aborted).message()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    fake_ = std::make_shared<FakeLookups>();
    Resolver& resolver = start();
    fake_->hold("slow.test");
    asio::cancellation_signal signal;
    auto waiter = resolveLater("slow.test", c.limit, signal.slot());
    ASSERT_TRUE(eventually([&] { return fake_->calls("slow.test") == 1; }));
    if (c.cancel) {
      asio::post(strand_, [&signal] { signal.emit(asio::cancellation_type::terminal); });
    }
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready) << "the waiter stayed with a held lookup";
    EXPECT_EQ(text(waiter.get()), c.error);
    fake_->release("slow.test");
    ASSERT_TRUE(eventually([&] { return resolver.cachedNames() == 1; }));
    EXPECT_EQ(text(resolve("slow.test")), "10.0.0.1");
    EXPECT_EQ(fake_->calls("slow.test"), 1);
  }
}

TEST_F(ResolverTest, AddressesNeedNoLookupAndLetterCaseMakesNoOtherName) {
  Resolver& resolver = start();
  const std::pair<const char*, const char*> literals[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"2001:db8::7", "2001:db8::7"},
  };
  for (const auto& [host, address] : literals) EXPECT_EQ(text(resolve(host)), address) << host;
  EXPECT_EQ(fake_->total(), 0);
  resolve("Host.Example.TEST");
  resolve("host.example.test");
  EXPECT_EQ(fake_->total(), 1);
  EXPECT_EQ(resolver.counts().cached, 1u);
}

TEST_F(ResolverTest, AResolverWhoseThreadsCannotStartFailsToStart) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps its own stack size: a thread that cannot start cannot be provoked this way";
#else
  ResolverOptions options;
  options.threads = 3;
  options.threadStack = std::size_t{1} << 50;  // no address space has that much
  auto started = Resolver::start(options);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().message().starts_with("name lookups: cannot start a thread: "))
      << started.error().message();
#endif
}

// A caller's context may run out of work, and be destroyed, as soon as its
// answer has run; the lookup thread that handed the answer over must by then
// be done with that context (the sanitizer builds see a use after free).
TEST(ResolverContexts, ACallersContextMayEndAsSoonAsItsAnswerHasRun) {
  // A fresh fake for each 250 names: it answers 10.0.0.N, N up to 255.
  for (int set = 0; set < 4; ++set) {
    auto fake = std::make_shared<FakeLookups>();
    ResolverOptions options;
    options.threads = 2;
    options.lookup = [fake](const std::string& name) { return (*fake)(name); };
    auto resolver = Resolver::start(options).value();
    for (int round = 0; round < 250; ++round) {
      auto ioc = std::make_unique<asio::io_context>();
      auto future = asio::co_spawn(*ioc, resolver->resolve("name" + std::to_string(round) + ".test"), asio::use_future);
      ioc->run();
      ioc.reset();
      auto answer = future.get();
      ASSERT_TRUE(answer) << answer.error().message();
    }
  }
}

TEST(SystemResolver, AnswersFromTheHostsFile) {
  ResolverOptions options;
  options.threads = 1;
  auto resolver = Resolver::start(options).value();
  asio::io_context ioc;
  auto future = asio::co_spawn(ioc, resolver->resolve("localhost"), asio::use_future);
  ioc.run();
  auto answer = future.get();
  ASSERT_TRUE(answer) << answer.error().message();
  bool loopback = false;
  for (const auto& a : **answer) loopback = loopback || a.is_loopback();
  EXPECT_TRUE(loopback);
}

TEST(InterleaveFamilies, TheFirstAddressesFamilyLeadsThenTheFamiliesAlternate) {
  struct Case {
    std::vector<const char*> in;
    std::vector<const char*> out;
  };
  const Case cases[] = {
      {{}, {}},
      {{"10.0.0.1", "10.0.0.2"}, {"10.0.0.1", "10.0.0.2"}},
      {{"::1", "::2", "10.0.0.1", "10.0.0.2"}, {"::1", "10.0.0.1", "::2", "10.0.0.2"}},
      {{"10.0.0.1", "::1", "::2", "::3"}, {"10.0.0.1", "::1", "::2", "::3"}},
      {{"10.0.0.1", "10.0.0.2", "10.0.0.3", "::1"}, {"10.0.0.1", "::1", "10.0.0.2", "10.0.0.3"}},
  };
  for (const auto& c : cases) {
    Addresses in, want;
    for (const char* a : c.in) in.push_back(asio::ip::make_address(a));
    for (const char* a : c.out) want.push_back(asio::ip::make_address(a));
    EXPECT_EQ(interleaveFamilies(in), want) << ::testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace http

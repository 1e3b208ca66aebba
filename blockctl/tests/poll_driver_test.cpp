// Tests of the poll machinery with a scripted web service: list comparison,
// the change line and push on every change, and the drop of answers that a
// newer poll has overtaken.
#include "blockctl/poll_driver.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log.h"

namespace blockctl {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr auto kHangGuard = std::chrono::seconds(30);

TEST(SameUrisTest, ComparesEntriesByPositionAndCase) {
  struct Case {
    SiteList a, b;
    bool same;
  };
  const Case cases[] = {
      {{}, {}, true},
      {{"a", "b"}, {"a", "b"}, true},
      {{"a", "a"}, {"a", "a"}, true},
      {{"a", "b"}, {"b", "a"}, false},
      {{"a.com"}, {"A.com"}, false},
      {{"a"}, {"a", "a"}, false},
      {{}, {""}, false},
      {{"a", "b"}, {"a"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameUris(c.a, c.b), c.same) << ::testing::PrintToString(c.a) << " vs " << ::testing::PrintToString(c.b);
    EXPECT_EQ(sameUris(c.b, c.a), c.same);
  }
}

// What the scripted service does for one poll.
struct Script {
  std::optional<SiteList> answer;  // nullopt: the poll fails
  bool slow = false;               // held back until release()
  bool throws = false;             // the query throws instead of answering
};

// A PollDriver whose query follows a script per poll and whose pushes and log
// lines are recorded.
class DriverFixture : public ::testing::Test {
 protected:
  DriverFixture() { platform::setLogStream(&log_); }
  ~DriverFixture() override {
    reset();
    platform::setLogStream(nullptr);
  }

  // Ends the driver and forgets what it did.
  void reset() {
    release();
    driver_.reset();
    released_ = false;
    pushes_.clear();
    log_.str("");
  }

  void start(std::map<std::uint64_t, Script> script) {
    script_ = std::move(script);
    driver_ = std::make_unique<PollDriver>(
        [this](std::uint64_t order) { return answer(order); },
        [this](const SiteList& sites) {
          if (sites == SiteList{"boom"}) throw std::runtime_error("push failed");
          std::lock_guard lock(mutex_);
          pushes_.push_back(sites);
          pushed_.notify_all();
        });
  }

  // Runs one poll to its end.
  void pollAndWait() {
    driver_->startPoll();
    driver_->waitIdle();
  }

  void release() { released_ = true; }

  bool waitForPushes(std::size_t count) {
    std::unique_lock lock(mutex_);
    return pushed_.wait_for(lock, kHangGuard, [&] { return pushes_.size() >= count; });
  }

  std::vector<SiteList> pushes() {
    std::lock_guard lock(mutex_);
    return pushes_;
  }

  // Log lines without their time prefix. Read only while no poll runs.
  std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    std::istringstream in(log_.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(std::min<std::size_t>(20, line.size())));
    return lines;
  }

  std::unique_ptr<PollDriver> driver_;

 private:
  boost::asio::awaitable<std::optional<SiteList>> answer(std::uint64_t order) {
    Script step = script_.at(order);
    if (step.throws) throw std::runtime_error("service gone mad");
    if (step.slow) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      while (!released_) {
        timer.expires_after(std::chrono::milliseconds(2));
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
    }
    co_return step.answer;
  }

  std::ostringstream log_;
  std::map<std::uint64_t, Script> script_;
  std::atomic<bool> released_{false};
  std::mutex mutex_;
  std::condition_variable pushed_;
  std::vector<SiteList> pushes_;
};

TEST_F(DriverFixture, LogsAndPushesEveryChangeAndNothingElse) {
  struct Step {
    std::optional<SiteList> answer;
    std::string line;  // expected change line, empty for none
  };
  const std::vector<Step> steps = {
      {SiteList{}, ""},  // the remembered list starts empty
      {SiteList{"a", "b"}, "Uris are not the same: old [], new [a b]"},
      {SiteList{"a", "b"}, ""},
      {SiteList{"b", "a"}, "Uris are not the same: old [a b], new [b a]"},
      {SiteList{"B", "a"}, "Uris are not the same: old [b a], new [B a]"},
      {SiteList{"B", "a", "c"}, "Uris are not the same: old [B a], new [B a c]"},
      {std::nullopt, ""},  // a failed poll changes nothing
      {SiteList{"B", "a"}, "Uris are not the same: old [B a c], new [B a]"},
      {SiteList{"x", "x", ""}, "Uris are not the same: old [B a], new [x x ]"},
      {SiteList{"x", "x", ""}, ""},
  };
  std::map<std::uint64_t, Script> script;
  for (std::size_t i = 0; i < steps.size(); ++i) script[i + 1] = Script{steps[i].answer, false};
  start(script);

  std::vector<std::string> expectedLines;
  std::vector<SiteList> expectedPushes;
  for (const auto& step : steps) {
    pollAndWait();
    if (!step.line.empty()) {
      expectedLines.push_back(step.line);
      expectedPushes.push_back(*step.answer);
    }
    ASSERT_EQ(logLines(), expectedLines);
    ASSERT_EQ(pushes(), expectedPushes);
  }
  EXPECT_EQ(driver_->oldSites(), (SiteList{"x", "x", ""}));
}

// An exception out of a poll's query or its push is logged as one line and
// ends that poll alone.
TEST_F(DriverFixture, APollThatThrowsIsLoggedAndEndsAlone) {
  start({{1, Script{std::nullopt, false, true}},
         {2, Script{SiteList{"a"}}},
         {3, Script{SiteList{"boom"}}},
         {4, Script{SiteList{"b"}}}});
  pollAndWait();
  EXPECT_THAT(logLines(), ElementsAre("poll ended by an exception: service gone mad"));
  pollAndWait();
  pollAndWait();
  pollAndWait();
  EXPECT_THAT(pushes(), ElementsAre(SiteList{"a"}, SiteList{"b"}));
  EXPECT_THAT(logLines(), ElementsAre("poll ended by an exception: service gone mad",
                                      "Uris are not the same: old [], new [a]",
                                      "Uris are not the same: old [a], new [boom]",
                                      "poll ended by an exception: push failed",
                                      "Uris are not the same: old [boom], new [b]"));
}

// A slow first poll answers after a fast second one: its answer is older than
// what the second one saw and must not replace it.
TEST_F(DriverFixture, AnswerOvertakenByANewerPollIsDropped) {
  struct Case {
    const char* name;
    std::optional<SiteList> second;     // the fast poll's answer
    std::vector<SiteList> pushes;       // all pushes once both have ended
    SiteList remembered;
  };
  const Case cases[] = {
      {"newer list wins", SiteList{"new"}, {{"new"}}, {"new"}},
      {"newer answer confirms the list", SiteList{}, {}, {}},
      {"newer poll failed", std::nullopt, {{"old"}}, {"old"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start({{1, Script{SiteList{"old"}, true}}, {2, Script{c.second, false}}});
    driver_->startPoll();
    driver_->startPoll();
    driver_->waitForRunningAtMost(1);  // the fast one has been applied
    release();
    driver_->waitIdle();
    EXPECT_EQ(pushes(), c.pushes);
    EXPECT_EQ(driver_->oldSites(), c.remembered);
    reset();
  }
}

}  // namespace
}  // namespace blockctl

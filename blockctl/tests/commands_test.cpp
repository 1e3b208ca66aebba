// Unit tests of the controller's list parser, error reporter, and the end of
// a run whose control call gets no reply in time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "blockctl/commands.h"
#include "platform/io_threads.h"
#include "platform/log.h"
#include "tests/support/fake_control_server.h"

namespace blockctl {
namespace {

using Sites = std::vector<std::string>;

TEST(ParseString, CutsAtEveryCommaAndKeepsPiecesUntrimmed) {
  struct Case {
    std::string in;
    Sites want;
  } cases[] = {
      {"", {}},
      {"abc", {"abc"}},
      {"a.com,b.com", {"a.com", "b.com"}},
      {"a,,b", {"a", "", "b"}},
      {"a.com,", {"a.com", ""}},
      {",a.com", {"", "a.com"}},
      {",", {"", ""}},
      {"a, b ", {"a", " b "}},
      {"*", {"*"}},
      {"--", {"--"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseString(c.in), c.want) << '"' << c.in << '"';
}

class HandleErr : public ::testing::Test {
 protected:
  HandleErr() { platform::setLogStream(&log_); }
  ~HandleErr() override { platform::setLogStream(nullptr); }
  std::ostringstream log_;
};

TEST_F(HandleErr, LogsTagAndMessageOnlyWhenSet) {
  handleErr("Request", platform::Error());
  EXPECT_EQ(log_.str(), "");

  handleErr("ParsingDuration", platform::Error("time: invalid duration \"x\""));
  EXPECT_TRUE(std::regex_match(log_.str(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"
                                                      R"(ParsingDuration Error: time: invalid duration "x"\n)")))
      << log_.str();
}

// The program gives its calls 60 s; here the deadline is passed in short.
// The call fails the way every failed call does: the "proxy error:" line and
// status 1, so that the host application never hangs with the controller.
void blockSitesOnAProxyThatNeverReplies() {
  testsupport::FakeControlServer proxy(
      [](const testsupport::ControlCall&) { return testsupport::ControlAnswer::noReply(); }, 0);
  platform::IoThreads io(1);
  auto client = control::Client::dial(io.first().get_executor(), "127.0.0.1:" + std::to_string(proxy.port()),
                                      {.callTimeout = std::chrono::milliseconds(200)});
  if (!client) std::exit(3);
  blockSites(**client, {"a.com"});
  std::exit(0);
}

TEST(CallDeadline, AProxyThatNeverRepliesEndsTheRunWithAProxyError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Only what GoogleTest's regular expressions take on every OS (Windows
  // builds have no bracket expressions).
  EXPECT_EXIT(blockSitesOnAProxyThatNeverReplies(), ::testing::ExitedWithCode(1),
      "..:..:.. proxy error:call VarnelProxy.BlockSites timed out: no reply within 200ms");
}

}  // namespace
}  // namespace blockctl

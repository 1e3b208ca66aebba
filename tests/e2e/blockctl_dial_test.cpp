// blockctl while no control service listens on 127.0.0.1:9090: one log line
// per failed attempt, two seconds apart, ten attempts, then a quiet end with
// status 0 and without reading the command line.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>

#include "tests/support/fake_control_server.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

const std::regex kDialLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Make sure proxy is running\.\.\.dialing:\S.*)");

std::size_t countDialLines(const std::string& err, std::string& others) {
  std::size_t n = 0;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(start, end - start);
    if (std::regex_match(line, kDialLine)) {
      ++n;
    } else {
      others += line + "\n";
    }
    start = end + 1;
  }
  return n;
}

// A proxy that comes up while blockctl is retrying is found on a later
// attempt, and the run goes on as usual.
TEST(BlockctlDial, RetriesUntilTheServiceIsUp) {
  testsupport::Process p(VP_BLOCKCTL_BIN, {"-blacklist", "late.test"});
  ASSERT_TRUE(p.waitForErr("Make sure proxy is running...dialing:", 30s)) << p.err();
  testsupport::FakeControlServer server;
  ASSERT_EQ(server.listenError(), "");
  std::optional<int> status = p.wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << p.err();
  EXPECT_EQ(p.out(), "Calling method: VarnelProxy.BlockSites with sites: [late.test]\nSuccess\n");
  std::string others;
  EXPECT_GE(countDialLines(p.err(), others), 1u);
  EXPECT_EQ(others, "");
  ASSERT_EQ(server.calls().size(), 1u);
}

// The full run of ten attempts (about 20 s). The usage request and the bad
// flag are never looked at, since no connection was made.
TEST(BlockctlDial, TenAttemptsThenStatus0WithoutReadingFlags) {
  auto r = testsupport::run(VP_BLOCKCTL_BIN, {"-h", "-no-such-flag", "-blacklist", "a"}, {}, 120s);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  std::string others;
  EXPECT_EQ(countDialLines(r.err, others), 10u) << r.err;
  EXPECT_EQ(others, "");
}

}  // namespace

// Text through both programs' command lines and consoles: flag values
// outside ASCII arrive intact (on Windows the command line is read as wide
// characters, not in the ANSI code page), and every console line ends in a
// bare "\n" (no "\r\n" from a console in text mode).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/engine_client.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::RawClient;

template <class F>
bool eventually(F f, std::chrono::milliseconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(ProgramText, FlagValuesOutsideAsciiReachTheBlockPageAndConsoleLinesEndInNewline) {
  // Characters from three scripts, so that no single-byte code page holds
  // them all.
  const std::string device = "日本語-é";
  const std::string user = "Ωμέγα 42";
  const auto port = testsupport::freePort();
  testsupport::Process proxy(VP_PROXY_BIN, {"-port", std::to_string(port), "-device-id", device});
  ASSERT_TRUE(eventually([&] { return RawClient(port).connected(); })) << proxy.err();
  ASSERT_TRUE(eventually([&] { return RawClient(9090).connected(); })) << proxy.err();

  auto control = testsupport::run(VP_BLOCKCTL_BIN, {"-blacklist", "blocked.test", "-user-id", user}, {}, 60s);
  EXPECT_EQ(control.status, 0) << control.err;
  EXPECT_EQ(control.out,
            "Calling method: VarnelProxy.BlockSites with sites: [blocked.test]\nSuccess\n"
            "Calling method: VarnelProxy.UpdateProperties with properties: map[userID:" + user + "]\nSuccess\n");

  std::string page;
  ASSERT_TRUE(eventually([&] {
    RawClient c(port);
    if (!c.send(testsupport::proxyGet("http://blocked.test/"))) return false;
    auto response = c.readResponse();
    if (!response || response->result_int() != 403) return false;
    page = response->body();
    return true;
  })) << proxy.err();
  EXPECT_NE(page.find("var deviceID = \"" + device + "\";"), std::string::npos);
  EXPECT_NE(page.find("var userID = \"" + user + "\";"), std::string::npos);

  ASSERT_TRUE(proxy.waitForErr("new connection established\n")) << proxy.err();
  EXPECT_EQ(proxy.err().find('\r'), std::string::npos) << proxy.err();
  EXPECT_EQ(control.err.find('\r'), std::string::npos) << control.err;
}

}  // namespace

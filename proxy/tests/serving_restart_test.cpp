// The serving loop with real sockets: restarts close idle keep-alive
// connections and open tunnels, the next connection is decided on the new
// list, repeated restarts keep the port served, the history does not grow,
// a taken port is retried, and the client connection limit follows the
// open-file limit.
#include "proxy/serving.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "platform/os.h"
#include "proxy/blockpage/blockpage.h"
#include "proxy/blockrules.h"
#include "proxy/settings.h"
#include "tests/support/echo_server.h"
#include "tests/support/engine_client.h"
#include "tests/support/engine_log.h"
#include "tests/support/eventually.h"
#include "tests/support/http_requests.h"

namespace proxy {
namespace {

using testsupport::CapturedLines;
using testsupport::connectRequest;
using testsupport::eventually;
using testsupport::RawClient;
using namespace std::chrono_literals;

std::string nonProxyGet() { return "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"; }

class ServingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    initExceptions();
    ASSERT_FALSE(blockpage::initBlockpage());
    blockpage::regenerateBlockpage();
  }

  // Starts the loop on a port of the system's choice, then pins the port so
  // that every restart listens on the same one.
  ServingTest() {
    setProxyPort("0");
    vp_ = makeVarnelProxy(NewVarnelHttpProxy());
    loop_ = std::jthread([this](std::stop_token stop) { serveLoop(*vp_, stop); });
    EXPECT_TRUE(eventually([&] { return vp_->currentListener() != nullptr; }));
    port_ = vp_->currentListener()->Addr().port();
    setProxyPort(std::to_string(port_));
  }

  ~ServingTest() override {
    loop_.request_stop();
    loop_.join();
    updateBlockSites({});
  }

  // Waits until the loop serves a listener other than `old`.
  std::shared_ptr<historyListener> nextListener(const std::shared_ptr<historyListener>& old) {
    std::shared_ptr<historyListener> now;
    EXPECT_TRUE(eventually([&] {
      now = vp_->currentListener();
      return now && now != old;
    }));
    return now;
  }

  std::shared_ptr<VarnelProxy> vp_;
  std::jthread loop_;
  std::uint16_t port_ = 0;
};

TEST_F(ServingTest, ARestartClosesIdleAndTunnelConnectionsAndTheNextOnesAreDecidedOnTheNewList) {
  CapturedLines log(CapturedLines::Sink::Log);
  testsupport::EchoServer echo;
  std::string target = "127.0.0.1:" + std::to_string(echo.port());

  RawClient idle(port_);
  ASSERT_TRUE(idle.send(nonProxyGet()));
  auto first = idle.readResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->result_int(), 500u);

  RawClient tunnel(port_);
  ASSERT_TRUE(tunnel.send(connectRequest(target) + "ping"));
  EXPECT_EQ(tunnel.read(23), "HTTP/1.0 200 OK\r\n\r\nping");

  auto before = vp_->currentListener();
  ASSERT_TRUE(updateBlockSites({target, "blocked.test"}));
  closeServer(*vp_);

  // closeServer returns after the closes: both clients see the end at once.
  EXPECT_EQ(idle.readToEnd(), "");
  EXPECT_EQ(tunnel.readToEnd(), "");
  EXPECT_TRUE(log.waitFor("[002] WARN: Error copying to client: "));
  EXPECT_EQ(log.count("WARN: Error copying to client: "), 1u);
  EXPECT_TRUE(eventually([&] { return echo.open() == 0; }));

  nextListener(before);
  {
    // A fresh engine: its first request is number 1 again.
    testsupport::EchoServer other;
    RawClient allowed(port_);
    ASSERT_TRUE(allowed.send(connectRequest("127.0.0.1:" + std::to_string(other.port())) + "pong"));
    EXPECT_EQ(allowed.read(23), "HTTP/1.0 200 OK\r\n\r\npong");

    RawClient refused(port_);
    ASSERT_TRUE(refused.send(connectRequest(target)));
    EXPECT_EQ(refused.readToEnd(), "");

    RawClient plain(port_);
    ASSERT_TRUE(plain.send(testsupport::proxyGet("http://www.blocked.test/page")));
    auto blocked = plain.readResponse();
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->result_int(), 403u);
    EXPECT_EQ((*blocked)[boost::beast::http::field::content_type], "text/html");
    EXPECT_EQ(blocked->body(), *blockpage::currentBlockpage());

    closeServer(*vp_);
    EXPECT_EQ(allowed.readToEnd(), "");
    EXPECT_TRUE(log.waitFor("[001] WARN: Error copying to client: "));
  }
}

TEST_F(ServingTest, RestartsInQuickSuccessionKeepThePortServed) {
  for (int round = 0; round < 5; ++round) {
    // Two restarts at once from two control threads, then one more.
    std::thread a([&] { closeServer(*vp_); });
    std::thread b([&] { closeServer(*vp_); });
    a.join();
    b.join();
    closeServer(*vp_);
  }
  bool served = eventually([&] {
    RawClient client(port_);
    if (!client.connected() || !client.send(nonProxyGet())) return false;
    auto res = client.readResponse(false, 2s);
    return res && res->result_int() == 500u;
  });
  EXPECT_TRUE(served);
}

TEST_F(ServingTest, EndedConnectionsLeaveTheHistory) {
  auto listener = vp_->currentListener();
  RawClient kept(port_);
  ASSERT_TRUE(kept.send(nonProxyGet()));
  ASSERT_TRUE(kept.readResponse());
  for (int i = 0; i < 300; ++i) {
    RawClient client(port_);
    ASSERT_TRUE(client.send(nonProxyGet()));
    ASSERT_TRUE(client.readResponse());
  }
  // Only the connection still open stays recorded.
  EXPECT_TRUE(eventually([&] { return listener->historySize() == 1; })) << listener->historySize();
  closeServer(*vp_);
  EXPECT_EQ(kept.readToEnd(), "");
}

#ifdef __linux__
// The kernel's ids of this process's threads (never given again soon).
std::set<std::string> threadIds() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(entry.path().filename().string());
  }
  return ids;
}
#endif

TEST_F(ServingTest, ABurstOfConnectionsThatWindsDownRenewsTheIoThreads) {
#ifndef __linux__
  GTEST_SKIP() << "thread ids are read from /proc";
#else
  if (!platform::allocatorCachesPerThread()) GTEST_SKIP() << "threads are renewed only for an allocator that caches per thread";
  // New threads after a burst are what give back the memory the old ones'
  // allocator caches held; the serving loop's listener must pass the end of
  // a burst on to the threads.
  const std::set<std::string> before = threadIds();
  {
    std::vector<std::unique_ptr<RawClient>> burst;
    for (int i = 0; i < 80; ++i) {
      burst.push_back(std::make_unique<RawClient>(port_));
      ASSERT_TRUE(burst.back()->send(nonProxyGet()));
      ASSERT_TRUE(burst.back()->readResponse());
    }
  }
  EXPECT_TRUE(eventually([&] {
    for (const auto& id : threadIds()) {
      if (!before.contains(id)) return true;
    }
    return false;
  })) << "no new thread after the burst";
  // And the renewed threads serve.
  RawClient after(port_);
  ASSERT_TRUE(after.send(nonProxyGet()));
  EXPECT_TRUE(after.readResponse());
#endif
}

TEST(ServingLimits, ClientConnectionsTakeHalfTheOpenFileLimitLessTheControlReserve) {
  std::pair<std::uint64_t, std::size_t> cases[] = {
      {0, 10000}, {1024, 448}, {1048576, 524224}, {256, 64}, {129, 1}, {100, 1}};
  for (auto [limit, max] : cases) EXPECT_EQ(maxClientConnections(limit), max) << limit;
}

TEST(ServingNoLoop, ARestartBeforeTheFirstListenerDoesNothing) {
  auto vp = makeVarnelProxy(NewVarnelHttpProxy());
  closeServer(*vp);
  vp->CloseClientConnections();
  EXPECT_EQ(vp->currentListener(), nullptr);
}

TEST(ServingPortTaken, TheLoopReportsAndRetriesUntilThePortIsFree) {
  CapturedLines printed(CapturedLines::Sink::Print);
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor blocker(ioc, {boost::asio::ip::make_address("0.0.0.0"), 0});
  auto port = blocker.local_endpoint().port();
  setProxyPort(std::to_string(port));

  auto vp = makeVarnelProxy(NewVarnelHttpProxy());
  std::jthread loop([&](std::stop_token stop) { serveLoop(*vp, stop); });
  std::string line = "Listener error: listen tcp :" + std::to_string(port) + ": bind: ";
  EXPECT_TRUE(printed.waitFor(line, 10s, 2));
  EXPECT_EQ(vp->currentListener(), nullptr);

  blocker.close();
  EXPECT_TRUE(eventually([&] { return vp->currentListener() != nullptr; }));
  RawClient client(port);
  ASSERT_TRUE(client.send(nonProxyGet()));
  auto res = client.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 500u);
}

}  // namespace
}  // namespace proxy

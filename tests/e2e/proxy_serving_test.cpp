// The real `proxy` program on its port: a taken port is reported on standard
// output and retried until it is free; tunnels without a port go to port 80;
// plain requests reach a local upstream by name, or an upstream proxy named
// in the environment.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tests/support/echo_server.h"
#include "tests/support/engine_client.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_proxy.h"
#include "tests/support/process.h"
#include "tests/support/threads.h"
#include "tests/support/upstream_server.h"

namespace {

using testsupport::eventually;
using testsupport::RawClient;
using namespace std::chrono_literals;

// Waits until the proxy answers a request on `port`; a hang guard only.
bool serving(std::uint16_t port, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    RawClient client(port);
    if (client.connected() && client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) {
      auto res = client.readResponse(false, 2s);
      if (res && res->result_int() == 500u) return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(ProxyServing, ATakenPortIsReportedAndRetriedUntilItIsFree) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor blocker(ioc, {boost::asio::ip::make_address("0.0.0.0"), 0});
  // Not inherited by the child, or the child would hold the port itself.
  ::fcntl(blocker.native_handle(), F_SETFD, FD_CLOEXEC);
  auto port = blocker.local_endpoint().port();
  testsupport::Process proxy(VP_PROXY_BIN, {"-port", std::to_string(port)});
  const std::string start = "Listener error: listen tcp :" + std::to_string(port) + ": bind: ";
  std::string line = start + "Address already in use\n";
  if (testsupport::programsUnderWine()) {
    // After "bind: " comes the OS's own text: Windows' (as Wine words it).
    ASSERT_TRUE(proxy.waitForOut("\n")) << proxy.out();
    const std::string out = proxy.out();
    ASSERT_EQ(out.rfind(start, 0), 0u) << out;
    line = out.substr(0, out.find('\n') + 1);
    EXPECT_GT(line.size(), start.size() + 1) << out;
  }
  ASSERT_TRUE(proxy.waitForOut(line));
  // It tries again rather than giving up or serving nothing.
  ASSERT_TRUE(proxy.waitForOut(line + line));
  EXPECT_TRUE(proxy.running());
  EXPECT_EQ(proxy.out().find(line), 0u);  // printed without a timestamp

  blocker.close();
  EXPECT_TRUE(serving(port)) << proxy.out() << proxy.err();
}

class ProxyRunning : public ::testing::Test {
 protected:
  void start(std::map<std::string, std::optional<std::string>> env = {}) {
    port_ = testsupport::freePort();
    proxy_ = std::make_unique<testsupport::Process>(VP_PROXY_BIN, std::vector<std::string>{"-port=" + std::to_string(port_)},
                                                    std::move(env));
    ASSERT_TRUE(serving(port_));
  }
  std::uint16_t port_ = 0;
  std::unique_ptr<testsupport::Process> proxy_;
};

TEST_F(ProxyRunning, ATunnelTargetWithoutAPortIsDialledAtPort80) {
  testsupport::EchoServer echo(80);
  start();
  RawClient client(port_);
  ASSERT_TRUE(client.send("CONNECT allowed.test HTTP/1.1\r\nHost: allowed.test\r\n\r\nhello"));
  EXPECT_EQ(client.read(24), "HTTP/1.0 200 OK\r\n\r\nhello");
  EXPECT_EQ(echo.accepted(), 1u);
}

TEST_F(ProxyRunning, PlainRequestsReachAnUpstreamByName) {
  testsupport::UpstreamServer upstream([](const testsupport::RecordedRequest& req) {
    testsupport::Reply r;
    r.body = "hello from " + std::string(req.headers["Host"]);
    return r;
  });
  start();
  RawClient client(port_);
  std::string origin = upstream.origin("upstream.test");
  ASSERT_TRUE(client.send(testsupport::proxyGet(origin + "/")));
  auto res = client.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);
  EXPECT_EQ(res->body(), "hello from upstream.test:" + std::to_string(upstream.port()));
}

TEST_F(ProxyRunning, AnUpstreamProxyFromTheEnvironmentCarriesPlainRequestsAndTunnels) {
  testsupport::FakeProxy upstreamProxy;
  testsupport::EchoServer echo;
  start({{"HTTP_PROXY", upstreamProxy.url()}, {"HTTPS_PROXY", std::nullopt}, {"https_proxy", upstreamProxy.url()},
         {"http_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}, {"no_proxy", std::nullopt}});
  RawClient plain(port_);
  ASSERT_TRUE(plain.send(testsupport::proxyGet("http://other.test/page")));
  ASSERT_TRUE(plain.readResponse());
  auto forwarded = upstreamProxy.forwarded();
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].target, "http://other.test/page");

  RawClient tunnel(port_);
  std::string target = "a.test:" + std::to_string(echo.port());
  ASSERT_TRUE(tunnel.send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\nvia"));
  EXPECT_EQ(tunnel.read(22), "HTTP/1.0 200 OK\r\n\r\nvia");
  EXPECT_EQ(upstreamProxy.connectTargets(), std::vector<std::string>{target});
}

TEST_F(ProxyRunning, RequestsAndTunnelsOnEveryIoThreadStartNoThread) {
  testsupport::UpstreamServer upstream([](const testsupport::RecordedRequest&) {
    testsupport::Reply r;
    r.body = "hello";
    return r;
  });
  testsupport::EchoServer echo;
  port_ = testsupport::freePort();
  proxy_ = std::make_unique<testsupport::Process>(VP_PROXY_BIN, std::vector<std::string>{"-port=" + std::to_string(port_)});
  // The control service's line comes once every thread has started, and
  // before the proxy takes its first connection.
  ASSERT_TRUE(proxy_->waitForErr("method CloseClientConnections has wrong number of ins: 1\n", 30s)) << proxy_->err();
  const int atStart = testsupport::threadsOfProcess(proxy_->pid());
  ASSERT_GT(atStart, 0);
  ASSERT_TRUE(serving(port_));

  // Connections go to the proxy's I/O threads in turn, one per core: each
  // thread gets a plain request (a name to look up, a time-out to keep) and
  // a tunnel whose client reads only once the proxy has had to wait for room
  // to write.
  const unsigned perKind = std::max(1u, std::thread::hardware_concurrency()) + 1;
  for (unsigned i = 0; i < perKind; ++i) {
    RawClient client(port_);
    ASSERT_TRUE(client.send(testsupport::proxyGet(upstream.origin("allowed.test") + "/")));
    auto res = client.readResponse();
    ASSERT_TRUE(res && res->result_int() == 200u) << i;
  }
  const std::string target = "127.0.0.1:" + std::to_string(echo.port());
  constexpr std::size_t bulk = 4 * 1024 * 1024;
  const std::string bytes(bulk, 'x');
  for (unsigned i = 0; i < perKind; ++i) {
    RawClient client(port_);
    ASSERT_TRUE(client.send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
    ASSERT_EQ(client.read(19), "HTTP/1.0 200 OK\r\n\r\n") << i;
    std::thread writer([&] { client.send(bytes); });
    std::this_thread::sleep_for(100ms);
    const std::string back = client.read(bulk, 60s);
    writer.join();
    ASSERT_EQ(back.size(), bulk) << i;
  }

  // A renewal of the I/O threads replaces them for a moment; then the count
  // is what it was.
  int now = 0;
  EXPECT_TRUE(eventually([&] { return (now = testsupport::threadsOfProcess(proxy_->pid())) == atStart; }))
      << now << " threads, " << atStart << " at start";
  EXPECT_TRUE(proxy_->running());
}

}  // namespace

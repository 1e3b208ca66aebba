// The control service of a real proxy driven by blockctl and by control
// clients over 127.0.0.1:9090: block lists block their hosts through the
// proxy port, a changed list and every reset close open keep-alive
// connections and tunnels, an unchanged list closes nothing, properties
// appear in the next block page, concurrent callers are all served, a flood
// of unread pipelined calls keeps the proxy's threads bounded, running out of
// descriptors does not end it, and a taken control port ends the proxy with
// status 1.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "control/bytes/transport.h"
#include "control/calls/client.h"
#include "control/calls/headers.h"
#include "control/codec/decoder.h"
#include "control/codec/encoder.h"
#include "platform/io_threads.h"
#include "tests/support/echo_server.h"
#include "tests/support/engine_client.h"
#include "tests/support/eventually.h"
#include "tests/support/http_requests.h"
#include "tests/support/process.h"
#include "tests/support/threads.h"
#include "tests/support/upstream_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::connectRequest;
using testsupport::eventually;
using testsupport::RawClient;
using Sites = std::vector<std::string>;
using Properties = std::map<std::string, std::string>;

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

testsupport::RunResult blockctl(std::vector<std::string> args) {
  return testsupport::run(VP_BLOCKCTL_BIN, std::move(args), {}, 60s);
}

// A proxy process on a free port, with its control service up.
class ProxyTest : public ::testing::Test {
 protected:
  ProxyTest() : port_(testsupport::freePort()) {}

  void startProxy(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-port", std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    proxy_ = std::make_unique<testsupport::Process>(VP_PROXY_BIN, args);
    ASSERT_TRUE(eventually([&] { return RawClient(port_).connected(); })) << proxy_->err();
    ASSERT_TRUE(eventually([&] { return RawClient(9090).connected(); })) << proxy_->err();
    // The probe's own line, so that later counts start from a settled log.
    ASSERT_TRUE(proxy_->waitForErr("new connection established\n", 30s)) << proxy_->err();
  }

  // A connection to the proxy port; right after a restart the next listener
  // may not be open yet, so this retries.
  std::unique_ptr<RawClient> connectProxy() {
    std::unique_ptr<RawClient> c;
    EXPECT_TRUE(eventually([&] {
      c = std::make_unique<RawClient>(port_);
      return c->connected();
    }));
    return c;
  }

  // The status of a plain GET through the proxy (0 when none arrives), and
  // its body.
  std::pair<unsigned, std::string> get(const std::string& url) {
    auto c = connectProxy();
    c->send(testsupport::proxyGet(url));
    auto response = c->readResponse();
    if (!response) return {0, {}};
    return {response->result_int(), response->body()};
  }

  // An open keep-alive connection that has carried one allowed request.
  std::unique_ptr<RawClient> keepAlive() {
    auto c = connectProxy();
    c->send(testsupport::proxyGet(upstream_.origin("allowed.test") + "/"));
    auto response = c->readResponse();
    EXPECT_TRUE(response && response->result_int() == 200);
    return c;
  }

  // An open tunnel to the echo server, checked with one round trip. Empty
  // when the proxy refused it.
  std::unique_ptr<RawClient> tunnel(const std::string& host) {
    auto c = connectProxy();
    c->send(connectRequest(host + ":443"));
    const std::string ok = "HTTP/1.0 200 OK\r\n\r\n";
    std::string head = c->read(ok.size());
    if (head.empty()) return nullptr;
    EXPECT_EQ(head, ok);
    c->send("ping");
    EXPECT_EQ(c->read(4), "ping");
    return c;
  }

  static bool stillServes(RawClient& keepAlive, const std::string& url) {
    if (!keepAlive.send(testsupport::proxyGet(url))) return false;
    auto response = keepAlive.readResponse();
    return response && response->result_int() == 200;
  }
  static bool stillEchoes(RawClient& tunnel) { return tunnel.send("again") && tunnel.read(5) == "again"; }
  // Closed by the proxy: the read ends instead of timing out.
  static bool closedByPeer(RawClient& c) { return c.readToEnd(30s).has_value(); }

  void expectSuccess(const testsupport::RunResult& r, const std::string& method, const std::string& what) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Calling method: " + method + " with " + what + "\nSuccess\n");
  }

  std::uint16_t port_;
  testsupport::UpstreamServer upstream_{[](const testsupport::RecordedRequest&) {
    testsupport::Reply reply;
    reply.body = "hello";
    return reply;
  }};
  // Tunnels to port 443 of any test host end here.
  testsupport::EchoServer echo_{443};
  std::unique_ptr<testsupport::Process> proxy_;
  // Where the tests' own control clients run.
  platform::IoThreads clientIo_{1};
};

TEST_F(ProxyTest, BlockListBlocksItsHostsAndRestartsOnlyWhenItChanges) {
  startProxy();
  EXPECT_TRUE(eventually([&] { return proxy_->err().find("method CloseClientConnections has wrong number of ins: 1\n") !=
                                      std::string::npos; }));
  const std::string allowedUrl = upstream_.origin("allowed.test") + "/";

  auto before = keepAlive();
  auto beforeTunnel = tunnel("allowed.test");
  ASSERT_TRUE(beforeTunnel);
  EXPECT_NE(get("http://blocked.test/").first, 403u);

  auto r = blockctl({"-blacklist", "blocked.test"});
  expectSuccess(r, "VarnelProxy.BlockSites", "sites: [blocked.test]");
  // The reply came after the restart: what was open is closed.
  EXPECT_TRUE(closedByPeer(*before));
  EXPECT_TRUE(closedByPeer(*beforeTunnel));

  for (const char* url : {"http://blocked.test/", "http://www.blocked.test/index.html"}) {
    auto [status, body] = get(url);
    EXPECT_EQ(status, 403u) << url;
    EXPECT_NE(body.find("You are free from"), std::string::npos) << url;
  }
  EXPECT_EQ(get(allowedUrl).first, 200u);
  EXPECT_FALSE(tunnel("blocked.test"));
  EXPECT_FALSE(tunnel("sub.www.blocked.test"));

  // The same list again: reply true, and nothing is closed.
  auto open = keepAlive();
  auto openTunnel = tunnel("allowed.test");
  ASSERT_TRUE(openTunnel);
  r = blockctl({"-blacklist", "blocked.test"});
  expectSuccess(r, "VarnelProxy.BlockSites", "sites: [blocked.test]");
  EXPECT_TRUE(stillServes(*open, allowedUrl));
  EXPECT_TRUE(stillEchoes(*openTunnel));

  // The same entries in another order count as a change.
  r = blockctl({"-blacklist", "blocked.test,other.test"});
  expectSuccess(r, "VarnelProxy.BlockSites", "sites: [blocked.test other.test]");
  open = keepAlive();
  r = blockctl({"-blacklist", "other.test,blocked.test"});
  expectSuccess(r, "VarnelProxy.BlockSites", "sites: [other.test blocked.test]");
  EXPECT_TRUE(closedByPeer(*open));
  EXPECT_TRUE(closedByPeer(*openTunnel));
  EXPECT_EQ(get("http://other.test/").first, 403u);

  // An empty entry blocks everything but the exceptions.
  r = blockctl({"-blacklist", "other.test,"});
  expectSuccess(r, "VarnelProxy.BlockSites", "sites: [other.test ]");
  EXPECT_EQ(get(allowedUrl).first, 403u);
  EXPECT_FALSE(tunnel("allowed.test"));
}

TEST_F(ProxyTest, ResetClearsTheListAndAlwaysRestarts) {
  startProxy();
  auto r = blockctl({"-blacklist", "blocked.test"});
  expectSuccess(r, "VarnelProxy.BlockSites", "sites: [blocked.test]");
  EXPECT_EQ(get("http://blocked.test/").first, 403u);
  EXPECT_FALSE(tunnel("blocked.test"));

  auto open = keepAlive();
  r = blockctl({"-reset"});
  expectSuccess(r, "VarnelProxy.ResetProxy", "sites: []");
  EXPECT_TRUE(closedByPeer(*open));
  EXPECT_EQ(proxy_->out(), "Resetting Proxy\n");
  EXPECT_NE(get("http://blocked.test/").first, 403u);
  EXPECT_TRUE(tunnel("blocked.test"));

  // The empty list is already current: a restart all the same.
  open = keepAlive();
  auto openTunnel = tunnel("allowed.test");
  ASSERT_TRUE(openTunnel);
  r = blockctl({"-reset"});
  expectSuccess(r, "VarnelProxy.ResetProxy", "sites: []");
  EXPECT_TRUE(closedByPeer(*open));
  EXPECT_TRUE(closedByPeer(*openTunnel));
  EXPECT_EQ(proxy_->out(), "Resetting Proxy\nResetting Proxy\n");
}

TEST_F(ProxyTest, PropertiesAppearInTheNextBlockPage) {
  startProxy({"-user-id", "start", "-device-id", "dev0"});
  auto r = blockctl({"-blacklist", "blocked.test", "-user-id", "42"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Calling method: VarnelProxy.BlockSites with sites: [blocked.test]\nSuccess\n"
            "Calling method: VarnelProxy.UpdateProperties with properties: map[userID:42]\nSuccess\n");
  auto [status, page] = get("http://blocked.test/");
  EXPECT_EQ(status, 403u);
  EXPECT_NE(page.find("var userID = \"42\";"), std::string::npos);
  EXPECT_NE(page.find("var deviceID = \"dev0\";"), std::string::npos);

  r = blockctl({"-account-type", "pro"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto [status2, pro] = get("http://blocked.test/");
  EXPECT_EQ(status2, 403u);
  EXPECT_NE(pro.find("var accountType = \"pro\";"), std::string::npos);

  // A key outside the four, and an empty map: the page is rendered again
  // and stays the same.
  auto clientDialled = control::Client::dial(clientIo_.first().get_executor(), "127.0.0.1:9090");
  ASSERT_TRUE(clientDialled) << clientDialled.error().message();
  auto client = *clientDialled;
  bool reply = false;
  ASSERT_FALSE(client->call("VarnelProxy.UpdateProperties", Properties{{"favourite", "x"}}, reply));
  EXPECT_TRUE(reply);
  EXPECT_EQ(get("http://blocked.test/").second, pro);
  reply = false;
  ASSERT_FALSE(client->call("VarnelProxy.UpdateProperties", Properties{}, reply));
  EXPECT_TRUE(reply);
  EXPECT_EQ(get("http://blocked.test/").second, pro);
}

// Two controllers connected at once are both served, and calls running at
// the same time on them leave the block list and the page whole: each
// caller's last change is in the final page.
TEST_F(ProxyTest, ConcurrentControllersAreAllServed) {
  startProxy();
  const std::size_t connectionsBefore = count(proxy_->err(), "new connection established\n");
  auto aDialled = control::Client::dial(clientIo_.first().get_executor(), "127.0.0.1:9090");
  ASSERT_TRUE(aDialled) << aDialled.error().message();
  auto a = *aDialled;
  auto bDialled = control::Client::dial(clientIo_.first().get_executor(), "127.0.0.1:9090");
  ASSERT_TRUE(bDialled) << bDialled.error().message();
  auto b = *bDialled;
  EXPECT_TRUE(eventually([&] {
    return count(proxy_->err(), "new connection established\n") == connectionsBefore + 2;
  })) << proxy_->err();

  constexpr int kRounds = 20;
  auto caller = [](control::Client& client, const std::string& key, bool restart) {
    for (int i = 0; i < kRounds; ++i) {
      bool reply = false;
      EXPECT_FALSE(client.call("VarnelProxy.UpdateProperties", Properties{{key, key + std::to_string(i)}}, reply));
      EXPECT_TRUE(reply);
      reply = false;
      Sites sites = {"blocked.test", restart && i % 2 ? "other.test" : "blocked.test"};
      EXPECT_FALSE(client.call(restart ? "VarnelProxy.ResetProxy" : "VarnelProxy.BlockSites", sites, reply));
      EXPECT_TRUE(reply);
    }
  };
  std::thread ta([&] { caller(*a, "userID", false); });
  std::thread tb([&] { caller(*b, "deviceID", true); });
  // A third caller through blockctl while the two are busy.
  auto r = blockctl({"-mixpanel-token", "mp"});
  EXPECT_EQ(r.status, 0) << r.err;
  ta.join();
  tb.join();

  auto [status, page] = get("http://blocked.test/");
  EXPECT_EQ(status, 403u);
  const std::string last = std::to_string(kRounds - 1);
  EXPECT_NE(page.find("var userID = \"userID" + last + "\";"), std::string::npos);
  EXPECT_NE(page.find("var deviceID = \"deviceID" + last + "\";"), std::string::npos);
  EXPECT_NE(page.find("var mixpanelToken = \"mp\";"), std::string::npos);
}

// Collects what an encoder writes.
class Collected final : public control::Sink {
 public:
  platform::Error write(std::span<const std::uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::vector<std::uint8_t> bytes_;
};

TEST_F(ProxyTest, PipelinedCallsThatAreNotReadKeepTheThreadsBoundedAndAllAreAnswered) {
  startProxy();
  // The threads it starts with (its name lookups' among them) are not the
  // control service's.
  const int atStart = testsupport::threadsOfProcess(proxy_->pid());
  ASSERT_GT(atStart, 0);
  constexpr std::uint64_t kCalls = 20'000;
  control::TypeRegistry ids;
  Collected requests;
  control::Encoder encoder(requests, ids);
  for (std::uint64_t seq = 0; seq < kCalls; ++seq) {
    ASSERT_FALSE(encoder.encode(control::RequestHeader{"VarnelProxy.UpdateProperties", seq}));
    ASSERT_FALSE(encoder.encode(Properties{}));
  }
  auto dialled = control::dialTcp("127.0.0.1:9090");
  ASSERT_TRUE(dialled) << dialled.error().message();
  std::unique_ptr<control::Transport> conn = std::move(*dialled);
  std::thread sender([&] { EXPECT_FALSE(conn->write(requests.bytes_)); });

  // The replies go unread for a while: the proxy stops reading requests
  // instead of starting a thread for each.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(proxy_->running());
  EXPECT_LT(testsupport::threadsOfProcess(proxy_->pid()), atStart + 60);

  control::Decoder replies(*conn);
  std::uint64_t answered = 0;
  for (; answered < kCalls; ++answered) {
    control::ResponseHeader h;
    bool reply = false;
    if (replies.decode(h) || replies.decode(reply) || !h.error.empty() || !reply) break;
  }
  EXPECT_EQ(answered, kCalls);
  sender.join();
  auto r = blockctl({"-user-id", "after"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(proxy_->running());
}

// With the open-file limit reached by control connections, the next accept
// fails for want of a descriptor: the proxy logs it, waits and tries again,
// and serves once descriptors are free.
TEST(ControlPort, RunningOutOfDescriptorsIsWaitedOut) {
  VP_SKIP_UNDER_WINE(
      "Windows sets no limit on open descriptors to run out of (a shell's ulimit reaches neither "
      "the program's sockets nor the Wine server that holds them)");
#ifdef VP_UNDER_UBSAN
  // UBSan's type check probes memory through a pipe of its own; with no
  // descriptor left it cannot, and it reports a valid object as one with an
  // invalid vptr, which ends the program.
  GTEST_SKIP() << "under UBSan: its type check needs a free descriptor";
#endif
  testsupport::Process proxy(VP_PROXY_BIN, {"-port", std::to_string(testsupport::freePort())});
  ASSERT_TRUE(eventually([&] { return RawClient(9090).connected(); })) << proxy.err();
  // The limit is set once the proxy runs, a few descriptors above those it
  // holds then: what it needs to start grows with the machine's cores (each
  // I/O thread's event loop has descriptors of its own).
  constexpr int kSpare = 10;
  const int open = testsupport::openDescriptorsOfProcess(proxy.pid());
  ASSERT_GT(open, 0);
  const rlimit limit{static_cast<rlim_t>(open + kSpare), static_cast<rlim_t>(open + kSpare)};
  ASSERT_EQ(::prlimit(static_cast<pid_t>(proxy.pid()), RLIMIT_NOFILE, &limit, nullptr), 0) << std::strerror(errno);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 2 * kSpare; ++i) held.push_back(std::make_unique<RawClient>(9090));
  ASSERT_TRUE(proxy.waitForErr("rpc: accept error: ", 30s)) << proxy.err();
  EXPECT_TRUE(proxy.running());
  held.clear();

  platform::IoThreads clientIo(1);
  auto clientDialled = control::Client::dial(clientIo.first().get_executor(), "127.0.0.1:9090", {.callTimeout = 30s});
  ASSERT_TRUE(clientDialled) << clientDialled.error().message();
  auto client = *clientDialled;
  bool reply = false;
  ASSERT_FALSE(client->call("VarnelProxy.UpdateProperties", Properties{{"userID", "1"}}, reply));
  EXPECT_TRUE(reply);
  EXPECT_TRUE(proxy.running());
  EXPECT_FALSE(std::regex_search(proxy.err(), std::regex(R"(\d\d:\d\d:\d\d accept error: )"))) << proxy.err();
}

TEST(ControlPort, TakenPortEndsTheProxyWithListenError) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor holder(
      ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 9090));
  testsupport::Process proxy(VP_PROXY_BIN, {"-port", std::to_string(testsupport::freePort())});
  std::optional<int> status = proxy.wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_TRUE(std::regex_search(proxy.err(),
                                std::regex(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen error:\S[^\n]*\n)")))
      << proxy.err();
  EXPECT_EQ(proxy.err().find("new connection established"), std::string::npos);
}

}  // namespace

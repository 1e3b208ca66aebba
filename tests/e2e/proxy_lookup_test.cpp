// Name lookups of the real proxy, against a DNS server of the test's own in
// the private network namespace: with 64 names hanging at the DNS server, a
// tunnel and a plain request to other names are answered at once; a hundred
// requests for one name make one lookup; an answer is used again, also after
// a list change has restarted the proxy; and a name whose first address never
// answers is reached through its second after the attempt delay.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/dns_server.h"
#include "tests/support/echo_server.h"
#include "tests/support/engine_client.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_server.h"
#include "tests/support/process.h"
#include "tests/support/upstream_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::DnsServer;
using testsupport::RawClient;

// glibc asks a silent DNS server again after 5 s by default, which would
// count as a second lookup; the proxy is told to wait for held answers.
const std::map<std::string, std::optional<std::string>> kPatientResolver{{"RES_OPTIONS", "timeout:30 attempts:1"}};

std::string connectRequest(const std::string& hostPort) {
  return "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n";
}

class ProxyLookups : public ::testing::Test {
 protected:
  void start() {
    proxy_ = std::make_unique<testsupport::Process>(
        VP_PROXY_BIN, std::vector<std::string>{"-port", std::to_string(port_)}, kPatientResolver);
    // A request straight to the proxy (no name to look up) says it serves.
    ASSERT_TRUE(testsupport::eventually([&] {
      RawClient client(port_);
      if (!client.connected() || !client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) return false;
      auto res = client.readResponse(false, 2s);
      return res && res->result_int() == 500u;
    })) << proxy_->err();
  }

  // A tunnel to `host` at the echo server, opened and echoing; the time it
  // took from CONNECT sent to its answer read.
  std::chrono::steady_clock::duration tunnel(const std::string& host, std::uint16_t port) {
    RawClient client(port_);
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.send(connectRequest(host + ":" + std::to_string(port)) + "ping"));
    EXPECT_EQ(client.read(23), "HTTP/1.0 200 OK\r\n\r\nping") << host;
    return std::chrono::steady_clock::now() - started;
  }

  std::uint16_t port_ = testsupport::freePort();
  std::unique_ptr<testsupport::Process> proxy_;
};

TEST_F(ProxyLookups, SlowNamesHoldUpOnlyTheirOwnRequestsAndEachNameIsLookedUpOnce) {
  DnsServer dns([](const std::string& name) {
    DnsServer::Answer answer;
    answer.addresses = {"127.0.0.1"};
    answer.held = name.starts_with("slow");
    return answer;
  });
  testsupport::EchoServer echo;
  testsupport::UpstreamServer upstream([](const testsupport::RecordedRequest&) {
    testsupport::Reply reply;
    reply.body = "upstream";
    return reply;
  });
  start();

  // 64 names that hang, and 100 requests for one more.
  constexpr int kSlowNames = 64;
  constexpr int kSameName = 100;
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < kSlowNames + kSameName; ++i) {
    std::string host = i < kSlowNames ? "slow" + std::to_string(i) + ".test" : "slowsame.test";
    waiting.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(waiting.back()->send(connectRequest(host + ":" + std::to_string(echo.port()))));
  }
  ASSERT_TRUE(testsupport::eventually([&] {
    for (int i = 0; i < kSlowNames; ++i) {
      if (dns.questions("slow" + std::to_string(i) + ".test") == 0) return false;
    }
    return dns.questions("slowsame.test") > 0;
  })) << "not every slow name was asked for at once; " << dns.questions() << " questions";

  // Meanwhile other names are answered at once: a tunnel and a plain request.
  EXPECT_LT(tunnel("fast.test", echo.port()), 1s);
  {
    RawClient client(port_);
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.send(testsupport::proxyGet("http://plain.test:" + std::to_string(upstream.port()) + "/")));
    auto res = client.readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "upstream");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  }
  for (auto& client : waiting) EXPECT_FALSE(client->closedByPeer());

  dns.releaseHeld();
  for (auto& client : waiting) EXPECT_EQ(client->read(19), "HTTP/1.0 200 OK\r\n\r\n");
  EXPECT_EQ(dns.questions("slowsame.test"), 1u) << "requests for a name being looked up started another lookup";
  for (int i = 0; i < kSlowNames; ++i) EXPECT_EQ(dns.questions("slow" + std::to_string(i) + ".test"), 1u) << i;

  // An answer is used again, also by the engine that a list change brings.
  tunnel("fast.test", echo.port());
  auto changed = testsupport::run(VP_BLOCKCTL_BIN, {"-blacklist", "blocked.test"}, {}, 60s);
  ASSERT_EQ(changed.status, 0) << changed.out << changed.err;
  ASSERT_TRUE(proxy_->waitForErr("Updated blocks: [blocked.test]\n", 30s)) << proxy_->err();
  ASSERT_TRUE(testsupport::eventually([&] {
    RawClient client(port_);
    return client.connected() && client.send(connectRequest("fast.test:" + std::to_string(echo.port()))) &&
           client.read(19) == "HTTP/1.0 200 OK\r\n\r\n";
  }));
  EXPECT_EQ(dns.questions("fast.test"), 1u);
  EXPECT_EQ(dns.questions("plain.test"), 1u);
}

TEST_F(ProxyLookups, ANameWhoseFirstAddressNeverAnswersIsReachedThroughItsSecond) {
  // The server sits on the second address; the first takes no connection and
  // refuses none. A resolver sorts 127.0.0.1 first (it shares the longest
  // prefix with the source address), whatever order the answer gives.
  testsupport::EchoServer echo(0, {}, "127.0.0.2");
  testsupport::UnansweringPort silent("127.0.0.1", echo.port());
  ASSERT_TRUE(silent.silent()) << "a listener with a full queue should drop further connects here";
  DnsServer dns([](const std::string&) {
    DnsServer::Answer answer;
    answer.addresses = {"127.0.0.1", "127.0.0.2"};
    return answer;
  });
  start();
  auto took = tunnel("twoaddr.test", echo.port());
  // The silent address had its quarter second, not the 30 s connect time-out.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(echo.accepted(), 1u);
}

}  // namespace

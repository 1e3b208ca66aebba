// The proxy engine's one parse of a request's URL or a CONNECT authority:
// the hooks see the canonical host and port, the engine dials exactly those
// (directly or through an upstream proxy), and a target that names no valid
// host is answered 400 or, for a tunnel, refused without a byte.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "http/proxy_engine.h"
#include "tests/support/echo_server.h"
#include "tests/support/engine_client.h"
#include "tests/support/fake_proxy.h"
#include "tests/support/served_handler.h"
#include "tests/support/test_resolver.h"
#include "tests/support/upstream_server.h"

namespace http {
namespace {

using testsupport::RawClient;

// Requests written by hand go through a served engine to local servers, and each test compares
// three views of one target: what the hook was given, what the upstream received and what the
// client got back. The hooks store what they see in vectors that the test thread reads through
// locked copies. A test sets up its hooks, or puts another engine in place, before it calls
// start(), which hands the current engine to the server.
class EngineTargetTest : public ::testing::Test {
 protected:
  // The empty ProxyEnv is passed explicitly, because an engine built without one takes its proxies
  // from the environment, and these tests must reach their local servers directly.
  EngineTargetTest()
      : engine_(std::make_shared<ProxyEngine>(ProxyEnv{}, EngineOptions{}, testsupport::testResolver())) {}

  // Records what the hooks are given; decides nothing.
  void recordHooks() {
    engine_->onRequest([this](bhttp::request_header<>&, const RequestTarget& t, ProxyCtx&) -> std::optional<HookResponse> {
      // The hook runs on a server thread while the test thread may be reading the same vector.
      std::lock_guard lock(mutex_);
      requests_.push_back(t);
      // No decision: the request is forwarded as if there were no hook.
      return std::nullopt;
    });
    // Returning nothing accepts the tunnel to the target as parsed.
    engine_->onConnect([this](const HostPort& t, ProxyCtx&) -> std::optional<ConnectDecision> {
      std::lock_guard lock(mutex_);
      tunnels_.push_back(t);
      return std::nullopt;
    });
  }
  // Returns a copy, so the caller can look through it without the lock while hooks go on adding.
  std::vector<RequestTarget> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<HostPort> tunnels() {
    std::lock_guard lock(mutex_);
    return tunnels_;
  }

  void start() { served_.start(engine_); }
  std::uint16_t port() const { return served_.port(); }

  // Declared first, so gone last: the engine's idle upstream connections
  // must close while their io_context still exists.
  testsupport::ServedHandler served_;
  std::shared_ptr<ProxyEngine> engine_;
  // Guards requests_ and tunnels_.
  std::mutex mutex_;
  std::vector<RequestTarget> requests_;
  std::vector<HostPort> tunnels_;
};

// The target goes in exactly as given. The text ends with the blank line, so whatever a test
// appends is already tunnel data.
std::string connectRequest(const std::string& target) {
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
}

TEST_F(EngineTargetTest, APlainRequestGoesToTheHostAndPortTheHookSaw) {
  testsupport::UpstreamServer upstream([](const testsupport::RecordedRequest&) {
    testsupport::Reply r;
    r.body = "ok";
    return r;
  });
  recordHooks();
  start();
  const std::string up = std::to_string(upstream.port());
  // Percent-encoded, in capitals, with a trailing dot and a port with a
  // leading zero; the Host header names another host and plays no part.
  const std::string urls[] = {"http://%31%32%37.0.0.1:0" + up + "/x?y=%41", "http://LocalHost.:" + up + "/x?y=%41"};
  // What the hook must see for the URL at the same index.
  const std::string hosts[] = {"127.0.0.1", "localhost"};
  // One connection serves both requests, so the second also shows that the first left it usable.
  RawClient client(port());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(urls[i]);
    ASSERT_TRUE(client.send("GET " + urls[i] + " HTTP/1.1\r\nHost: elsewhere.test\r\n\r\n"));
    auto res = client.readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body(), "ok");
    // The hook has run by the time the reply is read, so no waiting is needed. The count shows it
    // ran once per request.
    ASSERT_EQ(requests().size(), static_cast<std::size_t>(i + 1));
    EXPECT_EQ(requests().back().hostPort, (HostPort{hosts[i], upstream.port()}));
    auto seen = upstream.requests();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(i + 1));
    // Only the host is decoded; %41 in the query reaches the upstream untouched.
    EXPECT_EQ(seen.back().target, "/x?y=%41");
    // The Host header is rebuilt from the parsed target, replacing the client's elsewhere.test.
    EXPECT_EQ(std::string(seen.back().headers["Host"]), hosts[i] + ":" + up);
  }
}

TEST_F(EngineTargetTest, AUrlWithoutAValidHostGets400AndNoHookRuns) {
  recordHooks();
  start();
  // Shared by all the requests below, so a 400 must also leave the connection open for the next
  // one.
  RawClient client(port());
  for (std::string target : {"http://%00evil.test/", "http://blocked.test%00.other.test/", "http://a%20b/",
                             "http://a%2Fb/", "http://%3A%3A1/", "http://[v1.x]/", "http://a%zz/", "http://a.test:0/",
                             "http://a.test:65536/", "http:/x", "http://a..b/"}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(client.send("GET " + target + " HTTP/1.1\r\nHost: a.test\r\n\r\n"));
    auto res = client.readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 400u);
    EXPECT_EQ((*res)[bhttp::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(res->body(), ProxyEngine::badTargetText);
  }
  // A scheme that nothing here fetches gets the reply of a failed fetch.
  ASSERT_TRUE(client.send("GET ftp://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n"));
  auto res = client.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 500u);
  EXPECT_EQ(res->body(), "unsupported protocol scheme \"ftp\"\n");
  // Covers the ftp request as well as the URLs in the loop.
  EXPECT_TRUE(requests().empty());
}

TEST_F(EngineTargetTest, ATunnelGoesToTheHostAndPortTheHookSaw) {
  testsupport::EchoServer echo;
  recordHooks();
  start();
  const std::string up = std::to_string(echo.port());
  for (std::string target : {"[::ffff:127.0.0.1]:" + up, "2130706433:0" + up, "0x7F.1:" + up}) {
    SCOPED_TRACE(target);
    RawClient client(port());
    ASSERT_TRUE(client.send(connectRequest(target) + "hi"));
    // 19 bytes of reply header and the 2 echoed ones.
    EXPECT_EQ(client.read(21), "HTTP/1.0 200 OK\r\n\r\nhi");
    // Calling back() on an empty vector is undefined, so this check has to stop the test.
    ASSERT_FALSE(tunnels().empty());
    EXPECT_EQ(tunnels().back(), (HostPort{"127.0.0.1", echo.port()}));
  }
  // One upstream connection for each target.
  EXPECT_EQ(echo.accepted(), 3u);
}

TEST_F(EngineTargetTest, AnAuthorityThatDoesNotParseIsRefusedWithoutAByteOrAHook) {
  testsupport::EchoServer echo;
  recordHooks();
  start();
  const std::string up = std::to_string(echo.port());
  // Most of these name the echo server's real port, so a more lenient reading would connect and
  // show up in accepted(). The vector type is spelled out because the list mixes std::string with
  // literals, and a bare braced list would not compile.
  for (std::string target : std::vector<std::string>{"[127.0.0.1]:" + up, "[localhost]:" + up, "127.0.0.1:",
                                                     "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:" + up + ":" + up,
                                                     "user@127.0.0.1:" + up, "%31%32%37.0.0.1:" + up, "::1:" + up}) {
    SCOPED_TRACE(target);
    // A refusal closes the connection, so each target needs a new one.
    RawClient client(port());
    ASSERT_TRUE(client.send(connectRequest(target)));
    EXPECT_EQ(client.readToEnd(), "");
  }
  EXPECT_TRUE(tunnels().empty());
  EXPECT_EQ(echo.accepted(), 0u);
}

TEST_F(EngineTargetTest, AnUpstreamProxySeesTheCanonicalHost) {
  testsupport::FakeProxy::Options options;
  options.dialHost = "127.0.0.1";  // "far.test" is never looked up
  testsupport::FakeProxy upstreamProxy(options);
  testsupport::EchoServer echo;
  ProxyEnv env;
  env.httpProxy = upstreamProxy.url();
  env.httpsProxy = upstreamProxy.url();
  // Replaces the fixture's engine, which knows no proxy. This has to come before start().
  engine_ = std::make_shared<ProxyEngine>(env);
  start();

  RawClient plain(port());
  ASSERT_TRUE(plain.send("GET http://FAR.%74est.:080/x HTTP/1.1\r\nHost: elsewhere.test\r\n\r\n"));
  ASSERT_TRUE(plain.readResponse());
  auto forwarded = upstreamProxy.forwarded();
  ASSERT_EQ(forwarded.size(), 1u);
  // A proxy is sent the whole URL, not just the path. %74 is "t", and the trailing dot goes, as
  // does port 080, being the default 80.
  EXPECT_EQ(forwarded[0].target, "http://far.test/x");
  EXPECT_EQ(std::string(forwarded[0].headers["Host"]), "far.test");

  RawClient tunnel(port());
  ASSERT_TRUE(tunnel.send(connectRequest("2130706433:0" + std::to_string(echo.port())) + "via"));
  EXPECT_EQ(tunnel.read(22), "HTTP/1.0 200 OK\r\n\r\nvia");
  EXPECT_EQ(upstreamProxy.connectTargets(), std::vector<std::string>{"127.0.0.1:" + std::to_string(echo.port())});
}

}  // namespace
}  // namespace http

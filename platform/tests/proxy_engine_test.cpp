// The proxy engine as its clients see it: non-proxy replies, hook replies,
// CONNECT tunnels (accepted, refused, unreachable, ends of either side),
// forwarding to local upstreams (plain, TLS, through an upstream proxy).
#include "platform/proxy_engine.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "tests/support/echo_server.h"
#include "tests/support/engine_client.h"
#include "tests/support/engine_log.h"
#include "tests/support/fake_proxy.h"
#include "tests/support/served_handler.h"
#include "tests/support/test_ca.h"
#include "tests/support/upstream_server.h"

namespace platform::http {
namespace {

using testsupport::RawClient;

// An engine served on 127.0.0.1 by two io threads.
class EngineTest : public ::testing::Test {
 protected:
  // An explicit empty ProxyEnv keeps proxy variables set on the test machine from diverting the
  // tests' traffic.
  EngineTest() : engine_(std::make_shared<ProxyEngine>(ProxyEnv{})) {}

  // Hands over the engine held at this moment, so a test that replaces engine_ must do so before
  // calling start().
  void start() { served_.start(engine_); }
  std::uint16_t port() const { return served_.port(); }

  // Declared first, so gone last: the engine's idle upstream connections
  // must close while their io_context still exists.
  testsupport::ServedHandler served_;
  std::shared_ptr<ProxyEngine> engine_;
};

std::string connectRequest(const std::string& target) {
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
}

TEST_F(EngineTest, NonProxyRequestsGetThe500PlainTextReplyOnAKeptConnection) {
  bool hookCalled = false;
  // Returning nullopt means "no reply from the hook", so the hook can record the call without
  // changing the outcome.
  engine_->onRequest([&](bhttp::request_header<>&, const RequestTarget&, ProxyCtx&) -> std::optional<HookResponse> {
    hookCalled = true;
    return std::nullopt;
  });
  start();
  RawClient client(port());
  // Two origin-form targets and the asterisk form: none is an absolute URL, which is what marks a
  // request as meant for a proxy.
  for (std::string target : {"/", "/index.html", "*"}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(client.send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    auto res = client.readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 500u);
    EXPECT_EQ((*res)[bhttp::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ((*res)["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(res->body(), "This is a proxy server. Does not respond to non-proxy requests.\n");
  }
  EXPECT_FALSE(hookCalled);
  // Such requests are counted although the hook does not see them. All three came over one client
  // connection.
  EXPECT_EQ(engine_->requestCount(), 3u);
}

TEST_F(EngineTest, AHookResponseReplacesTheReplyAndTheServerAddsOnlyFraming) {
  auto page = std::make_shared<const std::string>("<html>blocked</html>");
  std::string seenTarget;
  std::vector<std::uint64_t> sessions;
  engine_->onRequest([&](bhttp::request_header<>& req, const RequestTarget&, ProxyCtx& ctx) -> std::optional<HookResponse> {
    // Copied, because target() is a view into a request that is gone by the time the test compares
    // it.
    seenTarget = std::string(req.target());
    sessions.push_back(ctx.session);
    HookResponse r;
    r.header.result(bhttp::status::forbidden);
    r.header.set(bhttp::field::content_type, "text/html");
    r.body = page;
    return r;
  });
  start();
  RawClient client(port());
  ASSERT_TRUE(client.send(testsupport::proxyGet("http://blocked.test:8000/x?y=1")));
  auto res = client.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(seenTarget, "http://blocked.test:8000/x?y=1");
  EXPECT_EQ(res->result_int(), 403u);
  EXPECT_EQ(res->body(), *page);
  std::vector<std::string> names;
  for (auto& f : *res) names.emplace_back(f.name_string());
  // Sorted because the order of the fields is not under test. Comparing the whole list makes an
  // added field fail as well as a missing one; Content-Type is the hook's, the other two come from
  // the server.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Length", "Content-Type", "Date"}));
  EXPECT_EQ((*res)[bhttp::field::content_type], "text/html");

  // HEAD gets the same header without a body, and the connection goes on.
  ASSERT_TRUE(client.send("HEAD http://blocked.test/ HTTP/1.1\r\nHost: blocked.test\r\n\r\n"));
  // The argument says that no body follows. Content-Length still announces the page's 20 bytes,
  // and a client that believed it would wait for them.
  auto head = client.readResponse(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->result_int(), 403u);
  EXPECT_EQ((*head)[bhttp::field::content_length], std::to_string(page->size()));
  // Both requests used one connection, so the session number counts requests, not connections.
  EXPECT_EQ(sessions, (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(EngineTest, AnAcceptedTunnelRelaysBothWaysStartingWithBytesSentBehindTheHeader) {
  testsupport::EchoServer echo;
  std::string seenTarget;
  engine_->onConnect([&](const HostPort& target, ProxyCtx&) -> std::optional<ConnectDecision> {
    seenTarget = target.text();
    return std::nullopt;  // no decision: accepted
  });
  start();
  RawClient client(port());
  std::string target = "127.0.0.1:" + std::to_string(echo.port());
  // The client does not wait for the reply before speaking, as TLS clients
  // with early data do.
  ASSERT_TRUE(client.send(connectRequest(target) + "early bytes"));
  // The status line and the blank line make 19 bytes; reading exactly that many leaves the echoed
  // bytes for the next check.
  EXPECT_EQ(client.read(19), "HTTP/1.0 200 OK\r\n\r\n");
  // These bytes reached the engine together with the header, so they must be passed on from what
  // it had already read; relaying just what arrives later would lose them.
  EXPECT_EQ(client.read(11), "early bytes");
  EXPECT_EQ(seenTarget, target);

  std::string big(200000, 'x');
  // A running alphabet instead of one repeated letter, so that pieces lost or out of order change
  // the text.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(client.send(big));
  EXPECT_EQ(client.read(big.size()), big);
}

TEST_F(EngineTest, ARefusedTunnelIsClosedWithNothingWritten) {
  testsupport::EchoServer echo;
  engine_->onConnect([](const HostPort& target, ProxyCtx&) -> std::optional<ConnectDecision> {
    return ConnectDecision{ConnectAction::Reject, target};
  });
  start();
  RawClient client(port());
  ASSERT_TRUE(client.send(connectRequest("127.0.0.1:" + std::to_string(echo.port()))));
  EXPECT_EQ(client.readToEnd(), "");
  // The refusal comes before any dialling: the target has not seen a connection.
  EXPECT_EQ(echo.accepted(), 0u);
}

TEST_F(EngineTest, AnUnreachableTunnelTargetGetsExactly502AndTheConnectionCloses) {
  start();
  RawClient client(port());
  // Nothing listens on a port that freePort() has just found free, so the connect is refused.
  ASSERT_TRUE(client.send(connectRequest("127.0.0.1:" + std::to_string(testsupport::freePort()))));
  // The whole stream is compared, so an extra field such as Date or Content-Length would fail the
  // test.
  EXPECT_EQ(client.readToEnd(), "HTTP/1.1 502 Bad Gateway\r\n\r\n");
}

TEST_F(EngineTest, TheTunnelGoesToTheTargetTheHookReturns) {
  testsupport::EchoServer echo;
  engine_->onConnect([&](const HostPort&, ProxyCtx&) -> std::optional<ConnectDecision> {
    return ConnectDecision{ConnectAction::Accept, HostPort{"127.0.0.1", echo.port()}};
  });
  start();
  RawClient client(port());
  // The name in the request has no port and is not meant to resolve. The tunnel can succeed only
  // with the address the hook puts in its place.
  ASSERT_TRUE(client.send(connectRequest("rewrite.test") + "hi"));
  // The 19 bytes of the reply plus the two echoed ones.
  EXPECT_EQ(client.read(21), "HTTP/1.0 200 OK\r\n\r\nhi");
  EXPECT_EQ(echo.accepted(), 1u);
}

TEST_F(EngineTest, TunnelEndsPropagateWithoutLosingBytes) {
  start();
  {
    // The server speaks and closes: the client gets every byte, then the end.
    testsupport::EchoServer greeter(0, "hello and goodbye");
    RawClient client(port());
    ASSERT_TRUE(client.send(connectRequest("127.0.0.1:" + std::to_string(greeter.port()))));
    // Comparing everything up to the end shows that the close does not overtake bytes still on
    // their way.
    EXPECT_EQ(client.readToEnd(), "HTTP/1.0 200 OK\r\n\r\nhello and goodbye");
  }
  {
    // The client half-closes after its request: the reply still arrives.
    testsupport::EchoServer echo;
    RawClient client(port());
    ASSERT_TRUE(client.send(connectRequest("127.0.0.1:" + std::to_string(echo.port())) + "ping"));
    // This ends one direction alone. The engine must not take it as the end of the tunnel, since
    // the echo still has to travel back.
    client.shutdownSend();
    EXPECT_EQ(client.read(23), "HTTP/1.0 200 OK\r\n\r\nping");
  }
}


using testsupport::Reply;
using testsupport::UpstreamServer;

// A missing field reads as an empty string, so comparing with "" checks that a field is absent.
std::string header(const bhttp::fields& f, std::string_view name) { return std::string(f[name]); }

TEST_F(EngineTest, ForwardingDropsHopHeadersKeepsTheRestAndRelaysTheReply) {
  UpstreamServer upstream([](const testsupport::RecordedRequest&) {
    Reply r;
    // Set-Cookie appears twice because its values cannot be joined into one field; the relay has
    // to keep both.
    r.headers = {{"X-Up", "1"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
    r.body = "ok";
    return r;
  });
  start();
  RawClient client(port());
  ASSERT_TRUE(client.send(testsupport::proxyGet(upstream.origin() + "/path?q=1",
                                                "Accept-Encoding: br\r\nProxy-Connection: keep-alive\r\n"
                                                "Proxy-Authorization: Basic eA==\r\nProxy-Authenticate: x\r\n"
                                                "Connection: keep-alive\r\nX-Custom: v\r\nCookie: c=1\r\n")));
  auto res = client.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);
  EXPECT_EQ(res->body(), "ok");
  EXPECT_EQ(header(res->base(), "X-Up"), "1");
  EXPECT_EQ(std::distance(res->base().equal_range("Set-Cookie").first, res->base().equal_range("Set-Cookie").second), 2);

  auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The client sent an absolute URL; an origin server gets just the path and query.
  EXPECT_EQ(seen[0].target, "/path?q=1");
  for (auto name : {"Proxy-Connection", "Proxy-Authorization", "Proxy-Authenticate", "Connection"})
    EXPECT_EQ(header(seen[0].headers, name), "") << name;
  // The client's "br" is replaced, as the engine inflates gzip replies itself and so asks for that
  // coding.
  EXPECT_EQ(header(seen[0].headers, "Accept-Encoding"), "gzip");
  EXPECT_EQ(header(seen[0].headers, "X-Custom"), "v");
  EXPECT_EQ(header(seen[0].headers, "Cookie"), "c=1");

  // The client connection is kept for the next request.
  ASSERT_TRUE(client.send(testsupport::proxyGet(upstream.origin() + "/again")));
  auto again = client.readResponse();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body(), "ok");
}

TEST_F(EngineTest, RepliesArriveInflatedRedirectsUnfollowedFailuresAs500) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\n";
  UpstreamServer upstream([&](const testsupport::RecordedRequest& req) {
    Reply r;
    if (req.target == "/gzip") {
      r.body = text;
      r.gzip = true;
    } else {
      r.status = 302;
      r.headers = {{"Location", "/elsewhere"}};
    }
    return r;
  });
  start();
  RawClient client(port());
  ASSERT_TRUE(client.send(testsupport::proxyGet(upstream.origin() + "/gzip")));
  auto gz = client.readResponse();
  ASSERT_TRUE(gz);
  EXPECT_EQ(gz->body(), text);
  // The body arrives inflated, so the field has to go; left in place, it would make the client try
  // to inflate plain text.
  EXPECT_EQ(header(gz->base(), "Content-Encoding"), "");

  ASSERT_TRUE(client.send(testsupport::proxyGet(upstream.origin() + "/moved")));
  auto moved = client.readResponse();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->result_int(), 302u);
  EXPECT_EQ(header(moved->base(), "Location"), "/elsewhere");
  // One request for each of the two targets. Following the redirect would have added a third, for
  // /elsewhere.
  EXPECT_EQ(upstream.requests().size(), 2u);

  ASSERT_TRUE(client.send(testsupport::proxyGet("http://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/")));
  auto failed = client.readResponse();
  ASSERT_TRUE(failed);
  // A plain request that cannot reach its server gets 500, where a CONNECT gets a bare 502. It is
  // also answered on the same client connection as the two before.
  EXPECT_EQ(failed->result_int(), 500u);
  EXPECT_EQ(header(failed->base(), "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header(failed->base(), "X-Content-Type-Options"), "nosniff");
  // The wording of the error depends on the system, so only its shape is checked: some text and a
  // final line break.
  ASSERT_GT(failed->body().size(), 1u);
  EXPECT_EQ(failed->body().back(), '\n');
}

TEST_F(EngineTest, LargeChunkedBodiesStreamBothWays) {
  // 25,165,824 bytes, which is 384 chunks of 65536. Keep it a multiple of the chunk size: the loop
  // below sends whole chunks, and the upstream's count must equal `size`.
  constexpr std::uint64_t size = 24 << 20;
  UpstreamServer upstream([&](const testsupport::RecordedRequest&) {
    Reply r;
    r.chunked = true;
    r.streamBytes = size;
    return r;
  });
  start();
  RawClient client(port());
  std::string head = "POST " + upstream.origin() + "/up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  ASSERT_TRUE(client.send(head));
  std::string chunk;
  for (std::uint64_t off = 0; off < size; off += 65536) {
    chunk.clear();
    // The byte depends on its offset in the whole body, not in the chunk, so a chunk dropped or
    // swapped shows in the hash.
    for (std::uint64_t i = off; i < off + 65536; ++i) chunk += testsupport::patternByte(i);
    char len[16];
    // Chunk sizes are hexadecimal: 65536 is written as "10000".
    std::snprintf(len, sizeof len, "%x\r\n", 65536);
    ASSERT_TRUE(client.send(len + chunk + "\r\n"));
  }
  ASSERT_TRUE(client.send("0\r\n\r\n"));
  auto res = client.readResponse(false, std::chrono::seconds(60));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body().size(), size);
  EXPECT_EQ(testsupport::fnv1a(res->body()), testsupport::patternHash(size));
  auto seen = upstream.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].bodySize, size);
  EXPECT_EQ(seen[0].bodyHash, testsupport::patternHash(size));
}

TEST_F(EngineTest, HttpsUrlsAreFetchedOverVerifiedTls) {
  testsupport::TestCa ca;
  ca.trustInProcess();
  UpstreamServer::Options tls;
  // The options hold a pointer, so `ca` is declared before the upstream and outlives it.
  tls.tls = &ca;
  UpstreamServer upstream([](const testsupport::RecordedRequest& req) {
    Reply r;
    r.body = "secure " + req.serverName;
    return r;
  }, tls);
  start();
  RawClient client(port());
  // The URL uses a name instead of an address; the reply repeats the serverName the upstream
  // recorded, which shows that the name got there.
  ASSERT_TRUE(client.send(testsupport::proxyGet(upstream.origin("localhost") + "/")));
  auto res = client.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);
  EXPECT_EQ(res->body(), "secure localhost");
}

TEST_F(EngineTest, UpstreamProxiesFromTheEnvironmentCarryPlainRequestsAndTunnels) {
  testsupport::FakeProxy upstreamProxy;
  testsupport::EchoServer echo;
  ::setenv("HTTP_PROXY", upstreamProxy.url().c_str(), 1);
  ::setenv("HTTPS_PROXY", upstreamProxy.url().c_str(), 1);
  // This constructor reads the environment, and the result is kept: the variables are removed
  // again before the first request, so later tests do not see them.
  engine_ = std::make_shared<ProxyEngine>();
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("HTTPS_PROXY");
  start();

  RawClient plain(port());
  ASSERT_TRUE(plain.send(testsupport::proxyGet("http://far.test/x")));
  ASSERT_TRUE(plain.readResponse());
  auto forwarded = upstreamProxy.forwarded();
  ASSERT_EQ(forwarded.size(), 1u);
  // A proxy is sent the absolute URL, unlike an origin server, which gets the path alone. The
  // reply itself shows the detour, since far.test is not a real host.
  EXPECT_EQ(forwarded[0].target, "http://far.test/x");

  RawClient tunnel(port());
  std::string target = "127.0.0.1:" + std::to_string(echo.port());
  ASSERT_TRUE(tunnel.send(connectRequest(target) + "via"));
  EXPECT_EQ(tunnel.read(22), "HTTP/1.0 200 OK\r\n\r\nvia");
  // Even a loopback target goes through the proxy, which was asked for exactly this one tunnel.
  EXPECT_EQ(upstreamProxy.connectTargets(), std::vector<std::string>{target});
}

TEST_F(EngineTest, AnUpstreamProxyRefusingTheTunnelGives502) {
  testsupport::FakeProxy::Options options;
  options.connectStatus = 403;
  testsupport::FakeProxy upstreamProxy(options);
  ProxyEnv env;
  // Setting the HTTPS proxy is enough, as that is the one CONNECT tunnels use.
  env.httpsProxy = upstreamProxy.url();
  engine_ = std::make_shared<ProxyEngine>(env);
  start();
  RawClient client(port());
  ASSERT_TRUE(client.send(connectRequest("far.test:443")));
  // The proxy's 403 is not passed on: the client gets the same bytes as for a target that cannot
  // be reached.
  EXPECT_EQ(client.readToEnd(), "HTTP/1.1 502 Bad Gateway\r\n\r\n");
}

}  // namespace
}  // namespace platform::http

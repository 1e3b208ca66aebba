// The outgoing client and the tunnel dialer through upstream proxies:
// absolute-form requests to an http or https proxy, CONNECT then TLS for
// https URLs, the tunnel dialer's reading of HTTPS_PROXY, and refusals.
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>

#include "http/tests/client_fixture.h"
#include "http/tunnel_dialer.h"
#include "tests/support/fake_proxy.h"
#include "tests/support/test_ca.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // designated initializers name only what a case needs

namespace http::testing {
namespace {

using ::testing::HasSubstr;
using testsupport::FakeProxy;
using testsupport::Reply;
using testsupport::TestCa;
using testsupport::UpstreamServer;

// Cases here either send whole requests through a client from `makeClient` and `exchange`, or go
// through `throughTunnel` to drive the tunnel dialer alone. Both ways share one test CA, which
// also serves the fake proxies.
class ProxyClientTest : public ClientFixture {
 protected:
  // Runs once, before the first case, so the CA is trusted before a client or dialer is built.
  static void SetUpTestSuite() { ca().trustInProcess(); }
  // Built on first use and kept until the program ends, so the `&ca()` pointers handed to proxies
  // stay valid.
  static TestCa& ca() {
    static TestCa authority;
    return authority;
  }

  // Dials `hostPort` with `dialer`, sends one GET and returns the whole reply
  // (the server closes after it), or the dial error text.
  std::string throughTunnel(const TunnelDialer& dialer, const std::string& hostPort) {
    // The lambda captures nothing: a coroutine keeps its parameters in its frame, but not the
    // captures of a temporary lambda. The dialer is passed by reference and must live until `run`
    // returns.
    return run([](asio::any_io_executor ex, const TunnelDialer& d, std::string target) -> asio::awaitable<std::string> {
      auto parsed = parseConnectTarget(target);
      // Failures come back as text, because gtest's ASSERT macros use a plain `return`, which a
      // coroutine can't contain.
      if (!parsed) co_return "error: unparsable target " + target;
      auto dialled = co_await d.dial(ex, *parsed);
      if (!dialled) co_return "error: " + dialled.error().message();
      auto& stream = *dialled;
      // `Connection: close` makes the server end the connection after its reply, and that end is
      // what stops the read loop below.
      std::string request = "GET /tunnelled HTTP/1.1\r\nHost: " + target + "\r\nConnection: close\r\n\r\n";
      if (auto writeError = co_await stream->write(asio::buffer(request))) {
        co_return "write error: " + writeError.message();
      }
      std::string reply;
      char buf[1024];
      for (;;) {
        // A failed wait and a failed read both count as the end of the reply; what was read so far
        // is returned.
        if (auto waitError = co_await stream->waitReadable()) break;
        auto got = co_await stream->readSome(asio::buffer(buf));
        if (!got) break;
        reply.append(buf, *got);
      }
      // The second call meets a stream that is already closed, so `close` has to bear being
      // repeated.
      stream->close();
      stream->close();
      co_return reply;
    }(ioc_.get_executor(), dialer, hostPort));
  }
};

TEST_F(ProxyClientTest, PlainRequestsGoInAbsoluteFormToHttpAndHttpsProxies) {
  // The body repeats the target as the server received it, which shows whether the proxy passed on
  // a path or a whole URL.
  UpstreamServer server([](const auto& r) { return Reply{.body = "via proxy " + r.target}; });
  // Names under `.test` are reserved and have no public address, so `upstream.test` is reached
  // only through a proxy that dials 127.0.0.1.
  FakeProxy plainProxy({.dialHost = "127.0.0.1"});
  FakeProxy tlsProxy({.proxyTls = &ca(), .dialHost = "127.0.0.1"});
  for (FakeProxy* proxy : {&plainProxy, &tlsProxy}) {
    SCOPED_TRACE(proxy->url());
    auto proxyUrl = proxy->url();
    proxyUrl.insert(proxyUrl.find("//") + 2, "user:pw@");
    auto client = makeClient({.proxyEnv = {.httpProxy = proxyUrl}});
    std::string url = "http://upstream.test:" + std::to_string(server.port()) + "/p?x=1";
    // Two requests on one client, so that the connection check below has a pair to compare.
    for (int i = 0; i < 2; ++i) {
      auto got = exchange(*client, get(url));
      ASSERT_FALSE(got.error) << got.error.message();
      EXPECT_EQ(got.body, "via proxy /p?x=1");
    }
    auto forwarded = proxy->forwarded();
    // Stops the case here if a request is missing, as the lines below index both entries.
    ASSERT_EQ(forwarded.size(), 2u);
    // The proxy gets the full URL, while the server behind it saw only `/p?x=1`.
    EXPECT_EQ(forwarded[0].target, url);
    // The credentials from the proxy URL have to arrive as a Basic header on the forwarded
    // request.
    EXPECT_EQ(forwarded[0].headers["Proxy-Authorization"], "Basic dXNlcjpwdw==");
    EXPECT_EQ(forwarded[0].headers["Host"], "upstream.test:" + std::to_string(server.port()));
    EXPECT_EQ(forwarded[1].connection, forwarded[0].connection) << "the proxy connection should be kept";
  }
  // Loopback addresses never go through the proxy.
  auto client = makeClient({.proxyEnv = {.httpProxy = plainProxy.url()}});
  ASSERT_FALSE(exchange(*client, get(server.origin() + "/direct")).error);
  // Still the two requests from the loop, so the third one didn't pass this proxy.
  EXPECT_EQ(plainProxy.forwarded().size(), 2u);
  EXPECT_EQ(server.requests().back().target, "/direct");
}

TEST_F(ProxyClientTest, HttpsUrlsTunnelThroughTheProxyThenVerifyTheHost) {
  // The tunnel ends at a TLS server belonging to the proxy. Its body names the server name the
  // client sent, and the body is gzipped, so the plain text expected below also shows that the
  // client decompressed it.
  FakeProxy proxy({.tunnelCa = &ca(), .tunnelHandler = [](const auto& r) {
                     return Reply{.body = "{\"enabled_uris\":[]} for " + r.serverName, .gzip = true};
                   }});
  // HTTPS_PROXY wins over HTTP_PROXY for https URLs.
  auto client = makeClient({.proxyEnv = {.httpProxy = "http://127.0.0.1:1", .httpsProxy = proxy.url()}});
  for (int i = 0; i < 2; ++i) {
    // Built anew each round, since `exchange` is given the request by move.
    auto request = get("https://api.example.test/devices/enabled/");
    request.method = bhttp::verb::post;
    auto got = exchange(*client, std::move(request));
    ASSERT_FALSE(got.error) << got.error.message();
    EXPECT_EQ(got.body, "{\"enabled_uris\":[]} for api.example.test");
  }
  // Two requests but one CONNECT. The URL names no port, so the target carries the https default,
  // 443, while the Host header checked below leaves it out.
  EXPECT_EQ(proxy.connectTargets(), std::vector<std::string>{"api.example.test:443"})
      << "the tunnel and its TLS session should be reused";
  auto seen = proxy.tunnelServer()->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/devices/enabled/");
  EXPECT_EQ(seen[0].headers["Host"], "api.example.test");
}

TEST_F(ProxyClientTest, RefusedConnectIsAnError) {
  FakeProxy proxy({.connectStatus = 403});
  auto client = makeClient({.proxyEnv = {.httpsProxy = proxy.url()}});
  auto got = exchange(*client, get("https://api.example.test/"));
  // The whole text is compared: the proxy's address, the CONNECT target, then the status with its
  // reason.
  EXPECT_EQ(got.error.message(),
            "proxy 127.0.0.1:" + std::to_string(proxy.port()) + ": CONNECT api.example.test:443 answered 403 Forbidden");

  // The tunnel dialer meets the same refusal, and its message has to name the proxy too.
  TunnelDialer dialer({.httpsProxy = proxy.url()});
  EXPECT_THAT(throughTunnel(dialer, "a.test:443"), HasSubstr("error: proxy 127.0.0.1:"));
}

TEST_F(ProxyClientTest, TunnelDialerReadsHttpsProxyLikeAUrl) {
  UpstreamServer server([](const auto& r) { return Reply{.body = "tunnel reached " + r.target}; });
  FakeProxy plainProxy({.dialHost = "127.0.0.1"});
  FakeProxy tlsProxy({.proxyTls = &ca(), .dialHost = "127.0.0.1"});
  auto port = std::to_string(plainProxy.port());
  // One value of HTTPS_PROXY and the proxy that must then see the CONNECT.
  struct Case {
    std::string httpsProxy;
    FakeProxy* expectProxy;  // null: dialled directly
  };
  const Case cases[] = {
      {"", nullptr},
      {plainProxy.url(), &plainProxy},
      {"//127.0.0.1:" + port, &plainProxy},    // empty scheme: plain TCP
      {tlsProxy.url(), &tlsProxy},             // https: TLS to the proxy
      {"127.0.0.1:" + port, nullptr},          // scheme "127.0.0.1": not a proxy URL
      {"socks5://127.0.0.1:" + port, nullptr}, // unknown scheme
      {"http://[bad", nullptr},                // does not parse
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("HTTPS_PROXY=" + c.httpsProxy);
    // `plainProxy` serves two rows and its list keeps growing, so each row counts from where it
    // starts: the `//` row begins at 1 and expects 2.
    auto before = c.expectProxy ? c.expectProxy->connectTargets().size() : 0;
    // A proxied row uses a name that only the proxy can reach, so dialling it directly would fail.
    // Direct rows need an address that works without a proxy.
    std::string target = (c.expectProxy ? "upstream.test:" : "127.0.0.1:") + std::to_string(server.port());
    // The temporary dialer lives to the end of this statement, by which time `throughTunnel` has
    // its reply.
    auto reply = throughTunnel(TunnelDialer({.httpsProxy = c.httpsProxy}), target);
    EXPECT_THAT(reply, HasSubstr("tunnel reached /tunnelled"));
    if (c.expectProxy) {
      ASSERT_EQ(c.expectProxy->connectTargets().size(), before + 1);
      EXPECT_EQ(c.expectProxy->connectTargets().back(), target);
    }
  }
}

TEST_F(ProxyClientTest, TunnelDialerReportsUnreachableTargets) {
  // Port 0 lets the system pick a free port; closing the acceptor then leaves a port where nothing
  // listens.
  asio::ip::tcp::acceptor probe(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
  auto closedPort = std::to_string(probe.local_endpoint().port());
  probe.close();
  EXPECT_THAT(throughTunnel(TunnelDialer({}), "127.0.0.1:" + closedPort),
              HasSubstr("error: dial tcp 127.0.0.1:" + closedPort + ": connect: "));
  // Now the closed port stands for the proxy: the dial error is the same kind, with the proxy
  // named in front, and `a.test` is never asked for.
  EXPECT_THAT(throughTunnel(TunnelDialer({.httpsProxy = "http://127.0.0.1:" + closedPort}), "a.test:443"),
              HasSubstr("error: proxy 127.0.0.1:" + closedPort + ": dial tcp"));
}

}  // namespace
}  // namespace http::testing

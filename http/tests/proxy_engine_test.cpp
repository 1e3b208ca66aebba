// The proxy engine as its clients see it: non-proxy replies, hook replies,
// CONNECT tunnels (accepted, refused, unreachable, ends of either side and
// their time-out, silence both ways and its time-out, an exception inside
// one), forwarding to local upstreams (plain, TLS, through an upstream proxy,
// through the dial option), and upstreams or request bodies that break the
// exchange (replies too large to read, gzip that cannot be inflated before or
// after the status went out).
#include "http/proxy_engine.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/support/echo_server.h"
#include "tests/support/engine_client.h"
#include "tests/support/engine_log.h"
#include "tests/support/environment.h"
#include "tests/support/fake_proxy.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/served_handler.h"
#include "tests/support/test_ca.h"
#include "tests/support/test_resolver.h"
#include "tests/support/threads.h"
#include "tests/support/upstream_server.h"

namespace http {
namespace {

using testsupport::RawClient;
using testsupport::ScriptedPeer;
using namespace std::chrono_literals;

// Waits for a condition that other threads make true; a hang guard only.
template <class F>
bool eventually(F f, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// An engine served on 127.0.0.1 by two io threads.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : engine_(std::make_shared<ProxyEngine>(ProxyEnv{}, EngineOptions{}, testsupport::testResolver())) {}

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
  engine_->onRequest([&](bhttp::request_header<>&, const RequestTarget&, ProxyCtx&) -> std::optional<HookResponse> {
    hookCalled = true;
    return std::nullopt;
  });
  start();
  RawClient client(port());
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
  EXPECT_EQ(engine_->requestCount(), 3u);
}

TEST_F(EngineTest, AHookResponseReplacesTheReplyAndTheServerAddsOnlyFraming) {
  auto page = std::make_shared<const std::string>("<html>blocked</html>");
  std::string seenTarget;
  std::vector<std::uint64_t> sessions;
  engine_->onRequest([&](bhttp::request_header<>& req, const RequestTarget&, ProxyCtx& ctx) -> std::optional<HookResponse> {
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
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Length", "Content-Type", "Date"}));
  EXPECT_EQ((*res)[bhttp::field::content_type], "text/html");

  // HEAD gets the same header without a body, and the connection goes on.
  ASSERT_TRUE(client.send("HEAD http://blocked.test/ HTTP/1.1\r\nHost: blocked.test\r\n\r\n"));
  auto head = client.readResponse(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->result_int(), 403u);
  EXPECT_EQ((*head)[bhttp::field::content_length], std::to_string(page->size()));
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
  EXPECT_EQ(client.read(19), "HTTP/1.0 200 OK\r\n\r\n");
  EXPECT_EQ(client.read(11), "early bytes");
  EXPECT_EQ(seenTarget, target);

  std::string big(200000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(client.send(big));
  EXPECT_EQ(client.read(big.size()), big);
}

// Megabytes both ways at once, while the client reads nothing for a while:
// the proxy's writes to the client find no room and must wait and go on
// where they stopped, and its buffers grow and shrink with the bursts.
// Every byte must come back in order.
TEST_F(EngineTest, ATunnelCarriesBulkBytesBothWaysAtOnceWhileTheClientIsSlowToRead) {
  testsupport::EchoServer echo;
  start();
  RawClient client(port());
  ASSERT_TRUE(client.send(connectRequest("127.0.0.1:" + std::to_string(echo.port()))));
  ASSERT_EQ(client.read(19), "HTTP/1.0 200 OK\r\n\r\n");
  // Waiting for a socket to take more must not start a thread, as waiting
  // for room can on Windows.
  const int threadsBefore = testsupport::threadsOfThisProcess();

  constexpr std::size_t total = 24 * 1024 * 1024;
  std::string bytes(total, '\0');
  std::uint32_t x = 12345;
  for (auto& c : bytes) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  std::thread writer([&] {
    // Pieces of uneven sizes, so that no read or write lines up with a buffer.
    for (std::size_t at = 0, step = 1; at < total; at += step, step = step * 7 % 300007 + 1) {
      if (!client.send(bytes.substr(at, std::min(step, total - at)))) return;
    }
  });
  std::this_thread::sleep_for(300ms);
  std::string back = client.read(total, 60s);
  writer.join();
  ASSERT_EQ(back.size(), total);
  EXPECT_TRUE(back == bytes) << "the bytes came back changed or out of order";
  EXPECT_EQ(testsupport::threadsOfThisProcess(), threadsBefore);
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
  EXPECT_EQ(echo.accepted(), 0u);
}

TEST_F(EngineTest, AnUnreachableTunnelTargetGetsExactly502AndTheConnectionCloses) {
  start();
  RawClient client(port());
  ASSERT_TRUE(client.send(connectRequest("127.0.0.1:" + std::to_string(testsupport::freePort()))));
  EXPECT_EQ(client.readToEnd(), "HTTP/1.1 502 Bad Gateway\r\n\r\n");
}

TEST_F(EngineTest, TheTunnelGoesToTheTargetTheHookReturns) {
  testsupport::EchoServer echo;
  engine_->onConnect([&](const HostPort&, ProxyCtx&) -> std::optional<ConnectDecision> {
    return ConnectDecision{ConnectAction::Accept, HostPort{"127.0.0.1", echo.port()}};
  });
  start();
  RawClient client(port());
  ASSERT_TRUE(client.send(connectRequest("rewrite.test") + "hi"));
  EXPECT_EQ(client.read(21), "HTTP/1.0 200 OK\r\n\r\nhi");
  EXPECT_EQ(echo.accepted(), 1u);
}

TEST_F(EngineTest, EachEndOfATunnelIsPassedOnAndTheTunnelClosesWhenBothHaveEnded) {
  start();
  {
    // The server speaks and closes: the client gets every byte, then the end.
    testsupport::EchoServer greeter(0, "hello and goodbye");
    RawClient client(port());
    ASSERT_TRUE(client.send(connectRequest("127.0.0.1:" + std::to_string(greeter.port()))));
    EXPECT_EQ(client.readToEnd(), "HTTP/1.0 200 OK\r\n\r\nhello and goodbye");
  }
  {
    // The client half-closes after its request; the server answers only once
    // it has seen that end, and the client gets the whole answer, then the end.
    ScriptedPeer server({ScriptedPeer::Script::Await::End, "answer after your end", ScriptedPeer::Script::Then::Close});
    RawClient client(port());
    ASSERT_TRUE(client.send(connectRequest("127.0.0.1:" + std::to_string(server.port())) + "question"));
    client.shutdownSend();
    EXPECT_EQ(client.readToEnd(), "HTTP/1.0 200 OK\r\n\r\nanswer after your end");
    EXPECT_EQ(server.received(), "question");
  }
  {
    // The server half-closes first: the client sees the end of its bytes and
    // may still speak; the tunnel closes once the client ends too.
    ScriptedPeer server({ScriptedPeer::Script::Await::Nothing, "bye", ScriptedPeer::Script::Then::HalfClose});
    RawClient client(port());
    ASSERT_TRUE(client.send(connectRequest("127.0.0.1:" + std::to_string(server.port()))));
    EXPECT_EQ(client.readToEnd(), "HTTP/1.0 200 OK\r\n\r\nbye");
    ASSERT_TRUE(client.send("still here"));
    EXPECT_TRUE(eventually([&] { return server.received() == "still here"; })) << server.received();
    client.shutdownSend();
    EXPECT_TRUE(eventually([&] { return server.open() == 0; }));
  }
}

TEST_F(EngineTest, AHalfClosedTunnelWhoseOtherDirectionStaysSilentClosesAfterItsTimeOut) {
  EngineOptions options;
  options.halfOpenTunnelTimeout = 300ms;
  engine_ = std::make_shared<ProxyEngine>(ProxyEnv{}, options);
  start();
  ScriptedPeer silent({ScriptedPeer::Script::Await::Nothing, "", ScriptedPeer::Script::Then::Hold});
  testsupport::EchoServer echo;

  // Both directions open and quiet for longer than the time-out: the tunnel
  // stays, as an idle TLS connection may.
  RawClient open(port());
  ASSERT_TRUE(open.send(connectRequest("127.0.0.1:" + std::to_string(echo.port()))));
  EXPECT_EQ(open.read(19), "HTTP/1.0 200 OK\r\n\r\n");
  std::this_thread::sleep_for(900ms);
  ASSERT_TRUE(open.send("still open"));
  EXPECT_EQ(open.read(10), "still open");

  // The client has ended and the server says nothing: both sides close.
  RawClient client(port());
  ASSERT_TRUE(client.send(connectRequest("127.0.0.1:" + std::to_string(silent.port())) + "bye"));
  client.shutdownSend();
  EXPECT_EQ(client.readToEnd(), "HTTP/1.0 200 OK\r\n\r\n");
  EXPECT_TRUE(eventually([&] { return silent.open() == 0; }));
}

TEST_F(EngineTest, ATunnelThatCarriesNoByteEitherWayForItsIdleTimeOutClosesQuietly) {
  testsupport::CapturedLines log(testsupport::CapturedLines::Sink::Log);
  EngineOptions options;
  options.tunnelIdleTimeout = 600ms;
  engine_ = std::make_shared<ProxyEngine>(ProxyEnv{}, options);
  start();
  using Script = ScriptedPeer::Script;
  // Bytes one way only, every 100 ms for 1.5 s (the time-out two and a half
  // times over, with room for a slow sanitizer build to lag), then nothing:
  // the tunnel lives while they move, either way.
  const std::string bytes = "0123456789abcde";
  Script listens{Script::Await::Nothing, "", Script::Then::Hold};
  Script speaks{Script::Await::Nothing, bytes, Script::Then::Hold};
  speaks.pace = 100ms;
  struct Case {
    const char* what;
    Script upstream;
    bool clientSpeaks;
  } cases[] = {
      {"silent both ways", listens, false},
      {"only the client speaks", listens, true},
      {"only the server speaks", speaks, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer upstream(c.upstream);
    RawClient client(port());
    ASSERT_TRUE(client.send(connectRequest("127.0.0.1:" + std::to_string(upstream.port()))));
    ASSERT_EQ(client.read(19), "HTTP/1.0 200 OK\r\n\r\n");
    auto quietFrom = std::chrono::steady_clock::now();
    if (c.clientSpeaks) {
      for (char b : bytes) {
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(client.send(std::string(1, b)));
      }
      EXPECT_TRUE(eventually([&] { return upstream.received() == bytes; })) << upstream.received();
      quietFrom = std::chrono::steady_clock::now();
    } else if (!c.upstream.answer.empty()) {
      EXPECT_EQ(client.read(bytes.size()), bytes);
      quietFrom = std::chrono::steady_clock::now();
    }
    // Then silence: both sides close once it has lasted the time-out.
    EXPECT_EQ(client.readToEnd(), "");
    EXPECT_GE(std::chrono::steady_clock::now() - quietFrom, 500ms);
    EXPECT_TRUE(eventually([&] { return upstream.open() == 0; }));
  }
  // Routine, not a copy error.
  EXPECT_EQ(log.count("WARN"), 0u) << log.text();
}

// An upstream whose reads throw, as a fault below the tunnel would: at once,
// or only once the client's end has been passed on to it. A close that
// reaches it after it is gone is noted (it would be a use after free).
class ThrowingUpstream final : public ByteStream {
 public:
  ThrowingUpstream(asio::any_io_executor ex, bool afterClientEnd)
      : ex_(ex), clientEnded_(ex, asio::steady_timer::time_point::max()), afterClientEnd_(afterClientEnd) {}
  ~ThrowingUpstream() override { alive_ = 0; }
  asio::awaitable<platform::Result<std::size_t>> readSome(asio::mutable_buffer) override {
    co_await broken();
    co_return std::size_t{0};
  }
  asio::awaitable<platform::Error> write(asio::const_buffer) override { co_return platform::Error(); }
  asio::awaitable<platform::Error> waitReadable() override {
    co_await broken();
    co_return platform::Error();
  }
  platform::Error shutdownSend() override {
    clientEnded_.cancel();
    return {};
  }
  void close() override {
    if (alive_ != kAlive) ADD_FAILURE() << "the tunnel's upstream was closed after it was destroyed";
  }
  asio::any_io_executor executor() override { return ex_; }

 private:
  static constexpr std::uint32_t kAlive = 0x600d600d;
  asio::awaitable<void> broken() {
    if (afterClientEnd_) {
      co_await clientEnded_.async_wait(asio::as_tuple(asio::use_awaitable));
    } else {
      co_await asio::post(ex_, asio::use_awaitable);
    }
    throw std::runtime_error("upstream broke");
  }
  asio::any_io_executor ex_;
  asio::steady_timer clientEnded_;
  bool afterClientEnd_;
  volatile std::uint32_t alive_ = kAlive;
};

// Relays every CONNECT to a ThrowingUpstream, which breaks once the client
// has ended when the target says "after-end"; answers anything else.
class BrokenTunnelHandler final : public Handler {
 public:
  asio::awaitable<void> serveHttp(Exchange& exchange) override {
    if (exchange.request().method() != bhttp::verb::connect) {
      bhttp::response_header<> h;
      h.result(bhttp::status::ok);
      co_await exchange.respond(std::move(h), "fine");
      co_return;
    }
    bool afterEnd = exchange.request().target().starts_with("after-end");
    auto hijacked = exchange.hijack();
    ThrowingUpstream upstream(hijacked.conn.executor(), afterEnd);
    ProxyCtx ctx{1, nullptr};
    EngineOptions options;
    options.halfOpenTunnelTimeout = 10s;
    co_await relayTunnel(hijacked.conn, upstream, hijacked.buffered, ctx, options);
  }
};

TEST(TunnelFault, AnExceptionInsideATunnelIsLoggedOnceAndEndsThatConnectionAlone) {
  testsupport::ServedHandler served;
  served.start(std::make_shared<BrokenTunnelHandler>());
  RawClient other(served.port());
  auto fine = [&] {
    if (!other.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n")) return false;
    auto res = other.readResponse();
    return res && res->body() == "fine";
  };
  ASSERT_TRUE(fine());
  struct Case {
    const char* what;
    const char* target;
    bool clientEnds;
  } cases[] = {
      // The other copy is cancelled by that end and has nothing to add.
      {"while both directions are open", "open.test:443", false},
      // Nothing else closes the tunnel's sides: its task's end must, without
      // reaching for the upstream that is gone by then.
      {"after the client has ended", "after-end.test:443", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::CapturedLines log(testsupport::CapturedLines::Sink::Log);
    RawClient tunnel(served.port());
    ASSERT_TRUE(tunnel.send(connectRequest(c.target) + "hello"));
    if (c.clientEnds) tunnel.shutdownSend();
    EXPECT_EQ(tunnel.readToEnd(), "");
    EXPECT_TRUE(log.waitFor("http: connection task ended by an exception: upstream broke\n")) << log.text();
    EXPECT_EQ(log.lines().size(), 1u) << log.text();
    EXPECT_TRUE(fine());
  }
}

using testsupport::Reply;
using testsupport::UpstreamServer;

std::string header(const bhttp::fields& f, std::string_view name) { return std::string(f[name]); }

TEST_F(EngineTest, ForwardingDropsHopHeadersKeepsTheRestAndRelaysTheReply) {
  UpstreamServer upstream([](const testsupport::RecordedRequest&) {
    Reply r;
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
  EXPECT_EQ(seen[0].target, "/path?q=1");
  for (auto name : {"Proxy-Connection", "Proxy-Authorization", "Proxy-Authenticate", "Connection"})
    EXPECT_EQ(header(seen[0].headers, name), "") << name;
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
  EXPECT_EQ(header(gz->base(), "Content-Encoding"), "");

  ASSERT_TRUE(client.send(testsupport::proxyGet(upstream.origin() + "/moved")));
  auto moved = client.readResponse();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->result_int(), 302u);
  EXPECT_EQ(header(moved->base(), "Location"), "/elsewhere");
  EXPECT_EQ(upstream.requests().size(), 2u);

  ASSERT_TRUE(client.send(testsupport::proxyGet("http://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/")));
  auto failed = client.readResponse();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->result_int(), 500u);
  EXPECT_EQ(header(failed->base(), "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header(failed->base(), "X-Content-Type-Options"), "nosniff");
  ASSERT_GT(failed->body().size(), 1u);
  EXPECT_EQ(failed->body().back(), '\n');
}

TEST_F(EngineTest, RepliesThatCannotBeRelayedAreFailedExchangesAndTheirConnectionsAreDropped) {
  UpstreamServer good([](const testsupport::RecordedRequest&) {
    Reply r;
    r.body = "fine";
    return r;
  });
  start();
  std::string emptyLines;
  for (int i = 0; i < 100000; ++i) emptyLines += "X:\r\n";
  // A body said to be gzip, as the reply carries it.
  auto gzipReply = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  const std::string gz = testsupport::gzipCompress("the text");
  const std::string gzipHeader = gz.substr(0, 10);
  std::string badMagic = gz, badMethod = gz;
  badMagic[1] = '\x8c';
  badMethod[2] = 7;
  struct Case {
    const char* what;
    std::string answer;
    std::string error;
  } cases[] = {
      // Beast cannot store a field of this size: once a crash of the process.
      {"a field of 65,534 bytes", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(65534, 'v') + "\r\nContent-Length: 0\r\n\r\n",
       "header limit exceeded"},
      {"a header over the limit", "HTTP/1.1 200 OK\r\nX-Endless: " + std::string(1100000, 'e'), "header limit exceeded"},
      // Each stored and taken out of the buffer before the next arrived:
      // once forwarded, at a cost per line growing with the lines before it.
      {"100,000 fields with an empty value", "HTTP/1.1 200 OK\r\n" + emptyLines + "Content-Length: 0\r\n\r\n",
       "header limit exceeded"},
      // What follows a switch of protocols is not HTTP.
      {"101 to a plain request", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: other\r\nConnection: Upgrade\r\n\r\nraw",
       "unexpected 101 Switching Protocols"},
      // A body that cannot be inflated from its start: nothing of the reply
      // has gone out yet, so the client learns why.
      {"gzip that is plain text", gzipReply("plain text, not gzip"), "gzip: invalid compressed data"},
      {"gzip with a bad magic number", gzipReply(badMagic), "gzip: invalid compressed data"},
      {"gzip with an unknown method", gzipReply(badMethod), "gzip: invalid compressed data"},
      {"gzip whose first block is of no known type", gzipReply(gzipHeader + "\x07"), "gzip: invalid compressed data"},
      {"gzip that ends inside its header", gzipReply(gzipHeader.substr(0, 5)), "gzip: compressed data cut short"},
  };
  RawClient client(port());
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer upstream({ScriptedPeer::Script::Await::Header, c.answer, ScriptedPeer::Script::Then::Hold});
    std::string origin = "http://127.0.0.1:" + std::to_string(upstream.port());
    ASSERT_TRUE(client.send(testsupport::proxyGet(origin + "/")));
    auto res = client.readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 500u);
    EXPECT_EQ(header(res->base(), "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->body(), "reading the reply from 127.0.0.1:" + std::to_string(upstream.port()) + ": " + c.error + "\n");
    EXPECT_TRUE(eventually([&] { return upstream.open() == 0; }));
    // The client's connection goes on.
    ASSERT_TRUE(client.send(testsupport::proxyGet(good.origin() + "/")));
    auto next = client.readResponse();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body(), "fine");
  }
}

TEST_F(EngineTest, AGzipBodyThatBreaksAfterItsStatusWentOutIsCutOff) {
  // Only the end of a body can be cut: the status and the bytes before the
  // fault have gone out, and the client sees the body end unfinished.
  start();
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  const std::string gz = testsupport::gzipCompress(text);
  std::string badCrc = gz, corrupt = gz;
  badCrc[gz.size() - 8] ^= 0x55;
  for (std::size_t i = gz.size() / 2; i < gz.size() / 2 + 64; ++i) corrupt[i] = static_cast<char>(0xff);
  std::ostringstream halfSize;
  halfSize << std::hex << gz.size() / 2;
  struct Case {
    const char* what;
    std::string answer;
  } cases[] = {
      {"a bad checksum", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                             std::to_string(badCrc.size()) + "\r\n\r\n" + badCrc},
      {"bytes broken halfway", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                   std::to_string(corrupt.size()) + "\r\n\r\n" + corrupt},
      {"the stream ending halfway", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                        halfSize.str() + "\r\n" + gz.substr(0, gz.size() / 2) + "\r\n0\r\n\r\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer upstream({ScriptedPeer::Script::Await::Header, c.answer, ScriptedPeer::Script::Then::Hold});
    RawClient client(port());
    ASSERT_TRUE(client.send(testsupport::proxyGet("http://127.0.0.1:" + std::to_string(upstream.port()) + "/")));
    auto raw = client.readToEnd();
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << raw->substr(0, 200);
    EXPECT_NE(raw->find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_FALSE(raw->ends_with("\r\n0\r\n\r\n")) << "the body must not look complete";
    EXPECT_TRUE(eventually([&] { return upstream.open() == 0; }));
  }
}

TEST_F(EngineTest, AMalformedRequestBodyGets400AndItsUpstreamConnectionIsDropped) {
  start();
  ScriptedPeer upstream({ScriptedPeer::Script::Await::Header, "", ScriptedPeer::Script::Then::Hold});
  RawClient client(port());
  ASSERT_TRUE(client.send("POST http://127.0.0.1:" + std::to_string(upstream.port()) +
                          "/up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "5\r\nhello\r\nzz\r\nworld\r\n0\r\n\r\n"));
  auto raw = client.readToEnd();
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << *raw;
  EXPECT_NE(raw->find("Connection: close\r\n"), std::string::npos) << *raw;
  EXPECT_TRUE(eventually([&] { return upstream.open() == 0; }));
  EXPECT_EQ(upstream.received().find("world"), std::string::npos);
}

TEST_F(EngineTest, AnUpstreamSilentBeyondItsTimeOutIsGivenUp) {
  EngineOptions options;
  options.upstreamTimeout = 300ms;
  engine_ = std::make_shared<ProxyEngine>(ProxyEnv{}, options);
  start();
  {
    // Nothing at all: the client gets the 500 form and the connection ends.
    UpstreamServer hanging([](const testsupport::RecordedRequest&) {
      Reply r;
      r.hang = true;
      return r;
    });
    RawClient client(port());
    ASSERT_TRUE(client.send(testsupport::proxyGet(hanging.origin() + "/")));
    auto res = client.readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 500u);
    EXPECT_EQ(res->body(), "the upstream sent nothing for 300ms\n");
    EXPECT_EQ(header(res->base(), "Connection"), "close");
    EXPECT_EQ(client.readToEnd(), "");
  }
  {
    // Silence after part of the body: the client's connection closes short.
    ScriptedPeer stalling({ScriptedPeer::Script::Await::Header, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
                           ScriptedPeer::Script::Then::Hold});
    RawClient client(port());
    ASSERT_TRUE(client.send(testsupport::proxyGet("http://127.0.0.1:" + std::to_string(stalling.port()) + "/")));
    auto raw = client.readToEnd();
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *raw;
    EXPECT_TRUE(raw->ends_with("\r\n\r\n0123456789")) << *raw;
    EXPECT_TRUE(eventually([&] { return stalling.open() == 0; }));
  }
  {
    // Slow but never silent for long: the whole reply arrives.
    ScriptedPeer::Script script{ScriptedPeer::Script::Await::Header,
                                "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nslow", ScriptedPeer::Script::Then::Close};
    script.pace = 25ms;
    ScriptedPeer slow(script);
    RawClient client(port());
    ASSERT_TRUE(client.send(testsupport::proxyGet("http://127.0.0.1:" + std::to_string(slow.port()) + "/")));
    auto res = client.readResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200u);
    EXPECT_EQ(res->body(), "slow");
  }
}

TEST_F(EngineTest, LargeChunkedBodiesStreamBothWays) {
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
    for (std::uint64_t i = off; i < off + 65536; ++i) chunk += testsupport::patternByte(i);
    char len[16];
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
  tls.tls = &ca;
  UpstreamServer upstream([](const testsupport::RecordedRequest& req) {
    Reply r;
    r.body = "secure " + req.serverName;
    return r;
  }, tls);
  start();
  RawClient client(port());
  ASSERT_TRUE(client.send(testsupport::proxyGet(upstream.origin("localhost") + "/")));
  auto res = client.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);
  EXPECT_EQ(res->body(), "secure localhost");
}

TEST_F(EngineTest, UpstreamProxiesFromTheEnvironmentCarryPlainRequestsAndTunnels) {
  testsupport::FakeProxy upstreamProxy;
  testsupport::EchoServer echo;
  testsupport::setEnv("HTTP_PROXY", upstreamProxy.url());
  testsupport::setEnv("HTTPS_PROXY", upstreamProxy.url());
  engine_ = std::make_shared<ProxyEngine>();
  testsupport::unsetEnv("HTTP_PROXY");
  testsupport::unsetEnv("HTTPS_PROXY");
  start();

  RawClient plain(port());
  ASSERT_TRUE(plain.send(testsupport::proxyGet("http://far.test/x")));
  ASSERT_TRUE(plain.readResponse());
  auto forwarded = upstreamProxy.forwarded();
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].target, "http://far.test/x");

  RawClient tunnel(port());
  std::string target = "127.0.0.1:" + std::to_string(echo.port());
  ASSERT_TRUE(tunnel.send(connectRequest(target) + "via"));
  EXPECT_EQ(tunnel.read(22), "HTTP/1.0 200 OK\r\n\r\nvia");
  EXPECT_EQ(upstreamProxy.connectTargets(), std::vector<std::string>{target});
}

TEST_F(EngineTest, AnUpstreamProxyRefusingTheTunnelGives502) {
  testsupport::FakeProxy::Options options;
  options.connectStatus = 403;
  testsupport::FakeProxy upstreamProxy(options);
  ProxyEnv env;
  env.httpsProxy = upstreamProxy.url();
  engine_ = std::make_shared<ProxyEngine>(env);
  start();
  RawClient client(port());
  ASSERT_TRUE(client.send(connectRequest("far.test:443")));
  EXPECT_EQ(client.readToEnd(), "HTTP/1.1 502 Bad Gateway\r\n\r\n");
}

TEST_F(EngineTest, TheDialOptionOpensEveryUpstreamConnection) {
  // Names no resolver knows: only the dial option can reach them, for a
  // plain request and for a tunnel alike.
  UpstreamServer upstream([](const testsupport::RecordedRequest& r) {
    Reply reply;
    reply.body = "dialled for " + r.target;
    return reply;
  });
  testsupport::EchoServer echo;
  std::mutex mutex;
  std::vector<std::string> dialled;
  EngineOptions options;
  options.dial = [&](asio::any_io_executor ex, const std::string& host,
                     const std::string& port) -> asio::awaitable<platform::Result<tcp::socket>> {
    {
      std::lock_guard lock(mutex);
      dialled.push_back(host + ":" + port);
    }
    tcp::socket socket(ex);
    tcp::endpoint to(asio::ip::make_address("127.0.0.1"), host == "tunnel.invalid" ? echo.port() : upstream.port());
    auto [ec] = co_await socket.async_connect(to, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return platform::Error(ec.message());
    co_return std::move(socket);
  };
  engine_ = std::make_shared<ProxyEngine>(ProxyEnv{}, options);
  start();

  RawClient plain(port());
  ASSERT_TRUE(plain.send(testsupport::proxyGet("http://plain.invalid:8000/x")));
  auto res = plain.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "dialled for /x");
  RawClient tunnel(port());
  ASSERT_TRUE(tunnel.send(connectRequest("tunnel.invalid:443") + "ping"));
  EXPECT_EQ(tunnel.read(23), "HTTP/1.0 200 OK\r\n\r\nping");
  std::lock_guard lock(mutex);
  EXPECT_EQ(dialled, (std::vector<std::string>{"plain.invalid:8000", "tunnel.invalid:443"}));
}

TEST_F(EngineTest, AnUpstreamProxyAnswerBeyondItsLimitGives502) {
  // A 200 that goes on for 400 KB of fields with an empty value: each
  // stored and taken out of the buffer before the next arrived, so that no
  // limit stopped them.
  std::string emptyLines;
  for (int i = 0; i < 100000; ++i) emptyLines += "X:\r\n";
  ScriptedPeer upstreamProxy({ScriptedPeer::Script::Await::Header,
                              "HTTP/1.1 200 Connection established\r\n" + emptyLines + "\r\n",
                              ScriptedPeer::Script::Then::Hold});
  ProxyEnv env;
  env.httpsProxy = "http://127.0.0.1:" + std::to_string(upstreamProxy.port());
  engine_ = std::make_shared<ProxyEngine>(env);
  start();
  RawClient client(port());
  ASSERT_TRUE(client.send(connectRequest("far.test:443")));
  EXPECT_EQ(client.readToEnd(), "HTTP/1.1 502 Bad Gateway\r\n\r\n");
  EXPECT_TRUE(eventually([&] { return upstreamProxy.open() == 0; }));
}

}  // namespace
}  // namespace http

// The outgoing client over plain HTTP: proxy selection from the environment,
// keep-alive reuse and letting go of idle connections their server closed,
// streamed bodies both ways, gzip inflation, and the error texts of failed
// exchanges.
#include <atomic>
#include <cstdlib>

#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>

#include "http/tests/client_fixture.h"
#include "tests/support/environment.h"
#include "tests/support/scripted_peer.h"

// Replies are written with designated initializers that name only the fields
// a case needs; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace http::testing {
namespace {

using platform::Error;

using ::testing::HasSubstr;
using testsupport::Reply;
using testsupport::UpstreamServer;

// Checks the choice of a proxy on its own, without a network, and then runs whole exchanges
// against local servers and compares what each side saw. The fixture's exchange sends one request,
// reads the body to its end and returns everything in one value: a failure before the reply lands
// in error, one while reading the body in bodyError. Reuse of connections is judged from the
// server's side, by how many connections it has counted. That works because a body read to its end
// frees its connection for the next request.
TEST(ProxyEnvTest, ProxyForFollowsSchemesAndExclusions) {
  struct Case {
    ProxyEnv env;
    std::string url;
    std::optional<std::string> want;
  };
  // The three strings are the proxy for http, the proxy for https and the exclusion list, in that
  // order.
  const ProxyEnv both{"http://hp:1", "https://sp:2", ""};
  // Loopback hosts go direct even with an empty exclusion list. An excluded name covers itself and
  // its subdomains in any letter case, but only at a dot, so badexample.com is still proxied; a
  // leading dot changes nothing, and spaces around commas are ignored. An entry with a port
  // excludes that port alone: example.com:8080 leaves port 80 of the same host to the proxy.
  const Case cases[] = {
      {both, "http://example.com/", "http://hp:1"},
      {both, "https://example.com/", "https://sp:2"},
      {{"http://hp:1", "", ""}, "https://example.com/", "http://hp:1"},  // https falls back to the http proxy
      {{"", "https://sp:2", ""}, "http://example.com/", std::nullopt},   // but not the other way round
      {{"hp:3128", "", ""}, "http://example.com/", "http://hp:3128"},    // no scheme: http
      {both, "http://localhost:8080/", std::nullopt},
      {both, "http://127.0.0.1/", std::nullopt},
      {both, "http://127.9.9.9/", std::nullopt},
      {both, "http://[::1]/", std::nullopt},
      {{"http://hp:1", "", "*"}, "http://example.com/", std::nullopt},
      {{"http://hp:1", "", "example.com"}, "http://example.com/", std::nullopt},
      {{"http://hp:1", "", "example.com"}, "http://www.Example.com/", std::nullopt},
      {{"http://hp:1", "", "example.com"}, "http://badexample.com/", "http://hp:1"},
      {{"http://hp:1", "", " other.org , .example.com"}, "http://a.b.example.com/", std::nullopt},
      {{"http://hp:1", "", ".example.com"}, "http://example.com/", std::nullopt},
      {{"http://hp:1", "", "example.com:8080"}, "http://example.com:8080/", std::nullopt},
      {{"http://hp:1", "", "example.com:8080"}, "http://example.com/", "http://hp:1"},
      {{"http://hp:1", "", "10.1.2.3"}, "http://10.1.2.3/", std::nullopt},
      {both, "ftp://example.com/", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.env.proxyFor(c.url), c.want)
        << c.url << " with http=" << c.env.httpProxy << " https=" << c.env.httpsProxy << " no=" << c.env.noProxy;
  }
}

TEST(ProxyEnvTest, FromEnvironmentPrefersUpperCaseAndSkipsEmpty) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has one variable for HTTP_PROXY and http_proxy (names ignore case)";
#endif
  testsupport::setEnv("HTTP_PROXY", "http://upper:1");
  testsupport::setEnv("http_proxy", "http://lower:1");
  // Set but empty counts as not set, so the lower-case variable is the one that is used.
  testsupport::setEnv("HTTPS_PROXY", "");
  testsupport::setEnv("https_proxy", "http://lower:2");
  // The environment the tests are started from may have this one set, and it would win over
  // no_proxy.
  testsupport::unsetEnv("NO_PROXY");
  testsupport::setEnv("no_proxy", "a.test");
  auto env = ProxyEnv::fromEnvironment();
  // The environment belongs to the whole process, so it is cleared before the checks; what was
  // read is already held in env. NO_PROXY needs no clearing, being unset above.
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "no_proxy"}) {
    testsupport::unsetEnv(name);
  }
  EXPECT_EQ(env.httpProxy, "http://upper:1");
  EXPECT_EQ(env.httpsProxy, "http://lower:2");
  EXPECT_EQ(env.noProxy, "a.test");
}

using PlainClientTest = ClientFixture;

TEST_F(PlainClientTest, SendsOriginFormAndReusesTheConnection) {
  UpstreamServer server([](const auto& r) { return Reply{.body = "reply to " + r.target}; });
  auto client = makeClient();
  for (int i = 0; i < 3; ++i) {
    auto request = get(server.origin() + "/path/" + std::to_string(i) + "?q=a%20b");
    request.headers.set("X-Test", "yes");
    auto got = exchange(*client, std::move(request));
    ASSERT_FALSE(got.error) << got.error.message();
    EXPECT_EQ(got.status, 200u);
    // The server echoes the target it was sent, which shows that the query arrives as written: %20
    // is neither decoded nor escaped a second time.
    EXPECT_EQ(got.body, "reply to /path/" + std::to_string(i) + "?q=a%20b");
  }
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  // The port is part of Host because it is not the default one of http.
  EXPECT_EQ(seen[0].headers["Host"], "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(seen[0].headers["X-Test"], "yes");
  // The request did not set this header; the client adds it, and in return inflates the reply
  // itself.
  EXPECT_EQ(seen[0].headers["Accept-Encoding"], "gzip");
  EXPECT_EQ(server.connections(), 1u) << "keep-alive connection was not reused";
}

TEST_F(PlainClientTest, ManyCoroutinesShareOneClient) {
  UpstreamServer server([](const auto& r) { return Reply{.body = r.target}; });
  auto client = makeClient();
  constexpr int kParallel = 16;
  // A future from std::async waits for its thread when destroyed. Declared after the server and
  // the client, the futures go first, so a failed ASSERT does not pull either away from threads
  // that still use them.
  std::vector<std::future<Got>> futures;
  for (int i = 0; i < kParallel; ++i) {
    // exchange blocks its caller, so each request needs a thread of its own to overlap with the
    // others; the coroutines themselves all run on the fixture's two threads.
    futures.push_back(std::async(std::launch::async, [&, i] {
      return exchange(*client, get(server.origin() + "/" + std::to_string(i)));
    }));
  }
  for (int i = 0; i < kParallel; ++i) {
    auto got = futures[i].get();
    ASSERT_FALSE(got.error) << got.error.message();
    // Each body names its own request, so a reply handed to the wrong coroutine would show here.
    EXPECT_EQ(got.body, "/" + std::to_string(i));
  }
  // How many connections the sixteen requests took depends on timing, so the count is compared
  // with itself. All replies have been read by now, and the next request should find an idle
  // connection.
  auto before = server.connections();
  auto again = exchange(*client, get(server.origin() + "/again"));
  ASSERT_FALSE(again.error) << again.error.message();
  EXPECT_EQ(server.connections(), before) << "an idle connection should have been reused";
}

TEST_F(PlainClientTest, StreamsLargeBodiesBothWays) {
  // 24 << 20 is 25165824 bytes each way; the bodies are made and hashed piece by piece and never
  // held whole.
  constexpr std::uint64_t kUp = 24 << 20, kDown = 24 << 20;
  // The reply is framed as the request was: a body of declared length is
  // read straight from the socket while reads fill what they ask for.
  UpstreamServer server([](const testsupport::RecordedRequest& r) {
    return Reply{.chunked = r.headers.count("Content-Length") == 0, .streamBytes = kDown};
  });
  auto client = makeClient();
  for (bool knownLength : {false, true}) {
    SCOPED_TRACE(knownLength ? "Content-Length" : "chunked");
    auto request = get(server.origin() + "/upload");
    request.method = bhttp::verb::put;
    request.body = patternBody(kUp);
    // Without a declared length the client has to send the body chunked, and the server above then
    // answers chunked as well.
    if (knownLength) request.bodyLength = kUp;
    // The size and hash of the reply body.
    auto got = run([](Client& c, Request r) -> asio::awaitable<platform::Result<std::pair<std::uint64_t, std::uint64_t>>> {
      auto exchanged = co_await c.roundTrip(std::move(r));
      if (!exchanged) co_return exchanged.error();
      Response& response = *exchanged;
      std::uint64_t size = 0, hash = testsupport::kFnvStart;
      std::vector<char> buf(100000);
      for (;;) {
        auto n = co_await response.body->read(asio::buffer(buf));
        if (!n) co_return std::move(n).error();
        // A read of zero bytes is the end of the body; a body that breaks off gives an error
        // instead.
        if (*n == 0) break;
        // Each piece continues from the hash of the one before, so the result does not depend on
        // how the reads happened to cut the body.
        hash = testsupport::fnv1a(std::string_view(buf.data(), *n), hash);
        size += *n;
      }
      response.body->close();
      co_return std::pair{size, hash};
    }(*client, std::move(request)));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->first, kDown);
    EXPECT_EQ(got->second, testsupport::patternHash(kDown));
    auto seen = server.requests().back();
    EXPECT_EQ(seen.bodySize, kUp);
    EXPECT_EQ(seen.bodyHash, testsupport::patternHash(kUp));
    if (knownLength) {
      EXPECT_EQ(seen.headers["Content-Length"], std::to_string(kUp));
    } else {
      EXPECT_EQ(seen.headers["Transfer-Encoding"], "chunked");
    }
  }
  // Both rounds fit on one connection only if the chunked upload and its reply were each finished
  // exactly, with no bytes left over in either direction.
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(PlainClientTest, InflatesGzipItAskedFor) {
  std::string text;
  // The text comes to 208890 bytes, so reading it 7 bytes at a time takes at least 29842 reads.
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  UpstreamServer server([&](const auto& r) {
    Reply reply{.body = text, .gzip = true, .chunked = r.target == "/chunked"};
    reply.headers = {{"X-Kept", "1"}};
    return reply;
  });
  auto client = makeClient();
  for (std::string path : {"/length", "/chunked"}) {
    // Tiny reads exercise an inflater that has more output than room.
    auto got = exchange(*client, get(server.origin() + path), 7);
    ASSERT_FALSE(got.error) << got.error.message();
    EXPECT_FALSE(got.bodyError) << got.bodyError.message();
    EXPECT_EQ(got.body, text) << path;
    // Both headers described the compressed bytes. After inflating they would be wrong, so the
    // client removes them and leaves the others alone.
    EXPECT_EQ(got.header.count("Content-Encoding"), 0u);
    EXPECT_EQ(got.header.count("Content-Length"), 0u);
    EXPECT_EQ(got.header["X-Kept"], "1");
  }
  EXPECT_EQ(server.connections(), 1u) << "an inflated body read to its end should free its connection";
}

TEST_F(PlainClientTest, LeavesEncodingAloneForHeadRangeAndCallerChoice) {
  UpstreamServer server([](const auto&) { return Reply{.body = "data", .gzip = true}; });
  auto client = makeClient();

  auto head = get(server.origin() + "/");
  head.method = bhttp::verb::head;
  auto gotHead = exchange(*client, std::move(head));
  ASSERT_FALSE(gotHead.error) << gotHead.error.message();
  EXPECT_EQ(gotHead.body, "");

  auto range = get(server.origin() + "/");
  // A range counts bytes of the encoded form, so the client does not ask for gzip here. This
  // server compresses all the same, and the caller gets those bytes and their Content-Encoding
  // untouched.
  range.headers.set(bhttp::field::range, "bytes=0-");
  auto gotRange = exchange(*client, std::move(range));
  ASSERT_FALSE(gotRange.error) << gotRange.error.message();
  EXPECT_EQ(gotRange.body, testsupport::gzipCompress("data")) << "gzip not asked for must not be inflated";
  EXPECT_EQ(gotRange.header["Content-Encoding"], "gzip");

  auto own = get(server.origin() + "/");
  // A caller that names its own encodings decodes the reply itself, even when the server picks
  // gzip, which the client could have inflated.
  own.headers.set(bhttp::field::accept_encoding, "gzip, br");
  auto gotOwn = exchange(*client, std::move(own));
  EXPECT_EQ(gotOwn.body, testsupport::gzipCompress("data"));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].headers.count("Accept-Encoding"), 0u);
  EXPECT_EQ(seen[1].headers.count("Accept-Encoding"), 0u);
  EXPECT_EQ(seen[2].headers["Accept-Encoding"], "gzip, br");
}

TEST_F(PlainClientTest, PassesRedirectsOn) {
  UpstreamServer server([](const auto&) { return Reply{.status = 302, .headers = {{"Location", "/elsewhere"}}}; });
  auto client = makeClient();
  auto got = exchange(*client, get(server.origin() + "/"));
  ASSERT_FALSE(got.error) << got.error.message();
  EXPECT_EQ(got.status, 302u);
  EXPECT_EQ(got.header["Location"], "/elsewhere");
  // roundTrip makes one exchange and no more; the second request that a 302 invites is left to the
  // caller.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(PlainClientTest, PostWithoutBodySaysLengthZero) {
  UpstreamServer server([](const auto&) { return Reply{}; });
  auto client = makeClient();
  auto request = get(server.origin() + "/");
  request.method = bhttp::verb::post;
  ASSERT_FALSE(exchange(*client, std::move(request)).error);
  // With neither a body nor a length given, the client still states the length, so the server does
  // not have to guess whether a body follows.
  EXPECT_EQ(server.requests().at(0).headers["Content-Length"], "0");
}

TEST_F(PlainClientTest, SurvivesAServerThatDropsIdleConnections) {
  UpstreamServer server([](const auto& r) { return Reply{.body = r.target, .closeSilently = true}; });
  auto client = makeClient();
  // There is no pause between the requests, so the server's close may be noticed before or after
  // the client picks the old connection. Each request must succeed either way, and the number of
  // connections is left unchecked.
  for (int i = 0; i < 3; ++i) {
    auto got = exchange(*client, get(server.origin() + "/" + std::to_string(i)));
    ASSERT_FALSE(got.error) << "request " << i << ": " << got.error.message();
    EXPECT_EQ(got.body, "/" + std::to_string(i));
  }
}

TEST_F(PlainClientTest, AnIdleConnectionItsServerClosesIsLetGo) {
  using Script = testsupport::ScriptedPeer::Script;
  // The declared length of 2 matches "ok", so the reply is complete without the end of the stream,
  // and the connection can go idle before the server's half-close is dealt with.
  testsupport::ScriptedPeer server({Script::Await::Header, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
                                    Script::Then::HalfClose});
  auto client = makeClient();
  auto got = exchange(*client, get("http://127.0.0.1:" + std::to_string(server.port()) + "/"));
  ASSERT_FALSE(got.error) << got.error.message();
  EXPECT_EQ(got.body, "ok");
  // Kept for reuse, until the pool sees the server's end and closes its
  // side: no descriptor stays behind for a connection nobody can use.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The client closes its side in the background, so the count is polled; the deadline only bounds
  // a failing run.
  while (server.open() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.open(), 0u);
}

TEST_F(PlainClientTest, ARequestAfterTheServerClosedItsIdleConnectionGoesThroughWithOrWithoutABody) {
  // Without a body the pool's check is skipped: the dead connection is
  // found by the first read, and the request sent again. A body can be read
  // only once, so it goes only on a connection that was checked.
  for (bool withBody : {false, true}) {
    SCOPED_TRACE(withBody ? "with a body" : "without a body");
    UpstreamServer server([](const auto& r) { return Reply{.body = r.target, .closeSilently = true}; });
    auto client = makeClient();
    ASSERT_FALSE(exchange(*client, get(server.origin() + "/first")).error);
    // The server has closed its end by now; the client still holds the
    // connection idle (its sweep looks once a second).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.open() != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The second request tests nothing unless the server's end is really closed, so the case stops
    // here if it is not.
    ASSERT_EQ(server.open(), 0u);
    auto request = get(server.origin() + "/second");
    if (withBody) {
      request.method = bhttp::verb::post;
      request.body = patternBody(100000);
      request.bodyLength = 100000;
    }
    auto got = exchange(*client, std::move(request));
    ASSERT_FALSE(got.error) << got.error.message();
    EXPECT_EQ(got.body, "/second");
    // Both ways end with the same count: one connection for /first and a new one for /second.
    EXPECT_EQ(server.connections(), 2u);
    // The last recorded request is the one that got through, and its body must have arrived whole,
    // with nothing lost to the dead connection.
    EXPECT_EQ(server.requests().back().bodySize, withBody ? 100000u : 0u);
  }
}

TEST_F(PlainClientTest, ConnectionsStayWithTheContextThatOpenedThem) {
  // A socket may only be used from its own context's threads: callers on a
  // second context get connections of their own, and each context reuses
  // its own.
  UpstreamServer server([](const auto& r) { return Reply{.body = r.target}; });
  auto client = makeClient();
  asio::io_context other(1);
  // Without the guard, run would find no work and return before the first exchange is posted to
  // this context.
  auto otherWork = asio::make_work_guard(other);
  std::thread otherThread([&] { other.run(); });
  std::vector<std::size_t> connections;
  for (asio::io_context* on : {&ioc_, &other, &ioc_, &other}) {
    auto got = exchange(*client, get(server.origin() + "/x"), 4096, on);
    ASSERT_FALSE(got.error) << got.error.message();
    EXPECT_EQ(got.body, "/x");
    connections.push_back(server.connections());
  }
  // The counts are taken after each exchange: the first on either context opens a connection,
  // making 1 and then 2, and the later two reuse them.
  EXPECT_EQ(connections, (std::vector<std::size_t>{1, 2, 2, 2}));
  // The order matters. The client is declared before the second context and would outlive it, yet
  // it may hold an idle socket of that context, so it goes first. The guard is released next,
  // since run does not return while it is held and join would wait for ever.
  client.reset();
  otherWork.reset();
  otherThread.join();
}

TEST_F(PlainClientTest, ErrorTextsNameHostAndStage) {
  // A port that was just free: nothing listens there.
  asio::ip::tcp::acceptor probe(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
  auto closedPort = std::to_string(probe.local_endpoint().port());
  probe.close();
  UpstreamServer dropping([](const auto&) { return Reply{.drop = true}; });
  // The header promises 100 bytes, but 5 are sent before the connection is closed.
  UpstreamServer truncating([](const auto&) { return Reply{.headers = {{"Content-Length", "100"}}, .body = "short", .close = true}; });

  auto client = makeClient();
  auto refused = exchange(*client, get("http://127.0.0.1:" + closedPort + "/"));
  // The text is checked only up to "connect: ", because the reason that follows comes from the
  // system and differs between platforms.
  EXPECT_THAT(refused.error.message(), HasSubstr("dial tcp 127.0.0.1:" + closedPort + ": connect: "));

  auto dropped = exchange(*client, get(dropping.origin() + "/"));
  EXPECT_THAT(dropped.error.message(), HasSubstr("reading the reply from 127.0.0.1:" + std::to_string(dropping.port())));

  auto cut = exchange(*client, get(truncating.origin() + "/"));
  // The header arrived intact, so the exchange itself succeeded; the missing bytes can show only
  // while the body is read.
  ASSERT_FALSE(cut.error) << cut.error.message();
  EXPECT_EQ(cut.body, "short") << "the bytes that did arrive come first";
  EXPECT_TRUE(cut.bodyError) << "a body cut short must end in an error, not look complete";

  for (const auto& url : {std::string("ftp://127.0.0.1/"), std::string("not a url")}) {
    EXPECT_TRUE(exchange(*client, get(url)).error) << url;
  }
}

TEST_F(PlainClientTest, RefusesRequestBodiesThatBreakTheirLength) {
  UpstreamServer server([](const auto&) { return Reply{}; });
  auto client = makeClient();
  struct Case {
    std::uint64_t declared, actual;
    std::string error;
  };
  // The body comes in pieces of at most 4 bytes, which do not divide 10. Given room for a full
  // piece, the short body is handed out as 4, then 1, then 0, and that zero is what reveals the
  // end after 5 of 10.
  for (const auto& c : {Case{10, 5, "request body ended after 5 of 10 bytes"},
                        Case{10, 20, "request body is longer than its Content-Length of 10"}}) {
    auto request = get(server.origin() + "/");
    request.method = bhttp::verb::post;
    request.body = patternBody(c.actual, 4);
    request.bodyLength = c.declared;
    // The whole text is compared, so a connection error caused by breaking off the request must
    // not hide the real reason.
    EXPECT_EQ(exchange(*client, std::move(request)).error.message(), c.error);
  }
  // The connection that carried a broken body is not used again.
  ASSERT_FALSE(exchange(*client, get(server.origin() + "/")).error);
  // A server still owed 5 bytes of the short body would take the start of the next request for
  // them. A plain GET recorded with an empty body shows that it came on a connection without such
  // a remainder.
  EXPECT_EQ(server.requests().back().bodySize, 0u);
}

}  // namespace
}  // namespace http::testing

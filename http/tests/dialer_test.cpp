// Dialling a host with several addresses: one that never answers costs the
// attempt delay, not the connect time-out (for the client and the tunnel
// dialer alike); the first attempt to connect wins and the others are
// closed; the error texts when every address fails, or the time runs out;
// and a cancelled dial closes its attempts at once.
#include "http/dialer.h"

#include <gmock/gmock.h>

#include <functional>
#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/client_stream.h"
#include "http/tests/client_fixture.h"
#include "http/tunnel_dialer.h"
#include "tests/support/echo_server.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_server.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // designated initializers name only what a case needs

namespace http::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::EchoServer;
using testsupport::eventually;
using testsupport::Reply;
using testsupport::UnansweringPort;
using testsupport::UpstreamServer;
using tcp = asio::ip::tcp;

class DialerTest : public ClientFixture {
 protected:
  // A resolver whose names answer as the table says, and fail otherwise.
  static std::shared_ptr<Resolver> resolverOf(std::map<std::string, std::vector<std::string>> names) {
    ResolverOptions options;
    options.threads = 2;
    options.lookup = [names = std::move(names)](const std::string& name) -> platform::Result<Addresses> {
      auto it = names.find(name);
      if (it == names.end()) return platform::Error("Host not found (authoritative)");
      Addresses out;
      for (const auto& a : it->second) out.push_back(asio::ip::make_address(a));
      return out;
    };
    return Resolver::start(options).value();
  }

  // The error text of dialling `host`:`port`, or "connected".
  std::string dialError(const std::string& host, std::uint16_t port, detail::DialSettings settings) {
    return run([](asio::any_io_executor ex, std::string h, std::string p,
                  detail::DialSettings s) -> asio::awaitable<std::string> {
      auto dialled = co_await detail::dialTcp(ex, h, p, s);
      if (!dialled) co_return dialled.error().message();
      (*dialled)->close();
      co_return "connected";
    }(ioc_.get_executor(), host, std::to_string(port), std::move(settings)));
  }

  static std::string message(asio::error::basic_errors e) { return asio::error::make_error_code(e).message(); }
};

TEST_F(DialerTest, AnAddressThatNeverAnswersCostsTheAttemptDelayNotTheConnectTimeOut) {
  UpstreamServer live([](const auto&) { return Reply{.body = "reached"}; });
  UnansweringPort silent("127.0.0.2", live.port());
  if (!silent.silent()) GTEST_SKIP() << "this system answers connects to a listener whose queue is full";
  // The silent address comes first, as a resolver may well give it.
  auto resolver = resolverOf({{"twoaddr.test", {"127.0.0.2", "127.0.0.1"}}});
  const auto url = "http://twoaddr.test:" + std::to_string(live.port()) + "/";

  struct Case {
    const char* path;
    std::function<std::string()> dial;  // "reached" once through
  };
  const Case cases[] = {
      {"client",
       [&] {
         auto client = makeClient({.resolver = resolver, .connectTimeout = 30s});
         auto got = exchange(*client, get(url));
         return got.error ? got.error.message() : got.body;
       }},
      {"tunnel dialer",
       [&] {
         TunnelDialer dialer({}, 30s, resolver);
         return run([](asio::any_io_executor ex, const TunnelDialer& d, HostPort target) -> asio::awaitable<std::string> {
           auto dialled = co_await d.dial(ex, target);
           if (!dialled) co_return dialled.error().message();
           std::string request = "GET / HTTP/1.1\r\nHost: twoaddr.test\r\nConnection: close\r\n\r\n";
           co_await (*dialled)->write(asio::buffer(request));
           std::string reply;
           char buf[1024];
           for (;;) {
             auto got = co_await (*dialled)->readSome(asio::buffer(buf));
             if (!got || *got == 0) break;
             reply.append(buf, *got);
           }
           co_return reply.ends_with("reached") ? "reached" : reply;
         }(ioc_.get_executor(), dialer, HostPort{"twoaddr.test", live.port()}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(c.dial(), "reached");
    auto took = std::chrono::steady_clock::now() - started;
    // The silent address had its quarter second; far below the time-out.
    EXPECT_GE(took, kConnectionAttemptDelay - 20ms);
    EXPECT_LT(took, 5s);
  }
}

TEST_F(DialerTest, TheFirstAttemptToConnectWinsAndTheOthersAreClosed) {
  EchoServer first, second(0, {}, "127.0.0.3");
  std::vector<tcp::endpoint> endpoints{{asio::ip::make_address("127.0.0.1"), first.port()},
                                       {asio::ip::make_address("127.0.0.3"), second.port()}};
  // No delay: both attempts start at once, and both may connect.
  auto result = run([](asio::any_io_executor ex, std::vector<tcp::endpoint> eps) -> asio::awaitable<detail::Connected> {
    co_return co_await detail::connectFirst(ex, std::move(eps), 0ms, 0ms);
  }(ioc_.get_executor(), endpoints));
  ASSERT_FALSE(result.error) << result.error.message();
  ASSERT_TRUE(result.socket && result.socket->is_open());
  // Whichever lost is closed; the winner stays open.
  EXPECT_TRUE(eventually([&] { return first.open() + second.open() == 1; }))
      << first.open() << " + " << second.open();
  EXPECT_TRUE(eventually([&] { return first.accepted() + second.accepted() >= 1; }));
  error_code ignored;
  result.socket->close(ignored);
}

TEST_F(DialerTest, WhenNoAddressConnectsTheErrorSaysWhy) {
  // Ports with no listener: a connect is refused at once.
  asio::ip::tcp::acceptor probe(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
  auto closed = probe.local_endpoint().port();
  probe.close();
  EchoServer live;
  UnansweringPort silent("127.0.0.2", live.port());
  auto resolver = resolverOf({{"refused.test", {"127.0.0.2", "127.0.0.1"}}, {"silent.test", {"127.0.0.2"}}});

  struct Case {
    std::string host;
    std::uint16_t port;
    std::chrono::milliseconds limit;
    std::string error;
    bool needsSilence;
  };
  const Case cases[] = {
      {"refused.test", closed, 30s,
       "dial tcp refused.test:" + std::to_string(closed) + ": connect: " + message(asio::error::connection_refused),
       false},
      {"silent.test", live.port(), 300ms, "dial tcp silent.test:" + std::to_string(live.port()) + ": connect: timed out after 300ms",
       true},
      {"unknown.test", 80, 30s, "dial tcp: lookup unknown.test: Host not found (authoritative)", false},
      {"127.0.0.1", closed, 30s,
       "dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: " + message(asio::error::connection_refused), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    if (c.needsSilence && !silent.silent()) continue;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(dialError(c.host, c.port, {.connectTimeout = c.limit, .resolver = resolver}), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, c.limit + 5s);
  }
}

TEST_F(DialerTest, ACancelledDialEndsAtOnce) {
  EchoServer live;
  UnansweringPort silent("127.0.0.2", live.port());
  if (!silent.silent()) GTEST_SKIP() << "this system answers connects to a listener whose queue is full";
  std::vector<tcp::endpoint> endpoints{{asio::ip::make_address("127.0.0.2"), live.port()}};
  auto started = std::chrono::steady_clock::now();
  // No time limit of its own: only the cancellation can end it.
  auto timerWon = run([](asio::any_io_executor ex, std::vector<tcp::endpoint> eps) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(ex, 100ms);
    auto result = co_await (detail::connectFirst(ex, std::move(eps), 250ms, 0ms) ||
                            timer.async_wait(asio::use_awaitable));
    co_return result.index() == 1;
  }(ioc_.get_executor(), endpoints));
  EXPECT_TRUE(timerWon);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace http::testing

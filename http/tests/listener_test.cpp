// The TCP listener served by one pass after another: a cancelled accept
// leaves the socket listening (no connection refused, the port not free for
// another socket), connections that wait meanwhile go to the next accept,
// and a connection given back is the next one accepted.
#include "http/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/io_threads.h"
#include "tests/support/engine_client.h"

namespace http {
namespace {

using platform::IoThreads;
using testsupport::RawClient;
using namespace std::chrono_literals;
using Accepted = platform::Result<std::shared_ptr<ServerConn>>;

// One accept, started on the listener's executor.
std::future<Accepted> acceptOnce(const std::shared_ptr<TcpListener>& listener) {
  return asio::co_spawn(listener->executor(), listener->accept(), asio::use_future);
}

// Returns once everything queued on the listener's executor so far has run:
// an accept spawned before is then pending (or done).
void settle(const std::shared_ptr<TcpListener>& listener) {
  asio::post(listener->executor(), asio::use_future).get();
}

// Whether another socket can bind `port` on `address`, with or without
// asking to share it.
bool anotherSocketBinds(std::uint16_t port, const char* address, bool reuseAddress) {
  asio::io_context ioc;
  tcp::acceptor thief(ioc);
  thief.open(tcp::v4());
  error_code ec;
  thief.set_option(asio::socket_base::reuse_address(reuseAddress), ec);
  thief.bind({asio::ip::make_address(address), port}, ec);
  return !ec;
}

TEST(TcpListenerPasses, ACancelledAcceptKeepsThePortListeningForTheNextAccept) {
  IoThreads io(1);
  auto listener = TcpListener::listen(io.first(), "127.0.0.1:0", &io).value();
  const auto port = listener->addr().port();

  auto cancelled = acceptOnce(listener);
  settle(listener);
  asio::post(listener->executor(), [listener] { listener->cancelAccept(); });
  ASSERT_EQ(cancelled.wait_for(10s), std::future_status::ready);
  Accepted none = cancelled.get();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(asio::error::operation_aborted)) << none.error().message();

  // Between two accepts the port is neither refusing nor free.
  RawClient waiting(port);
  EXPECT_TRUE(waiting.connected());
  for (bool reuse : {false, true}) {
    EXPECT_FALSE(anotherSocketBinds(port, "127.0.0.1", reuse)) << "SO_REUSEADDR " << reuse;
  }

  // The connection that waited is the next one accepted, and it is served.
  auto next = acceptOnce(listener);
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  Accepted accepted = next.get();
  ASSERT_TRUE(accepted) << accepted.error().message();
  auto conn = *accepted;
  ASSERT_TRUE(conn);
  ASSERT_TRUE(waiting.send("hello"));
  // Nothing else uses the socket: a blocking read from here is safe.
  char got[5] = {};
  error_code readEc;
  EXPECT_EQ(asio::read(conn->socket(), asio::buffer(got), readEc), 5u) << readEc.message();
  EXPECT_EQ(std::string(got, 5), "hello");
  listener->close();
}

TEST(TcpListenerPasses, AConnectionGivenBackIsTheNextOneAcceptedAndClosedWithTheListener) {
  IoThreads io(1);
  auto listener = TcpListener::listen(io.first(), "127.0.0.1:0", &io).value();
  const auto port = listener->addr().port();

  RawClient first(port);
  auto firstAccept = acceptOnce(listener);
  ASSERT_EQ(firstAccept.wait_for(10s), std::future_status::ready);
  auto firstConn = firstAccept.get().value();
  ASSERT_TRUE(firstConn);
  RawClient second(port);
  asio::post(listener->executor(), [listener, firstConn] { listener->giveBack(firstConn); });

  // The given-back one comes before the one waiting in the backlog.
  auto again = acceptOnce(listener).get();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, firstConn);
  EXPECT_FALSE((*again)->closed());
  auto secondConn = acceptOnce(listener).get().value();
  ASSERT_TRUE(secondConn);
  EXPECT_NE(secondConn, firstConn);

  // One given back and never accepted again goes with the listener.
  asio::post(listener->executor(), [listener, secondConn] { listener->giveBack(secondConn); });
  settle(listener);
  listener->close();
  EXPECT_EQ(second.readToEnd(), "");
  EXPECT_FALSE(RawClient(port).connected());
}

}  // namespace
}  // namespace http

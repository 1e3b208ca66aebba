// The client's idle pool on real loopback connections: what it hands back,
// to whom, and what it closes instead.
#include "http/idle_pool.h"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using http::detail::Conn;
using http::detail::IdlePool;
using http::detail::IdlePoolOptions;

class IdlePoolTest : public ::testing::Test {
 protected:
  // A connection to a loopback server whose end the test keeps in `peers_`.
  std::unique_ptr<Conn> connect(std::string key, const void* context) {
    tcp::socket client(ioc_);
    client.connect(acceptor_.local_endpoint());
    peers_.push_back(acceptor_.accept());
    auto conn = std::make_unique<Conn>();
    conn->stream = std::make_unique<http::detail::AnyStream>(std::move(client));
    conn->key = std::move(key);
    conn->context = context;
    return conn;
  }
  // Whether the pool closed the connection whose server end is `peer`.
  static bool closedByPool(tcp::socket& peer) {
    char byte;
    boost::system::error_code ec;
    peer.non_blocking(true, ec);  // an open connection has nothing to read
    peer.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof;
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_, {asio::ip::make_address("127.0.0.1"), 0}};
  std::vector<tcp::socket> peers_;
  const int contextA_ = 0, contextB_ = 0;  // two distinct addresses standing for contexts
};

TEST_F(IdlePoolTest, HandsBackTheConnectionPutForTheSameRouteAndContextOnly) {
  auto pool = std::make_shared<IdlePool>(IdlePoolOptions{});
  auto conn = connect("a", &contextA_);
  Conn* raw = conn.get();
  pool->put(std::move(conn));
  EXPECT_EQ(pool->size(), 1u);
  EXPECT_EQ(pool->take(&contextA_, "b"), nullptr) << "another route";
  EXPECT_EQ(pool->take(&contextB_, "a"), nullptr) << "a socket of another context";
  auto back = pool->take(&contextA_, "a");
  EXPECT_EQ(back.get(), raw);
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_EQ(pool->take(&contextA_, "a"), nullptr) << "taken once only";
}

TEST_F(IdlePoolTest, ClosesWhatIsOverThePerRouteOrTotalCap) {
  struct Case {
    const char* name;
    IdlePoolOptions options;
    std::vector<std::string> keys;  // put in this order
    std::vector<bool> kept;         // per put
  };
  const Case cases[] = {
      {"per route", {.maxPerKey = 2, .maxTotal = 10}, {"a", "a", "a", "b"}, {true, true, false, true}},
      {"total", {.maxPerKey = 10, .maxTotal = 2}, {"a", "b", "c", "a"}, {true, true, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peers_.clear();
    auto pool = std::make_shared<IdlePool>(c.options);
    for (const auto& key : c.keys) pool->put(connect(key, &contextA_));
    std::size_t keptCount = 0;
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      EXPECT_EQ(closedByPool(peers_[i]), !c.kept[i]) << "put " << i;
      keptCount += c.kept[i];
    }
    EXPECT_EQ(pool->size(), keptCount);
    std::size_t taken = 0;
    for (const char* key : {"a", "b", "c"})
      while (pool->take(&contextA_, key)) ++taken;
    EXPECT_EQ(taken, keptCount);
    // What was taken is the caller's again: the caps count only idle ones.
    for (std::size_t i = 0; i < keptCount; ++i) pool->put(connect("d", &contextA_));
    EXPECT_EQ(pool->size(), std::min(keptCount, std::min(c.options.maxPerKey, c.options.maxTotal)));
  }
}

TEST_F(IdlePoolTest, DropsAConnectionPastTheIdleLimitOrClosedByItsServer) {
  {
    SCOPED_TRACE("past the idle limit");
    auto pool = std::make_shared<IdlePool>(IdlePoolOptions{.idleLimit = std::chrono::milliseconds(-1)});
    pool->put(connect("a", &contextA_));
    EXPECT_EQ(pool->take(&contextA_, "a"), nullptr);
    EXPECT_TRUE(closedByPool(peers_.back()));
  }
  {
    SCOPED_TRACE("closed by its server");
    auto pool = std::make_shared<IdlePool>(IdlePoolOptions{});
    auto conn = connect("a", &contextA_);
    auto& socket = conn->stream->tcp();
    pool->put(std::move(conn));
    peers_.back().close();
    socket.wait(tcp::socket::wait_read);  // the end of stream has arrived
    EXPECT_EQ(pool->take(&contextA_, "a"), nullptr);
    EXPECT_EQ(pool->size(), 0u);
  }
}

TEST_F(IdlePoolTest, SweepDropsConnectionsTheirServersClosedWithoutATake) {
  auto pool = std::make_shared<IdlePool>(IdlePoolOptions{.sweepPeriod = std::chrono::milliseconds(1)});
  auto closing = connect("a", &contextA_);
  auto& socket = closing->stream->tcp();
  pool->put(std::move(closing));
  pool->put(connect("a", &contextA_));
  peers_.front().close();
  socket.wait(tcp::socket::wait_read);  // the end of stream has arrived
  // The sweep re-arms its timer while connections stay idle, so the context
  // always has a next handler to run; a few sweeps must have dropped it.
  for (int i = 0; i < 10 && pool->size() != 1; ++i) ASSERT_EQ(ioc_.run_one(), 1u);
  EXPECT_EQ(pool->size(), 1u);
  EXPECT_NE(pool->take(&contextA_, "a"), nullptr);
}

TEST_F(IdlePoolTest, SweepEndsOnceTakesHaveLeftNothingIdleAndStartsAgainOnAPut) {
  auto pool = std::make_shared<IdlePool>(IdlePoolOptions{.sweepPeriod = std::chrono::milliseconds(1)});
  pool->put(connect("a", &contextA_));
  auto conn = pool->take(&contextA_, "a");
  ASSERT_NE(conn, nullptr);
  // Nothing is idle: no timer may keep the context awake, so it runs out of
  // work well before the time is up.
  ioc_.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(ioc_.stopped());
  pool->put(std::move(conn));
  EXPECT_EQ(pool->size(), 1u);
  ioc_.restart();
  EXPECT_EQ(ioc_.run_one(), 1u) << "a sweep again";
  EXPECT_NE(pool->take(&contextA_, "a"), nullptr);
}

TEST_F(IdlePoolTest, CloseIdleClosesAllAndForGoodRefusesLaterPuts) {
  auto pool = std::make_shared<IdlePool>(IdlePoolOptions{});
  pool->put(connect("a", &contextA_));
  pool->put(connect("b", &contextB_));
  pool->closeIdle(false);
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_TRUE(closedByPool(peers_[0]));
  EXPECT_TRUE(closedByPool(peers_[1]));
  pool->put(connect("a", &contextA_));
  EXPECT_EQ(pool->size(), 1u) << "not for good: still pools";
  pool->closeIdle(true);
  pool->put(connect("a", &contextA_));
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_TRUE(closedByPool(peers_.back()));
}

}  // namespace

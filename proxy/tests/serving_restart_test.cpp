// The serving loop with real sockets: restarts close idle keep-alive
// connections and open tunnels, the next connection is decided on the new
// list, repeated restarts keep the port served, a coroutine on an I/O thread
// restarts without blocking it, a socket that fails for good is replaced on
// the same port, the history does not grow, a taken port is retried, and
// the client connection limit follows the open-file limit. And one pass of
// serving on the kept port: ending it cancels only its own accept, and a
// connection accepted as it ends goes to the next pass.
#include "proxy/serving.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#ifdef __linux__
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "platform/io_threads.h"
#include "platform/os.h"
#include "proxy/blockpage/blockpage.h"
#include "proxy/blockrules.h"
#include "tests/support/echo_server.h"
#include "tests/support/engine_client.h"
#include "tests/support/engine_log.h"
#include "tests/support/eventually.h"
#include "tests/support/http_requests.h"

namespace proxy {
namespace {

using testsupport::CapturedLines;
using testsupport::connectRequest;
using testsupport::eventually;
using testsupport::RawClient;
using namespace std::chrono_literals;

std::string nonProxyGet() { return "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"; }

class ServingTest : public ::testing::Test {
 protected:
  // Starts the loop on a port of the system's choice, then pins the port so
  // that every restart listens on the same one.
  ServingTest() : page_(blockpage::Blockpage::load().value()) {
    page_->regenerateBlockpage();
    vp_ = std::make_unique<VarnelProxy>(rules_, *page_, nullptr, "0");
    loop_ = std::jthread([this](std::stop_token stop) { serveLoop(*vp_, stop); });
    EXPECT_TRUE(eventually([&] { return vp_->currentListener() != nullptr; }));
    port_ = vp_->currentListener()->Addr().port();
    vp_->setProxyPort(std::to_string(port_));
  }

  ~ServingTest() override {
    loop_.request_stop();
    loop_.join();
  }

  // Waits until the loop serves a listener other than `old`.
  std::shared_ptr<historyListener> nextListener(const std::shared_ptr<historyListener>& old) {
    std::shared_ptr<historyListener> now;
    EXPECT_TRUE(eventually([&] {
      now = vp_->currentListener();
      return now && now != old;
    }));
    return now;
  }

  // A new connection to the port gets its answer (a non-proxy request's 500).
  bool answersANewConnection() {
    RawClient client(port_);
    if (!client.connected() || !client.send(nonProxyGet())) return false;
    auto res = client.readResponse(false, 2s);
    return res && res->result_int() == 500u;
  }

  BlockRules rules_;
  std::unique_ptr<blockpage::Blockpage> page_;
  std::unique_ptr<VarnelProxy> vp_;
  std::jthread loop_;
  std::uint16_t port_ = 0;
};

TEST_F(ServingTest, ARestartClosesIdleAndTunnelConnectionsAndTheNextOnesAreDecidedOnTheNewList) {
  CapturedLines log(CapturedLines::Sink::Log);
  testsupport::EchoServer echo;
  std::string target = "127.0.0.1:" + std::to_string(echo.port());

  RawClient idle(port_);
  ASSERT_TRUE(idle.send(nonProxyGet()));
  auto first = idle.readResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->result_int(), 500u);

  RawClient tunnel(port_);
  ASSERT_TRUE(tunnel.send(connectRequest(target) + "ping"));
  EXPECT_EQ(tunnel.read(23), "HTTP/1.0 200 OK\r\n\r\nping");

  auto before = vp_->currentListener();
  ASSERT_TRUE(rules_.updateBlockSites({target, "blocked.test"}));
  closeServer(*vp_);

  // closeServer returns after the closes: both clients see the end at once.
  EXPECT_EQ(idle.readToEnd(), "");
  EXPECT_EQ(tunnel.readToEnd(), "");
  EXPECT_TRUE(log.waitFor("[002] WARN: Error copying to client: "));
  EXPECT_EQ(log.count("WARN: Error copying to client: "), 1u);
  EXPECT_TRUE(eventually([&] { return echo.open() == 0; }));

  nextListener(before);
  {
    // A fresh engine: its first request is number 1 again.
    testsupport::EchoServer other;
    RawClient allowed(port_);
    ASSERT_TRUE(allowed.send(connectRequest("127.0.0.1:" + std::to_string(other.port())) + "pong"));
    EXPECT_EQ(allowed.read(23), "HTTP/1.0 200 OK\r\n\r\npong");

    RawClient refused(port_);
    ASSERT_TRUE(refused.send(connectRequest(target)));
    EXPECT_EQ(refused.readToEnd(), "");

    RawClient plain(port_);
    ASSERT_TRUE(plain.send(testsupport::proxyGet("http://www.blocked.test/page")));
    auto blocked = plain.readResponse();
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->result_int(), 403u);
    EXPECT_EQ((*blocked)[boost::beast::http::field::content_type], "text/html");
    EXPECT_EQ(blocked->body(), *page_->currentBlockpage());

    closeServer(*vp_);
    EXPECT_EQ(allowed.readToEnd(), "");
    EXPECT_TRUE(log.waitFor("[001] WARN: Error copying to client: "));
  }
}

TEST_F(ServingTest, RestartsInQuickSuccessionKeepThePortServed) {
  for (int round = 0; round < 5; ++round) {
    // Two restarts at once from two control threads, then one more.
    std::thread a([&] { closeServer(*vp_); });
    std::thread b([&] { closeServer(*vp_); });
    a.join();
    b.join();
    closeServer(*vp_);
  }
  EXPECT_TRUE(eventually([&] { return answersANewConnection(); }));
}

TEST_F(ServingTest, ACoroutineOnAnIoThreadRestartsWithoutBlockingIt) {
  CapturedLines log(CapturedLines::Sink::Log);
  testsupport::EchoServer echo;
  std::string target = "127.0.0.1:" + std::to_string(echo.port());
  // Connections go to the I/O threads in turn: some of them live on the
  // thread that the restarting coroutine runs on.
  std::vector<std::unique_ptr<RawClient>> idle, tunnels;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(idle.back()->send(nonProxyGet()));
    ASSERT_TRUE(idle.back()->readResponse());
    tunnels.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(tunnels.back()->send(connectRequest(target) + "ping"));
    ASSERT_EQ(tunnels.back()->read(23), "HTTP/1.0 200 OK\r\n\r\nping");
  }

  auto before = vp_->currentListener();
  // The acceptor's strand, on the first I/O thread.
  auto ex = before->executor();
  auto* strand = ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>();
  ASSERT_NE(strand, nullptr);
  // Whether the coroutine resumed on its own executor; checked at once, as
  // co_spawn would carry a wrong resumption back before its completion.
  auto restart = [&]() -> boost::asio::awaitable<bool> {
    co_await restartProxy(*vp_);
    co_return strand->running_in_this_thread();
  };
  // Two at once, as two control calls may be.
  auto first = boost::asio::co_spawn(ex, restart(), boost::asio::use_future);
  auto second = boost::asio::co_spawn(ex, restart(), boost::asio::use_future);
  for (auto* restarted : {&first, &second}) {
    ASSERT_EQ(restarted->wait_for(10s), std::future_status::ready) << "the restart waits for its own thread";
    EXPECT_TRUE(restarted->get()) << "resumed outside the coroutine's executor";
  }

  for (auto& c : idle) EXPECT_EQ(c->readToEnd(), "");
  for (auto& c : tunnels) EXPECT_EQ(c->readToEnd(), "");
  EXPECT_TRUE(log.waitFor("WARN: Error copying to client: ", 10s, tunnels.size()));
  nextListener(before);
  RawClient after(port_);
  ASSERT_TRUE(after.send(nonProxyGet()));
  auto res = after.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 500u);
}

#ifdef __linux__
// The descriptor of this process's socket listening on `port`, or -1.
int listeningSocketOn(std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    sockaddr_in address{};
    socklen_t addressSize = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressSize) == 0 && address.sin_family == AF_INET &&
        ntohs(address.sin_port) == port)
      return fd;
  }
  return -1;
}
#endif

TEST_F(ServingTest, ASocketThatFailsForGoodIsReplacedOnTheSamePort) {
#ifndef __linux__
  GTEST_SKIP() << "the socket is broken with Linux's shutdown of a listening socket";
#else
  CapturedLines log(CapturedLines::Sink::Log);
  RawClient open(port_);
  ASSERT_TRUE(open.send(nonProxyGet()));
  ASSERT_TRUE(open.readResponse());
  auto before = vp_->currentListener();

  int fd = listeningSocketOn(port_);
  ASSERT_GE(fd, 0);
  // Every later accept on it fails with "invalid argument": not temporary.
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);

  EXPECT_TRUE(log.waitFor("http: Accept failed: ")) << log.text();
  EXPECT_EQ(log.count("; opening the port again\n"), 1u) << log.text();
  // Its pass ended as a restart ends one.
  EXPECT_EQ(open.readToEnd(), "");
  nextListener(before);
  EXPECT_TRUE(eventually([&] { return answersANewConnection(); }));
  EXPECT_NE(listeningSocketOn(port_), -1);
#endif
}

TEST_F(ServingTest, EndedConnectionsLeaveTheHistory) {
  auto listener = vp_->currentListener();
  RawClient kept(port_);
  ASSERT_TRUE(kept.send(nonProxyGet()));
  ASSERT_TRUE(kept.readResponse());
  for (int i = 0; i < 300; ++i) {
    RawClient client(port_);
    ASSERT_TRUE(client.send(nonProxyGet()));
    ASSERT_TRUE(client.readResponse());
  }
  // Only the connection still open stays recorded.
  EXPECT_TRUE(eventually([&] { return listener->historySize() == 1; })) << listener->historySize();
  closeServer(*vp_);
  EXPECT_EQ(kept.readToEnd(), "");
}

#ifdef __linux__
// The kernel's ids of this process's threads (never given again soon).
std::set<std::string> threadIds() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(entry.path().filename().string());
  }
  return ids;
}
#endif

TEST_F(ServingTest, ABurstOfConnectionsThatWindsDownRenewsTheIoThreads) {
#ifndef __linux__
  GTEST_SKIP() << "thread ids are read from /proc";
#else
  if (!platform::allocatorCachesPerThread()) GTEST_SKIP() << "threads are renewed only for an allocator that caches per thread";
  // New threads after a burst are what give back the memory the old ones'
  // allocator caches held; the serving loop's listener must pass the end of
  // a burst on to the threads.
  const std::set<std::string> before = threadIds();
  {
    std::vector<std::unique_ptr<RawClient>> burst;
    for (int i = 0; i < 80; ++i) {
      burst.push_back(std::make_unique<RawClient>(port_));
      ASSERT_TRUE(burst.back()->send(nonProxyGet()));
      ASSERT_TRUE(burst.back()->readResponse());
    }
  }
  EXPECT_TRUE(eventually([&] {
    for (const auto& id : threadIds()) {
      if (!before.contains(id)) return true;
    }
    return false;
  })) << "no new thread after the burst";
  // And the renewed threads serve.
  RawClient after(port_);
  ASSERT_TRUE(after.send(nonProxyGet()));
  EXPECT_TRUE(after.readResponse());
#endif
}

TEST(ServingLimits, ClientConnectionsTakeHalfTheOpenFileLimitLessTheControlReserve) {
  std::pair<std::uint64_t, std::size_t> cases[] = {
      {0, 10000}, {1024, 448}, {1048576, 524224}, {256, 64}, {129, 1}, {100, 1}};
  for (auto [limit, max] : cases) EXPECT_EQ(maxClientConnections(limit), max) << limit;
}

TEST(ServingNoLoop, ARestartBeforeTheFirstListenerDoesNothing) {
  BlockRules rules;
  auto page = blockpage::Blockpage::load().value();
  auto vp = std::make_unique<VarnelProxy>(rules, *page);
  closeServer(*vp);
  vp->CloseClientConnections();
  EXPECT_EQ(vp->currentListener(), nullptr);
  boost::asio::io_context ioc;
  auto restarted = boost::asio::co_spawn(ioc, restartProxy(*vp), boost::asio::use_future);
  ioc.run();
  EXPECT_EQ(restarted.wait_for(0s), std::future_status::ready);
}

// One accept on a pass, started on its executor.
std::future<platform::Result<std::shared_ptr<http::ServerConn>>> acceptOn(
    const std::shared_ptr<historyListener>& pass) {
  return boost::asio::co_spawn(pass->executor(), pass->Accept(), boost::asio::use_future);
}

// Returns once everything queued on `ex` so far has run.
void settle(const boost::asio::any_io_executor& ex) { boost::asio::post(ex, boost::asio::use_future).get(); }

TEST(ServingPass, EndingAPassCancelsItsOwnAcceptOnlyAndTheNextPassTakesTheWaitingConnections) {
  platform::IoThreads io(1);
  auto port = http::TcpListener::listen(io.first(), "127.0.0.1:0", &io).value();
  const auto portNumber = port->addr().port();

  auto first = std::make_shared<historyListener>(port);
  auto pending = acceptOn(first);
  settle(port->executor());
  first->Close();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(pending.get().error().is(boost::asio::error::operation_aborted));
  EXPECT_TRUE(first->closed());

  // The port still listens; an ended pass takes nothing more from it.
  RawClient waiting(portNumber);
  ASSERT_TRUE(waiting.connected());
  EXPECT_TRUE(acceptOn(first).get().error().is(boost::asio::error::operation_aborted));

  auto second = std::make_shared<historyListener>(port);
  auto accepted = acceptOn(second).get();
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(second->historySize(), 1u);
  EXPECT_EQ(first->historySize(), 0u);

  // Ending a pass that has no accept pending leaves the next pass's alone.
  auto next = acceptOn(second);
  settle(port->executor());
  auto stale = std::make_shared<historyListener>(port);
  stale->Close();
  settle(port->executor());
  EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout);
  RawClient late(portNumber);
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(next.get());
  EXPECT_EQ(second->historySize(), 2u);
  port->close();
}

// A listener whose accept completes when the test says so, and whose cancel
// comes too late to stop it (as when the kernel's accept is already done).
class LateListener : public http::Listener {
 public:
  explicit LateListener(boost::asio::io_context& ioc)
      : strand_(boost::asio::make_strand(ioc)), gate_(strand_, std::chrono::steady_clock::time_point::max()) {}
  boost::asio::awaitable<platform::Result<std::shared_ptr<http::ServerConn>>> accept() override {
    waiting_ = true;
    co_await gate_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    accepted_ = std::make_shared<http::ServerConn>(http::tcp::socket(strand_));
    co_return accepted_;
  }
  void close() override {}
  http::tcp::endpoint addr() const override { return {}; }
  boost::asio::any_io_executor executor() override { return strand_; }
  void cancelAccept() override { ++cancels_; }
  void giveBack(std::shared_ptr<http::ServerConn> conn) override { givenBack_.push_back(std::move(conn)); }

  // On the strand.
  void complete() { gate_.cancel(); }
  bool waiting_ = false;
  int cancels_ = 0;
  std::shared_ptr<http::ServerConn> accepted_;
  std::vector<std::shared_ptr<http::ServerConn>> givenBack_;

 private:
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::steady_timer gate_;
};

TEST(ServingPass, AConnectionAcceptedAsThePassEndsGoesBackForTheNextPass) {
  platform::IoThreads io(1);
  auto inner = std::make_shared<LateListener>(io.first());
  auto pass = std::make_shared<historyListener>(inner);
  auto accepted = acceptOn(pass);
  settle(inner->executor());
  ASSERT_TRUE(boost::asio::post(inner->executor(), boost::asio::use_future([&] { return inner->waiting_; })).get());

  pass->Close();
  boost::asio::post(inner->executor(), [&] { inner->complete(); });
  ASSERT_EQ(accepted.wait_for(10s), std::future_status::ready);
  auto ended = accepted.get();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is(boost::asio::error::operation_aborted)) << ended.error().message();
  settle(inner->executor());
  // Neither served by the ended pass, nor recorded in its history, nor
  // closed: handed back whole.
  EXPECT_EQ(inner->cancels_, 1);
  ASSERT_EQ(inner->givenBack_.size(), 1u);
  EXPECT_EQ(inner->givenBack_[0], inner->accepted_);
  EXPECT_FALSE(inner->givenBack_[0]->closed());
  EXPECT_EQ(pass->historySize(), 0u);
}

TEST(ServingPortTaken, TheLoopReportsAndRetriesUntilThePortIsFree) {
  CapturedLines printed(CapturedLines::Sink::Print);
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor blocker(ioc, {boost::asio::ip::make_address("0.0.0.0"), 0});
  auto port = blocker.local_endpoint().port();

  BlockRules rules;
  auto page = blockpage::Blockpage::load().value();
  auto vp = std::make_unique<VarnelProxy>(rules, *page, nullptr, std::to_string(port));
  std::jthread loop([&](std::stop_token stop) { serveLoop(*vp, stop); });
  std::string line = "Listener error: listen tcp :" + std::to_string(port) + ": bind: ";
  EXPECT_TRUE(printed.waitFor(line, 10s, 2));
  EXPECT_EQ(vp->currentListener(), nullptr);

  blocker.close();
  EXPECT_TRUE(eventually([&] { return vp->currentListener() != nullptr; }));
  RawClient client(port);
  ASSERT_TRUE(client.send(nonProxyGet()));
  auto res = client.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 500u);
}

}  // namespace
}  // namespace proxy

// Tunnel peers for the proxy tests.
#include "tests/support/echo_server.h"

#include "tests/support/loopback_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace testsupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Accepts connections and serves each in its own coroutine on a single io_context thread. The
// accept loop and the connections share one task group, which the destructor cancels and awaits.
// The counters are atomic because tests read them from other threads.
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> echo(tcp::socket socket, std::string greeting, std::atomic<std::size_t>& open) {
  if (!greeting.empty()) {
    co_await asio::async_write(socket, asio::buffer(greeting), useTuple);
  } else {
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), useTuple);
      if (ec) break;
      auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buf, n), useTuple);
      if (wec) break;
    }
  }
  boost::system::error_code ec;
  socket.close(ec);
  // Reached after read and write errors too, since useTuple returns them instead of throwing.
  --open;
}

}  // namespace

EchoServer::EchoServer(std::uint16_t port, std::string greeting, const std::string& address)
    : acceptor_(listenOnLoopback(ioc_, port, address)), greeting_(std::move(greeting)) {
  // With port 0 the system picks the number, so it is read back from the socket.
  port_ = acceptor_.local_endpoint().port();
  auto onAccept = [this](tcp::socket socket) {
    ++accepted_;
    ++open_;
    tasks_.spawn(ioc_.get_executor(), echo(std::move(socket), greeting_, open_));
  };
  tasks_.spawn(ioc_.get_executor(), acceptEach(acceptor_, onAccept));
  thread_ = std::thread([this] { ioc_.run(); });
}

EchoServer::~EchoServer() {
  // The wait needs the io_context still running, so stopping comes after it.
  tasks_.cancelAll();
  tasks_.wait();
  ioc_.stop();
  thread_.join();
}

}  // namespace testsupport

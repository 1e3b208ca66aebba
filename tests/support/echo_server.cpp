// Tunnel peers for the proxy tests.
#include "tests/support/echo_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace testsupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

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
  --open;
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, std::string greeting, std::atomic<std::size_t>& accepted,
                                 std::atomic<std::size_t>& open) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(useTuple);
    if (ec) co_return;
    ++accepted;
    ++open;
    asio::co_spawn(acceptor.get_executor(), echo(std::move(socket), greeting, open), asio::detached);
  }
}

}  // namespace

EchoServer::EchoServer(std::uint16_t port, std::string greeting)
    : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)), greeting_(std::move(greeting)) {
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(ioc_, acceptLoop(acceptor_, greeting_, accepted_, open_), asio::detached);
  thread_ = std::thread([this] { ioc_.run(); });
}

EchoServer::~EchoServer() {
  ioc_.stop();
  thread_.join();
}

}  // namespace testsupport

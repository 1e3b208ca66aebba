/*
 * Opens listening sockets, hands accepted sockets to a callback, loads a test CA certificate into
 * a TLS context, and builds a port on which connects hang. An acceptor from listenOnLoopback can
 * be given to acceptEach, which loops on it as a coroutine. UnansweringPort instead drives its own
 * io_context, and only inside its constructor, which blocks meanwhile.
 */
#include "tests/support/loopback_server.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

#include "tests/support/test_ca.h"

namespace testsupport {

namespace asio = boost::asio;
using asio::ip::tcp;

tcp::acceptor listenOnLoopback(asio::io_context& ioc, std::uint16_t port, const std::string& address) {
  tcp::endpoint endpoint(asio::ip::make_address(address), port);
  tcp::acceptor acceptor(ioc);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  return acceptor;
}

UnansweringPort::UnansweringPort(const std::string& address, std::uint16_t port) : acceptor_(ioc_) {
  tcp::endpoint endpoint(asio::ip::make_address(address), port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  // The shortest queue there is; connections fill it until one hangs.
  acceptor_.listen(0);
  constexpr int kMostFillers = 8;
  constexpr auto kHangSign = std::chrono::milliseconds(300);
  // A connect that completes, even with an error, counts as answered and its socket is kept; one
  // still pending after 300 ms sets silent_ and ends the loop.
  for (int i = 0; i < kMostFillers && !silent_; ++i) {
    auto socket = std::make_unique<tcp::socket>(ioc_);
    bool done = false;
    socket->async_connect(endpoint, [&done](boost::system::error_code) { done = true; });
    // Running out of work leaves the context stopped; without the restart the next run_for would
    // return at once and look like a hang.
    ioc_.restart();
    ioc_.run_for(kHangSign);
    if (!done) {
      silent_ = true;
      // The hanging connect is given up; its SYN stays unanswered.
      socket->close();
      // The aborted handler writes to done, so it has to run before this round's locals go.
      ioc_.restart();
      ioc_.run();
    }
    fillers_.push_back(std::move(socket));
  }
}

UnansweringPort::~UnansweringPort() {
  for (auto& socket : fillers_) {
    boost::system::error_code ignored;
    socket->close(ignored);
  }
}

asio::awaitable<void> acceptEach(tcp::acceptor& acceptor, std::function<void(tcp::socket)> onAccept) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Closed, or the task cancelled: accepting is over.
      auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
      if (!acceptor.is_open() || cancelled != asio::cancellation_type::none) co_return;
      continue;
    }
    onAccept(std::move(socket));
  }
}

std::unique_ptr<asio::ssl::context> tlsServerContext(const TestCa& ca, const std::string& name) {
  auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  const auto& leaf = ca.leafFor(name);
  // The certificate goes in first, so that OpenSSL can check the key against it.
  SSL_CTX_use_certificate(tls->native_handle(), leaf.cert);
  SSL_CTX_use_PrivateKey(tls->native_handle(), leaf.key);
  return tls;
}

}  // namespace testsupport

// The scripted test peer: one coroutine per connection on the peer's thread.
#include "tests/support/scripted_peer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tests/support/loopback_server.h"

namespace testsupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

ScriptedPeer::ScriptedPeer(Script script) : acceptor_(listenOnLoopback(ioc_)), script_(std::move(script)) {
  port_ = acceptor_.local_endpoint().port();
  // A member coroutine, not a lambda: a lambda's coroutine refers to its
  // closure, which ends with the accept loop, before the connections do.
  auto onAccept = [this](tcp::socket socket) {
    ++accepted_;
    ++open_;
    tasks_.spawn(ioc_.get_executor(), play(std::move(socket)));
  };
  tasks_.spawn(ioc_.get_executor(), acceptEach(acceptor_, onAccept));
  thread_ = std::thread([this] { ioc_.run(); });
}

asio::awaitable<void> ScriptedPeer::play(tcp::socket socket) {
  std::string seen;
  char buf[16384];
  // Reads once; false when the other side has ended or failed.
  auto readMore = [&]() -> asio::awaitable<bool> {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), useTuple);
    if (n > 0) {
      seen.append(buf, n);
      std::lock_guard lock(mutex_);
      received_.append(buf, n);
    }
    co_return !ec;
  };
  bool more = true;
  if (script_.await == Script::Await::Header) {
    while (more && seen.find("\r\n\r\n") == std::string::npos) more = co_await readMore();
  } else if (script_.await == Script::Await::End) {
    while (more) more = co_await readMore();
  }
  if (script_.pace.count() == 0) {
    if (!script_.answer.empty()) co_await asio::async_write(socket, asio::buffer(script_.answer), useTuple);
  } else {
    asio::steady_timer timer(socket.get_executor());
    for (char c : script_.answer) {
      timer.expires_after(script_.pace);
      co_await timer.async_wait(useTuple);
      co_await asio::async_write(socket, asio::buffer(&c, 1), useTuple);
    }
  }
  boost::system::error_code ec;
  if (script_.then == Script::Then::HalfClose) socket.shutdown(tcp::socket::shutdown_send, ec);
  if (script_.then != Script::Then::Close) {
    while (more) more = co_await readMore();
  }
  socket.close(ec);
  --open_;
}

ScriptedPeer::~ScriptedPeer() {
  tasks_.cancelAll();
  tasks_.wait();
  ioc_.stop();
  thread_.join();
}

std::string ScriptedPeer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

}  // namespace testsupport

// TCP, in-memory and scripted control connections.
#include "control/bytes/connection.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "control/errors.h"
#include "platform/text.h"

namespace control {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

platform::Error transportError(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return eofError();
  return platform::Error(ec.message(), kTransport);
}

// Reads and writes try the socket at once, and wait only when it has
// nothing to give or no room to take: a call's bytes then cost no turn of
// the I/O thread's loop beyond the wake-up that they arrived.
class TcpConnection final : public Connection {
 public:
  explicit TcpConnection(tcp::socket socket) : socket_(std::move(socket)) {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  asio::any_io_executor executor() override { return socket_.get_executor(); }

  asio::awaitable<void> waitReadable() override {
    co_await socket_.async_wait(tcp::socket::wait_read, useTuple);
  }

  asio::awaitable<platform::Result<std::size_t>> readSome(std::span<std::uint8_t> into) override {
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(into.data(), into.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      std::tie(ec, n) = co_await socket_.async_read_some(asio::buffer(into.data(), into.size()), useTuple);
    }
    if (n != 0) co_return n;
    co_return transportError(ec ? ec : asio::error::eof);
  }

  asio::awaitable<platform::Error> write(std::span<const std::uint8_t> bytes) override {
    boost::system::error_code ec;
    std::size_t done = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      done = 0;
    }
    if (!ec && done < bytes.size()) {
      std::size_t more = 0;
      std::tie(ec, more) =
          co_await asio::async_write(socket_, asio::buffer(bytes.data() + done, bytes.size() - done), useTuple);
    }
    if (ec) co_return transportError(ec);
    co_return platform::Error();
  }

  void close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  tcp::socket socket_;
};

// One direction of an in-memory pair: what the writing end has written and
// the reading end has not yet read.
struct PairBuffer {
  std::mutex mutex;
  std::deque<std::uint8_t> bytes;
  bool writerClosed = false;  // end of stream once drained
  bool readerClosed = false;  // writes fail, reads end at once
  // Wakes the reading end's wait; set by the reading end for its life.
  std::function<void()> wakeReader;
};

// The wake-up of one waiting end: a timer that never expires, cancelled on
// the end's executor when there is news.
struct Waker {
  explicit Waker(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  bool woken = false;
};

class PairEnd final : public Connection {
 public:
  PairEnd(asio::any_io_executor ex, std::shared_ptr<PairBuffer> in, std::shared_ptr<PairBuffer> out,
          std::size_t maxRead)
      : ex_(ex), in_(std::move(in)), out_(std::move(out)), maxRead_(maxRead), waker_(std::make_shared<Waker>(ex)) {
    std::lock_guard lock(in_->mutex);
    in_->wakeReader = [ex, waker = waker_] {
      asio::post(ex, [waker] {
        waker->woken = true;
        waker->timer.cancel();
      });
    };
  }
  ~PairEnd() override {
    closeBoth();
    std::lock_guard lock(in_->mutex);
    in_->wakeReader = nullptr;
  }

  asio::any_io_executor executor() override { return ex_; }

  asio::awaitable<void> waitReadable() override {
    for (;;) {
      waker_->woken = false;
      {
        std::lock_guard lock(in_->mutex);
        if (!in_->bytes.empty() || in_->writerClosed || in_->readerClosed) co_return;
      }
      if (!co_await wait()) co_return;
    }
  }

  asio::awaitable<platform::Result<std::size_t>> readSome(std::span<std::uint8_t> into) override {
    for (;;) {
      waker_->woken = false;
      {
        std::lock_guard lock(in_->mutex);
        if (in_->readerClosed) co_return eofError();
        if (!in_->bytes.empty()) {
          const std::size_t n = std::min({into.size(), in_->bytes.size(), maxRead_});
          std::copy_n(in_->bytes.begin(), n, into.begin());
          in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
          co_return n;
        }
        if (in_->writerClosed) co_return eofError();
      }
      if (!co_await wait()) co_return platform::Error("read cancelled", kTransport);
    }
  }

  asio::awaitable<platform::Error> write(std::span<const std::uint8_t> bytes) override {
    std::function<void()> wake;
    {
      std::lock_guard lock(out_->mutex);
      if (out_->readerClosed || out_->writerClosed) co_return platform::Error("write on closed pipe", kTransport);
      out_->bytes.insert(out_->bytes.end(), bytes.begin(), bytes.end());
      wake = out_->wakeReader;
    }
    if (wake) wake();
    co_return platform::Error();
  }

  void close() override { closeBoth(); }

 private:
  // False when the wait was cancelled rather than woken.
  asio::awaitable<bool> wait() {
    auto waker = waker_;
    co_await waker->timer.async_wait(useTuple);
    co_return waker->woken;
  }

  void closeBoth() {
    for (PairBuffer* b : {in_.get(), out_.get()}) {
      std::function<void()> wake;
      {
        std::lock_guard lock(b->mutex);
        if (b == in_.get()) {
          b->readerClosed = true;
        } else {
          b->writerClosed = true;
        }
        wake = b->wakeReader;
      }
      if (wake) wake();
    }
  }

  asio::any_io_executor ex_;
  std::shared_ptr<PairBuffer> in_, out_;
  std::size_t maxRead_;
  std::shared_ptr<Waker> waker_;
};

class SourceConnection final : public Connection {
 public:
  SourceConnection(asio::any_io_executor ex, Source& in) : ex_(std::move(ex)), in_(in) {}

  asio::any_io_executor executor() override { return ex_; }
  asio::awaitable<void> waitReadable() override { co_return; }
  asio::awaitable<platform::Result<std::size_t>> readSome(std::span<std::uint8_t> into) override {
    if (closed_) co_return eofError();
    co_return in_.readSome(into);
  }
  asio::awaitable<platform::Error> write(std::span<const std::uint8_t>) override {
    if (closed_) co_return platform::Error("write on a closed connection", kTransport);
    co_return platform::Error();
  }
  void close() override { closed_ = true; }

 private:
  asio::any_io_executor ex_;
  Source& in_;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Connection> tcpConnection(tcp::socket socket) {
  // Every message group goes out in one write; waiting to coalesce only adds
  // latency to each call.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  return std::make_unique<TcpConnection>(std::move(socket));
}

asio::awaitable<platform::Result<std::unique_ptr<Connection>>> dialConnection(std::string address) {
  auto split = platform::splitHostPort(address);
  if (!split.hasPort) {
    co_return platform::Error("dial tcp " + std::string(address) + ": missing port in address", kTransport);
  }
  const std::string host(split.host), port(split.port);
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  char* end = nullptr;
  const unsigned long number = std::strtoul(port.c_str(), &end, 10);
  if (!ec && !port.empty() && *end == '\0' && number <= 65535) {
    // An address needs no lookup, and so no resolver thread.
    std::tie(ec) = co_await socket.async_connect({literal, static_cast<unsigned short>(number)}, useTuple);
  } else {
    tcp::resolver resolver(ex);
    auto [resolveError, endpoints] = co_await resolver.async_resolve(host, port, useTuple);
    if (resolveError) co_return platform::Error(resolveError.message(), kTransport);
    tcp::endpoint connected;
    std::tie(ec, connected) = co_await asio::async_connect(socket, endpoints, useTuple);
  }
  if (ec) co_return platform::Error(ec.message(), kTransport);
  co_return tcpConnection(std::move(socket));
}

std::pair<std::unique_ptr<Connection>, std::unique_ptr<Connection>> connectionPair(asio::any_io_executor a,
                                                                                   asio::any_io_executor b,
                                                                                   std::size_t maxReadSize) {
  auto ab = std::make_shared<PairBuffer>(), ba = std::make_shared<PairBuffer>();
  maxReadSize = std::max<std::size_t>(maxReadSize, 1);
  return {std::make_unique<PairEnd>(a, ba, ab, maxReadSize), std::make_unique<PairEnd>(b, ab, ba, maxReadSize)};
}

std::unique_ptr<Connection> sourceConnection(asio::any_io_executor ex, Source& in) {
  return std::make_unique<SourceConnection>(std::move(ex), in);
}

}  // namespace control

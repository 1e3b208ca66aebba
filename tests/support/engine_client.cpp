// Raw-socket client for the proxy tests.
#include "tests/support/engine_client.h"

#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>

namespace testsupport {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Every client's socket belongs to this context, which nothing runs: the
// clients make blocking calls only, and one context spares each of them the
// descriptors of a context of its own.
asio::io_context& blockingContext() {
  // Built on first use and initialised once, even when several threads create their first client
  // together.
  static asio::io_context ioc;
  return ioc;
}

}  // namespace

RawClient::RawClient(std::uint16_t port) : socket_(blockingContext()) {
  // connect() opens the socket itself; a failure lands in connectError_ instead of throwing.
  socket_.connect({asio::ip::address_v4::loopback(), port}, connectError_);
  connected_ = !connectError_;
}

RawClient::RawClient(std::uint16_t port, const std::string& from) : socket_(blockingContext()) {
  boost::system::error_code ec;
  auto local = asio::ip::make_address_v4(from, ec);
  if (!ec) socket_.open(tcp::v4(), ec);
  // Port 0 lets the system pick the local port. Each step runs only if the one before it
  // succeeded, so an address that does not parse leaves connected() false.
  if (!ec) socket_.bind({local, 0}, ec);
  if (!ec) socket_.connect({asio::ip::address_v4::loopback(), port}, ec);
  connected_ = !ec;
}

RawClient::~RawClient() = default;

bool RawClient::send(const std::string& bytes) {
  boost::system::error_code ec;
  // Repeats until the whole buffer has gone out or an error occurs; on false, part of the bytes
  // may already have been sent.
  asio::write(socket_, asio::buffer(bytes), ec);
  return !ec;
}

void RawClient::shutdownSend() {
  boost::system::error_code ignored;
  // Ends the sending direction only, so the peer's answer can still be read.
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

bool RawClient::closedByPeer() {
  boost::system::error_code ec, ignored;
  char byte = 0;
  socket_.non_blocking(true, ec);
  // Peeking leaves the byte in the socket for fill(). Unread data ahead of the close makes this
  // succeed, and an idle open connection gives would_block; both count as not closed.
  if (!ec) socket_.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  socket_.non_blocking(false, ignored);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

bool RawClient::fill(std::chrono::steady_clock::time_point deadline) {
  // Measured afresh on each call, so one deadline bounds a caller's whole loop however many small
  // pieces arrive.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  // Asio's own portable wait for readability with a time-out (poll on POSIX,
  // select on Windows).
  boost::system::error_code ec;
  if (asio::detail::socket_ops::poll_read(socket_.native_handle(), 0, static_cast<int>(left.count()), ec) <= 0) {
    return false;
  }
  char buf[65536];
  std::size_t n = socket_.receive(asio::buffer(buf), 0, ec);
  if (ec || n == 0) return false;
  pending_.append(buf, n);
  return true;
}

std::string RawClient::read(std::size_t n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pending_.size() < n && fill(deadline)) {
  }
  // With 8 bytes pending and n = 5, the first 5 go out and 3 stay for the next call.
  std::string out = pending_.substr(0, std::min(n, pending_.size()));
  pending_.erase(0, out.size());
  return out;
}

std::optional<std::string> RawClient::readToEnd(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) {
  }
  if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
  return std::exchange(pending_, {});
}

std::optional<bhttp::response<bhttp::string_body>> RawClient::readResponse(bool head,
                                                                           std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  parser.skip(head);
  raw_.clear();
  for (;;) {
    boost::system::error_code ec;
    // Stops at the end of this response, so bytes of a following one stay in pending_ for the next
    // call.
    while (!pending_.empty() && !parser.is_done()) {
      std::size_t used = parser.put(boost::asio::buffer(pending_), ec);
      // Not a failure: pending_ is kept and offered again once fill() has added to it.
      if (ec == bhttp::error::need_more) {
        ec = {};
        break;
      }
      if (ec) return std::nullopt;
      raw_ += pending_.substr(0, used);
      pending_.erase(0, used);
      if (used == 0) break;
    }
    if (parser.is_done()) return parser.release();
    if (!fill(deadline)) {
      // A body that runs to the connection's end.
      if (!parser.got_some()) return std::nullopt;
      // The parser judges the end: 4 body bytes under Content-Length 10 are an error, while a body
      // of undeclared length is complete.
      parser.put_eof(ec);
      if (!ec && parser.is_done()) return parser.release();
      return std::nullopt;
    }
  }
}

std::uint16_t freePort() {
  asio::io_context ioc;
  // Port 0 makes the system choose. The acceptor closes on return, which frees the port for the
  // caller but reserves nothing.
  tcp::acceptor acceptor(ioc, {asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

std::string proxyGet(const std::string& url, const std::string& extraHeaders) {
  std::string host;
  if (auto u = boost::urls::parse_uri(url)) host = std::string(u->encoded_host_and_port());
  return "GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\n" + extraHeaders + "\r\n";
}

}  // namespace testsupport

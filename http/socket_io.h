// Reads and writes that go straight to a plain TCP socket, for the server,
// the outgoing client and the tunnels. An asynchronous socket operation that
// could finish at once still hands its result back through the event loop:
// one more trip through the queue, and (while the thread has nothing else to
// do) one more poll of the sockets, for every read and write. A call to the
// socket itself in non-blocking mode finishes at once or says it would
// block, and only then is the event loop needed. Not for use outside the
// HTTP files.
#pragma once

#include <cstddef>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/error_code.hpp>

namespace http::detail {

// A relay whose source and destination both keep up moves its bytes with
// these calls alone and never returns to the event loop: after this many
// bytes it gives the other connections of its thread a turn.
inline constexpr std::size_t relayTurnBytes = 1024 * 1024;

// The error of a socket call that could not go on at once.
inline bool wouldBlock(const boost::system::error_code& ec) {
  return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

// The socket itself, switched to non-blocking mode (once per socket): its
// asynchronous operations work as before in that mode. Null when the switch
// fails, and the caller goes the asynchronous way.
inline boost::asio::ip::tcp::socket* directSocket(boost::asio::ip::tcp::socket& socket) {
  if (!socket.non_blocking()) {
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) return nullptr;
  }
  return &socket;
}

// Any other stream (TLS) is read and written through its own asynchronous
// operations.
template <class Stream>
boost::asio::ip::tcp::socket* directSocket(Stream&) {
  return nullptr;
}

// Writes what `sr` has to give, as Beast's async_write does (or only the
// header, as async_write_header does), going to the socket itself first
// when `stream` is plain TCP: the event loop is entered only when the socket
// has no room. need_buffer is returned as Beast returns it, for a
// buffer_body that is out of bytes.
template <class Stream, bool isRequest, class Body, class Fields>
boost::asio::awaitable<boost::system::error_code> writeMessage(
    Stream& stream, boost::beast::http::serializer<isRequest, Body, Fields>& sr, bool headerOnly = false) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  if (auto* socket = directSocket(stream)) {
    boost::system::error_code ec;
    if (headerOnly) {
      bhttp::write_header(*socket, sr, ec);
    } else {
      bhttp::write(*socket, sr, ec);
    }
    if (!wouldBlock(ec)) co_return ec;
  }
  // What the socket took is consumed from `sr`; the rest goes out from there.
  auto [ec, n] = headerOnly ? co_await bhttp::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable))
                            : co_await bhttp::async_write(stream, sr, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

}  // namespace http::detail

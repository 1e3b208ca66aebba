// Reads and writes that go straight to a plain TCP socket, for the server,
// the outgoing client and the tunnels. An asynchronous socket operation that
// could finish at once still hands its result back through the event loop:
// one more trip through the queue, and (while the thread has nothing else to
// do) one more poll of the sockets, for every read and write. A call to the
// socket itself in non-blocking mode finishes at once or says it would
// block, and only then is the event loop needed. Not for use outside the
// HTTP files.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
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

// One gathered write of what a serializer offers: Beast offers a header as
// one piece per line, each a few dozen bytes. The small pieces are copied
// together (on the stack, for this call only) so that the kernel gets a few
// buffers instead of one per line, and the sequence of pieces is walked once
// instead of through Beast's views at every step of the write.
class GatheredPieces {
 public:
  // Pieces shorter than this are copied together; longer ones (a body) go
  // as they are.
  static constexpr std::size_t kCopyBelow = 256;
  // Bytes of small pieces copied per write; what does not fit goes in the
  // next write.
  static constexpr std::size_t kCopyRoom = 2048;
  // Buffers handed to one write.
  static constexpr std::size_t kMaxBuffers = 16;

  // Takes `piece` into this write; false once the write is full (the piece
  // and those after it wait for the next one).
  bool add(boost::asio::const_buffer piece) {
    std::size_t size = piece.size();
    if (size == 0) return true;
    if (size < kCopyBelow && used_ + size <= kCopyRoom) {
      char* at = copied_ + used_;
      bool extends =
          count_ > 0 && static_cast<const char*>(buffers_[count_ - 1].data()) + buffers_[count_ - 1].size() == at;
      if (!extends && count_ == kMaxBuffers) return false;
      std::memcpy(at, piece.data(), size);
      used_ += size;
      if (extends) {
        auto& last = buffers_[count_ - 1];
        last = boost::asio::const_buffer(last.data(), last.size() + size);
      } else {
        buffers_[count_++] = boost::asio::const_buffer(at, size);
      }
      return true;
    }
    if (count_ == kMaxBuffers) return false;
    buffers_[count_++] = piece;
    return true;
  }
  std::span<const boost::asio::const_buffer> buffers() const { return {buffers_.data(), count_}; }

 private:
  char copied_[kCopyRoom];
  std::array<boost::asio::const_buffer, kMaxBuffers> buffers_;
  std::size_t count_ = 0;
  std::size_t used_ = 0;
};

// How far a write of a head and a tail straight to a socket got.
struct HeadAndTail {
  std::size_t headSize = 0;
  std::size_t written = 0;
  boost::system::error_code ec;
};

// One gathered write of the bytes of `head` (a buffer sequence) and then
// those of `tail`, to `socket` (non-blocking, or null for none); a head too
// large to gather in one write is not written here at all.
template <class Head>
HeadAndTail writeHeadAndTail(boost::asio::ip::tcp::socket* socket, const Head& head, boost::asio::const_buffer tail) {
  HeadAndTail out;
  GatheredPieces gathered;
  bool whole = socket != nullptr;
  for (auto it = boost::asio::buffer_sequence_begin(head); it != boost::asio::buffer_sequence_end(head); ++it) {
    boost::asio::const_buffer piece = *it;
    out.headSize += piece.size();
    if (whole) whole = gathered.add(piece);
  }
  if (whole && gathered.add(tail)) out.written = socket->write_some(gathered.buffers(), out.ec);
  return out;
}

// Writes the bytes of `head` (a buffer sequence: a header's lines) and then
// those of `tail` (a piece of body, maybe empty), as one gathered write
// straight to the socket when `stream` is plain TCP and the socket takes it
// all. What it does not take, or all of it on another stream, goes through
// the stream's own asynchronous write, the rest of `head` copied together
// first: a header of many lines costs one copy, not a write per line.
// `head` is kept by value: the lines it views must stay until the write has
// finished, the sequence itself need not.
template <class Stream, class Head>
boost::asio::awaitable<boost::system::error_code> writeThrough(Stream& stream, Head head,
                                                               boost::asio::const_buffer tail) {
  namespace asio = boost::asio;
  HeadAndTail now = writeHeadAndTail(directSocket(stream), head, tail);
  if (now.ec && !wouldBlock(now.ec)) co_return now.ec;
  if (now.written == now.headSize + tail.size()) co_return boost::system::error_code{};
  std::string headRest;
  if (now.written < now.headSize) {
    boost::beast::buffers_suffix<Head> left(head);
    left.consume(now.written);
    headRest.resize(now.headSize - now.written);
    asio::buffer_copy(asio::buffer(headRest), left);
  }
  std::size_t tailTaken = now.written > now.headSize ? now.written - now.headSize : 0;
  const std::array<asio::const_buffer, 2> rest{asio::buffer(headRest), tail + tailTaken};
  auto [ec, n] = co_await asio::async_write(stream, rest, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// Writes to `socket` (non-blocking) what `sr` has to give until it is done,
// or only its header, or until the socket has no room; what the socket took
// is consumed from `sr`. Returns the error that stopped it: would_block when
// the socket is full, need_buffer as Beast returns it for a buffer_body that
// is out of bytes.
template <bool isRequest, class Body, class Fields>
boost::system::error_code writeToSocket(boost::asio::ip::tcp::socket& socket,
                                        boost::beast::http::serializer<isRequest, Body, Fields>& sr,
                                        bool headerOnly) {
  boost::system::error_code ec;
  sr.split(headerOnly);
  while (headerOnly ? !sr.is_header_done() : !sr.is_done()) {
    std::size_t written = 0;
    bool offered = false;
    sr.next(ec, [&](boost::system::error_code& writeEc, const auto& pieces) {
      offered = true;
      GatheredPieces gathered;
      for (auto it = boost::asio::buffer_sequence_begin(pieces); it != boost::asio::buffer_sequence_end(pieces);
           ++it) {
        if (!gathered.add(*it)) break;
      }
      written = socket.write_some(gathered.buffers(), writeEc);
    });
    if (ec) break;
    if (offered) sr.consume(written);
  }
  return ec;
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
    auto ec = writeToSocket(*socket, sr, headerOnly);
    if (!wouldBlock(ec)) co_return ec;
  }
  // What the socket took is consumed from `sr`; the rest goes out from there.
  auto [ec, n] = headerOnly ? co_await bhttp::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable))
                            : co_await bhttp::async_write(stream, sr, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

}  // namespace http::detail

// Reading HTTP messages with Beast's parser from inside a coroutine, for the
// server and the outgoing client. The parser is fed here rather than inside
// Beast's composed read operations so that a message the parser cannot store
// (a field of 64 KiB or more) fails this one read with an error: thrown inside
// a composed operation it would leave the I/O thread's event loop and end the
// process. And the header limit is kept here, over every byte of the header:
// Beast applies its own to the bytes one parse step is given, and a step
// takes the whole fields it has stored out of the buffer, so a header fed in
// pieces would pass any size. Not for use outside the HTTP files.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>

#include "http/socket_io.h"

namespace http::detail {

namespace readimpl {
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

// Feeds what `buffer` holds to the parser; false with `ec` set when the
// parser cannot store what it was given.
template <class Parser, class OnPut>
bool feed(Parser& parser, boost::beast::flat_buffer& buffer, error_code& ec, std::size_t& used, OnPut& onPut) {
  try {
    used = parser.put(buffer.data(), ec);
  } catch (const std::length_error&) {
    // A field name or value Beast cannot hold (64 KiB or more).
    ec = bhttp::error::header_limit;
    return false;
  }
  auto data = buffer.data();
  onPut(std::string_view(static_cast<const char*>(data.data()), used));
  buffer.consume(used);
  return true;
}

// A read asks for at least this much room: a header that arrives in many
// small reads would cost a system call per few bytes otherwise, and a small
// reply (a header and a body of a kilobyte or so) would come in two reads and
// go out to the client in two writes, waking it twice. The buffer of an idle
// client connection is freed, so the room costs nothing while a connection
// waits; a pooled upstream connection keeps it.
constexpr std::size_t minReadRoom = 4096;

}  // namespace readimpl

// Parses from `buffer` and reads more from `stream` until `done()` holds (or
// the body buffer of a buffer_body parser is full). `beforeWait()` runs before
// every read that follows a parse needing more bytes (not before a first read
// into an empty buffer); `onPut(bytes)` sees the bytes each parse step used.
// While the parser has not the whole header, the header may take
// `headerLimit` bytes in all: once more are taken, or held without the
// header's end, the read fails with header_limit. The buffer's max_size()
// bounds what is held: once it is full and the parser still wants more, the
// read fails with header_limit while the header is incomplete and with
// buffer_overflow after it. The end of the stream before any byte of a
// message is end_of_stream; inside one, partial_message. With
// `bytesWaiting` (the caller has just seen the stream become readable) the
// first read goes to a plain TCP socket itself, and through the event loop
// only if that finds nothing after all.
template <class Stream, bool isRequest, class Body, class Done, class BeforeWait, class OnPut>
boost::asio::awaitable<boost::system::error_code> readParsed(Stream& stream, boost::beast::flat_buffer& buffer,
                                                             boost::beast::http::parser<isRequest, Body>& parser,
                                                             std::uint64_t headerLimit, Done done,
                                                             BeforeWait beforeWait, OnPut onPut,
                                                             bool bytesWaiting = false) {
  using namespace readimpl;
  bool parsedBefore = false;
  std::uint64_t headerTaken = 0;  // header bytes the parser has used so far
  for (;;) {
    if (buffer.size() > 0) {
      bool inHeader = !parser.is_header_done();
      error_code ec;
      std::size_t used = 0;
      if (!feed(parser, buffer, ec, used, onPut)) co_return ec;
      if (ec == bhttp::error::need_buffer) co_return error_code{};
      if (ec && ec != bhttp::error::need_more) co_return ec;
      if (inHeader) {
        headerTaken += used;
        // A header still incomplete is longer than all it has taken and
        // all that waits in the buffer.
        bool over = parser.is_header_done() ? headerTaken > headerLimit
                                            : headerTaken + buffer.size() >= headerLimit;
        if (over) co_return bhttp::error::header_limit;
      }
      if (done() || parser.is_done()) co_return error_code{};
      parsedBefore = true;
      if (!ec && used > 0 && buffer.size() > 0) continue;
    }
    std::size_t room = std::min(std::max<std::size_t>(minReadRoom, buffer.capacity() - buffer.size()),
                                buffer.max_size() - buffer.size());
    if (room == 0) co_return parser.is_header_done() ? bhttp::error::buffer_overflow : bhttp::error::header_limit;
    error_code ec;
    std::size_t n = 0;
    bool read = false;
    if (bytesWaiting) {
      bytesWaiting = false;
      if (auto* socket = directSocket(stream)) {
        n = socket->read_some(buffer.prepare(room), ec);
        read = !wouldBlock(ec);
      }
    }
    if (!read) {
      if (parsedBefore) beforeWait();
      std::tie(ec, n) = co_await stream.async_read_some(buffer.prepare(room), asio::as_tuple(asio::use_awaitable));
    }
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      error_code eofEc;
      try {
        parser.put_eof(eofEc);
      } catch (const std::length_error&) {
        eofEc = bhttp::error::header_limit;
      }
      co_return eofEc;
    }
    if (ec) co_return ec;
    buffer.commit(n);
  }
}

// Reads until the parser has the whole header, of at most `headerLimit`
// bytes (request or status line, fields and the empty line).
template <class Stream, bool isRequest, class Body, class BeforeWait, class OnPut>
boost::asio::awaitable<boost::system::error_code> readHeader(Stream& stream, boost::beast::flat_buffer& buffer,
                                                             boost::beast::http::parser<isRequest, Body>& parser,
                                                             std::uint32_t headerLimit, BeforeWait beforeWait,
                                                             OnPut onPut, bool bytesWaiting = false) {
  parser.eager(false);
  parser.header_limit(headerLimit);
  return readParsed(
      stream, buffer, parser, headerLimit, [&parser] { return parser.is_header_done(); }, std::move(beforeWait),
      std::move(onPut), bytesWaiting);
}

template <class Stream, bool isRequest, class Body>
boost::asio::awaitable<boost::system::error_code> readHeader(Stream& stream, boost::beast::flat_buffer& buffer,
                                                             boost::beast::http::parser<isRequest, Body>& parser,
                                                             std::uint32_t headerLimit) {
  return readHeader(stream, buffer, parser, headerLimit, [] {}, [](std::string_view) {});
}

// Reads body bytes into the parser's buffer_body buffer until some have
// arrived, the buffer is full or the message has ended.
template <class Stream, bool isRequest, class Body, class BeforeWait>
boost::asio::awaitable<boost::system::error_code> readBodySome(Stream& stream, boost::beast::flat_buffer& buffer,
                                                               boost::beast::http::parser<isRequest, Body>& parser,
                                                               BeforeWait beforeWait) {
  parser.eager(true);
  std::size_t room = parser.get().body().size;
  return readParsed(
      stream, buffer, parser, 0, [&parser, room] { return parser.get().body().size < room; },
      std::move(beforeWait), [](std::string_view) {});
}

template <class Stream, bool isRequest, class Body>
boost::asio::awaitable<boost::system::error_code> readBodySome(Stream& stream, boost::beast::flat_buffer& buffer,
                                                               boost::beast::http::parser<isRequest, Body>& parser) {
  return readBodySome(stream, buffer, parser, [] {});
}

}  // namespace http::detail

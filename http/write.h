// Writing HTTP messages from inside a coroutine, for the server and the
// outgoing client. A message whose body goes as it is (none, or one of known
// length) is written from its header's own lines, with the first piece of
// body in the same gathered write, and never passes through Beast's
// serializer, whose nested buffer views cost more to walk than the bytes
// cost to send. A chunked body goes through the serializer, and then a
// header of many fields goes out through one copy of its bytes: Beast hands
// a header to the stream as one buffer per field, and each write takes at
// most 64 buffers while the serializer walks every field that is left to
// offer them and to take them back, so that written that way a header of n
// fields costs time in proportion to n squared. Not for use outside the HTTP
// files.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/system/error_code.hpp>

#include "http/socket_io.h"

namespace http::detail {

// A header of up to this many fields goes out with Beast's own writes: they
// fit one gathered write together with the status line and a first piece of
// body, as the write of a small reply should.
inline constexpr std::size_t fewHeaderFields = 48;

// Writes the header of `sr` when it has more than fewHeaderFields fields, as
// one contiguous copy, and leaves the serializer at the body; a smaller
// header is left for the caller's write, which sends it with the body. Call
// it before anything else was written through `sr`.
template <class Stream, bool isRequest, class Body, class Fields>
boost::asio::awaitable<boost::system::error_code> writeLargeHeader(
    Stream& stream, boost::beast::http::serializer<isRequest, Body, Fields>& sr) {
  namespace asio = boost::asio;
  std::size_t fields = 0;
  const auto& message = sr.get();
  for (auto it = message.begin(); it != message.end() && fields <= fewHeaderFields; ++it) ++fields;
  if (fields <= fewHeaderFields) co_return boost::system::error_code{};

  sr.split(true);
  std::string bytes;
  boost::system::error_code ec;
  sr.next(ec, [&bytes](boost::system::error_code& visitEc, const auto& buffers) {
    visitEc = {};
    bytes.resize(asio::buffer_size(buffers));
    asio::buffer_copy(asio::buffer(bytes), buffers);
  });
  if (ec) co_return ec;
  auto [writeEc, n] = co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  if (writeEc) co_return writeEc;
  sr.consume(bytes.size());
  co_return boost::system::error_code{};
}

// Writes the header of `header`, as Beast's serializer writes one (with the
// fields' own writer), and then `body` as it is, in one gathered write when
// the socket takes it: for a message with no body, or with one that is sent
// as it is (not chunked), whose first piece `body` is.
template <class Stream, bool isRequest, class Fields>
boost::asio::awaitable<boost::system::error_code> writeHeaderThen(
    Stream& stream, const boost::beast::http::header<isRequest, Fields>& header, boost::asio::const_buffer body) {
  if constexpr (isRequest) {
    typename Fields::writer writer(header, header.version(), header.method());
    auto lines = writer.get();
    co_return co_await writeThrough(stream, lines, body);
  } else {
    typename Fields::writer writer(header, header.version(), header.result_int());
    auto lines = writer.get();
    co_return co_await writeThrough(stream, lines, body);
  }
}

// Writes `bytes` as they are: a further piece of a body that is not chunked.
template <class Stream>
boost::asio::awaitable<boost::system::error_code> writeBytes(Stream& stream, boost::asio::const_buffer bytes) {
  return writeThrough(stream, std::array<boost::asio::const_buffer, 0>{}, bytes);
}

}  // namespace http::detail

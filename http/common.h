// What the outgoing client and the server of the HTTP layer share: the byte
// stream a CONNECT tunnel runs over (either end of it), and the short names
// that the HTTP files use for Boost's namespaces. The short names live in
// `detail`, so that code outside the HTTP layer never picks them up through
// an HTTP header.
#pragma once

#include <cstddef>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "platform/error.h"

// Declared here so that the short name below needs no Beast header.
namespace boost::beast::http {}

namespace http {

namespace detail {
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
}  // namespace detail

// A bidirectional byte stream: a TCP socket, or TLS over one. Failures carry
// the socket's or TLS's own code and text (platform::fromCode), so that a
// caller can tell the end of the stream (asio::error::eof) from a fault.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Some bytes into `buf`: how many, or the end of the stream or a failure.
  virtual boost::asio::awaitable<platform::Result<std::size_t>> readSome(boost::asio::mutable_buffer buf) = 0;
  // Writes the whole buffer.
  virtual boost::asio::awaitable<platform::Error> write(boost::asio::const_buffer buf) = 0;
  // Waits until the stream has bytes to read (or is closed), without taking
  // a buffer: lets idle tunnels hold no buffer memory.
  virtual boost::asio::awaitable<platform::Error> waitReadable() = 0;
  // Ends our sending side (a TCP half close; over TLS too, without a
  // close_notify) while reading goes on.
  virtual platform::Error shutdownSend() = 0;
  // Closes at once (no TLS close_notify exchange). Safe to call twice.
  virtual void close() = 0;
  virtual boost::asio::any_io_executor executor() = 0;
  // The TCP socket under the stream when its bytes go through that socket as
  // they are (no TLS, nothing held back from an earlier read), so that a
  // relay may move them with the socket's own calls; null otherwise.
  virtual boost::asio::ip::tcp::socket* plainSocket() { return nullptr; }
};

}  // namespace http

// The asynchronous ends of one control connection (byte layer): what the
// control server and client read and write through, a TCP socket in the
// programs, an in-memory pair in tests. Every operation runs on the
// connection's executor, which runs its work in order (a strand, or a
// context with one thread); nothing here blocks a thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "control/bytes/transport.h"
#include "platform/error.h"

namespace control {

class Connection {
 public:
  virtual ~Connection() = default;

  virtual boost::asio::any_io_executor executor() = 0;
  // Waits until bytes can be read or the stream has ended, without taking
  // a buffer: an idle connection holds none.
  virtual boost::asio::awaitable<void> waitReadable() = 0;
  // Some bytes (never 0), or a failure: code kEof with the text "EOF" at the
  // end of the stream, kTransport with the platform's text else.
  virtual boost::asio::awaitable<platform::Result<std::size_t>> readSome(std::span<std::uint8_t> into) = 0;
  // Every byte, or the transport's failure.
  virtual boost::asio::awaitable<platform::Error> write(std::span<const std::uint8_t> bytes) = 0;
  // On the executor: ends the connection in both directions; waits and
  // operations in progress end, and later ones fail. Any number of times.
  virtual void close() = 0;
};

// A connection over a connected TCP socket, on the socket's executor.
std::unique_ptr<Connection> tcpConnection(boost::asio::ip::tcp::socket socket);

// Connects to "host:port" on the calling coroutine's executor. The connect
// error is returned unchanged (its text is the platform's). A host given as
// an address is not looked up.
boost::asio::awaitable<platform::Result<std::unique_ptr<Connection>>> dialConnection(std::string address);

// Two connected in-memory ends, the first on `a`, the second on `b`. Each
// read returns at most `maxReadSize` bytes, so that tests can feed a reader
// in tiny pieces.
std::pair<std::unique_ptr<Connection>, std::unique_ptr<Connection>> connectionPair(
    boost::asio::any_io_executor a, boost::asio::any_io_executor b,
    std::size_t maxReadSize = std::numeric_limits<std::size_t>::max());

// A connection whose reads come from `in`, a source that never waits (bytes
// a test or a fuzzer made up, then the end), and whose writes go nowhere.
// `in` must outlive it.
std::unique_ptr<Connection> sourceConnection(boost::asio::any_io_executor ex, Source& in);

}  // namespace control

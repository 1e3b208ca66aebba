// Blocking byte transports under the value stream: the abstract reading and
// writing ends (an encoder writes into a Sink; a Decoder given a Source reads
// from it), the 4096-byte buffered writer, and for tests and tools that talk
// to a control port from a thread of their own, a TCP transport over an Asio
// socket and an in-memory pipe. The programs themselves use the asynchronous
// connections of connection.h.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace control {

// The reading end of a byte stream.
class Source {
 public:
  virtual ~Source() = default;
  // Blocks until at least one byte has arrived and returns how many were
  // copied into `into` (never 0), or fails: code kEof with the text "EOF" at
  // the end of the stream, kTransport with the platform's text else.
  virtual platform::Result<std::size_t> readSome(std::span<std::uint8_t> into) = 0;
};

// The writing end of a byte stream.
class Sink {
 public:
  virtual ~Sink() = default;
  // Writes every byte, or fails with the transport's error.
  virtual platform::Error write(std::span<const std::uint8_t> bytes) = 0;
};

// Appends every write to a vector: encoded messages waiting for their turn
// on a connection.
class AppendSink final : public Sink {
 public:
  explicit AppendSink(std::vector<std::uint8_t>& out) : out_(out) {}
  platform::Error write(std::span<const std::uint8_t> bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return {};
  }

 private:
  std::vector<std::uint8_t>& out_;
};

// Both ends of one connection.
class Transport : public Source, public Sink {
 public:
  // Ends the connection in both directions; a read blocked on another thread
  // returns end of stream and later writes fail. Safe to call from any thread,
  // any number of times. The descriptor itself is released by the destructor.
  virtual void close() = 0;
};

// Collects writes in a buffer of fixed size and passes them on when it is full
// or flushed; a write larger than the buffer goes out in several writes. The
// first failure sticks: every later write and flush returns it.
class BufferedWriter final : public Sink {
 public:
  static constexpr std::size_t kDefaultSize = 4096;
  explicit BufferedWriter(Sink& out, std::size_t size = kDefaultSize) : out_(out), buf_(size) {}

  platform::Error write(std::span<const std::uint8_t> bytes) override;
  platform::Error flush();

 private:
  Sink& out_;
  std::vector<std::uint8_t> buf_;
  std::size_t used_ = 0;
  platform::Error error_;
};

// A transport over a connected TCP socket; reads and writes block the
// calling thread.
std::unique_ptr<Transport> makeTcpTransport(boost::asio::ip::tcp::socket socket);

// Connects to "host:port" and returns the transport; the connect error is
// returned unchanged (its text is the platform's).
platform::Result<std::unique_ptr<Transport>> dialTcp(std::string_view address);

// Two connected in-memory transports. Each read returns at most
// `maxReadSize` bytes, so that tests can feed a reader in tiny pieces.
std::pair<std::unique_ptr<Transport>, std::unique_ptr<Transport>> makePipe(
    std::size_t maxReadSize = std::numeric_limits<std::size_t>::max());

}  // namespace control

// TCP and in-memory transports and the buffered writer.
#include "control/bytes/transport.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "control/errors.h"
#include "platform/os_net.h"
#include "platform/text.h"

namespace control {

// Fills the free part of the buffer, flushes it and repeats until the rest fits, so bytes reach
// the sink in the order written. With 4096 bytes of buffer and 4000 used, a write of 5000 copies
// 96, flushes 4096, then passes the remaining 4904 straight to the sink. A failed flush sets
// `error_`, which ends the loop.
platform::Error BufferedWriter::write(std::span<const std::uint8_t> bytes) {
  while (!error_ && bytes.size() > buf_.size() - used_) {
    if (used_ == 0) {
      // Nothing buffered: a large piece goes straight through.
      error_ = out_.write(bytes);
      return error_;
    }
    std::size_t n = buf_.size() - used_;
    std::memcpy(buf_.data() + used_, bytes.data(), n);
    used_ += n;
    bytes = bytes.subspan(n);
    flush();
  }
  if (error_) return error_;
  if (!bytes.empty()) std::memcpy(buf_.data() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  return {};
}

platform::Error BufferedWriter::flush() {
  if (error_) return error_;
  if (used_ == 0) return {};
  error_ = out_.write({buf_.data(), used_});
  // Emptied on failure too; the sticky `error_` keeps later writes from adding to the buffer.
  used_ = 0;
  return error_;
}

namespace {

// End of stream gets its own code because MessageReader::read turns kEof into "EOF" or "unexpected
// EOF" depending on where in a message it falls.
platform::Error transportError(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return eofError();
  return platform::Error(ec.message(), kTransport);
}

class TcpTransport final : public Transport {
 public:
  TcpTransport(std::unique_ptr<boost::asio::io_context> io, boost::asio::ip::tcp::socket socket)
      : io_(std::move(io)), socket_(std::move(socket)) {}

  platform::Result<std::size_t> readSome(std::span<std::uint8_t> into) override {
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(boost::asio::buffer(into.data(), into.size()), ec);
    // Zero bytes without an error, as for an empty `into`, also counts as the end, so a successful
    // result is never 0.
    if (n == 0) return ec ? transportError(ec) : eofError();
    return n;
  }

  platform::Error write(std::span<const std::uint8_t> bytes) override {
    boost::system::error_code ec;
    // Loops until every byte is sent or an error occurs; the socket's own write_some may stop
    // short.
    boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec) return transportError(ec);
    return {};
  }

  // Waking the socket, rather than closing it, ends a read on another
  // thread without touching the socket object that it is using.
  void close() override { platform::wakeSocket(socket_); }

 private:
  // Declared before `socket_` so that it is destroyed after it: a socket must not outlive its
  // context. When null, the context belongs to the caller and must outlive this transport.
  std::unique_ptr<boost::asio::io_context> io_;  // only for dialled sockets
  boost::asio::ip::tcp::socket socket_;
};

// One direction of a pipe.
struct PipeBuffer {
  // Guards every field below; both ends of the pipe share them.
  std::mutex mutex;
  std::condition_variable readable;
  std::deque<std::uint8_t> bytes;
  bool writerClosed = false;  // end of stream once drained
  bool readerClosed = false;  // writes fail, reads end at once
};

class PipeEnd final : public Transport {
 public:
  PipeEnd(std::shared_ptr<PipeBuffer> in, std::shared_ptr<PipeBuffer> out, std::size_t maxRead)
      : in_(std::move(in)), out_(std::move(out)), maxRead_(maxRead) {}
  // Wakes a peer blocked in a read; the shared buffers live on until both ends are gone.
  ~PipeEnd() override { close(); }

  platform::Result<std::size_t> readSome(std::span<std::uint8_t> into) override {
    std::unique_lock lock(in_->mutex);
    in_->readable.wait(lock, [&] { return !in_->bytes.empty() || in_->writerClosed || in_->readerClosed; });
    // Closing this end discards what is queued, while a close by the peer lets it drain first:
    // empty here means that the writer has closed.
    if (in_->readerClosed || in_->bytes.empty()) return eofError();
    std::size_t n = std::min({into.size(), in_->bytes.size(), maxRead_});
    std::copy_n(in_->bytes.begin(), n, into.begin());
    in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  platform::Error write(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(out_->mutex);
    // `readerClosed` was set by the peer's close, `writerClosed` by this end's own. The queue has
    // no size limit, so a write never waits for the reader.
    if (out_->readerClosed || out_->writerClosed) return platform::Error("write on closed pipe", kTransport);
    out_->bytes.insert(out_->bytes.end(), bytes.begin(), bytes.end());
    out_->readable.notify_all();
    return {};
  }

  void close() override {
    // One lock is held at a time, so two ends closing at once, which visit the buffers in opposite
    // order, cannot deadlock.
    for (auto* b : {in_.get(), out_.get()}) {
      std::lock_guard lock(b->mutex);
      if (b == in_.get()) {
        b->readerClosed = true;
      } else {
        b->writerClosed = true;
      }
      b->readable.notify_all();
    }
  }

 private:
  std::shared_ptr<PipeBuffer> in_, out_;
  std::size_t maxRead_;
};

}  // namespace

std::unique_ptr<Transport> makeTcpTransport(boost::asio::ip::tcp::socket socket) {
  // Every message group goes out in one write; waiting to coalesce only adds
  // latency to each call.
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  return std::make_unique<TcpTransport>(nullptr, std::move(socket));
}

platform::Result<std::unique_ptr<Transport>> dialTcp(std::string_view address) {
  auto split = platform::splitHostPort(address);
  if (!split.hasPort) return platform::Error("dial tcp " + std::string(address) + ": missing port in address", kTransport);
  std::string host(split.host), port(split.port);
  // Never run: the blocking calls below need it only as the context their objects belong to.
  auto io = std::make_unique<boost::asio::io_context>();
  boost::asio::ip::tcp::resolver resolver(*io);
  boost::system::error_code ec;
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return platform::Error(ec.message(), kTransport);
  boost::asio::ip::tcp::socket socket(*io);
  // Tries the resolved endpoints in turn until one accepts; if all fail, `ec` holds the last
  // error.
  boost::asio::connect(socket, endpoints, ec);
  if (ec) return platform::Error(ec.message(), kTransport);
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
  // Moving the pointer leaves the context at its address, so the socket's reference to it stays
  // valid.
  return std::make_unique<TcpTransport>(std::move(io), std::move(socket));
}

std::pair<std::unique_ptr<Transport>, std::unique_ptr<Transport>> makePipe(std::size_t maxReadSize) {
  auto ab = std::make_shared<PipeBuffer>(), ba = std::make_shared<PipeBuffer>();
  // A limit of 0 would make reads return 0 bytes, which Source rules out.
  maxReadSize = std::max<std::size_t>(maxReadSize, 1);
  // Crossed over: what the first end writes to `ab` the second reads, and the reverse for `ba`.
  return {std::make_unique<PipeEnd>(ba, ab, maxReadSize), std::make_unique<PipeEnd>(ab, ba, maxReadSize)};
}

}  // namespace control

// Shared helpers of the control tests: byte strings written as hexadecimal,
// recording connections, a blocking end for the test's side of a
// connection, and a server that serves one in-memory connection.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "control/bytes/connection.h"
#include "control/bytes/transport.h"
#include "control/calls/server.h"
#include "tests/support/control_golden.h"

namespace control::testing {

using Bytes = std::vector<std::uint8_t>;

// "2F FF 81" -> {0x2F, 0xFF, 0x81}; spaces are ignored.
inline Bytes hex(std::string_view s) {
  Bytes out;
  int nibble = -1;
  for (char c : s) {
    if (c == ' ') continue;
    int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A whole message of fewer than 65536 bytes: its count, then the payload.
inline Bytes message(const Bytes& payload) {
  std::size_t n = payload.size();
  Bytes count;
  if (n < 0x80) {
    count = {static_cast<std::uint8_t>(n)};
  } else if (n < 0x100) {
    count = {0xFF, static_cast<std::uint8_t>(n)};
  } else {
    count = {0xFE, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  }
  return count + payload;
}

// The stream's unsigned and signed integers.
inline Bytes uintBytes(std::uint64_t v) {
  if (v < 0x80) return {static_cast<std::uint8_t>(v)};
  Bytes digits;
  for (; v != 0; v >>= 8) digits.insert(digits.begin(), static_cast<std::uint8_t>(v));
  digits.insert(digits.begin(), static_cast<std::uint8_t>(256 - digits.size()));
  return digits;
}
inline Bytes intBytes(std::int64_t i) {
  return uintBytes(i < 0 ? ((~static_cast<std::uint64_t>(i)) << 1) | 1 : static_cast<std::uint64_t>(i) << 1);
}

// A whole message of any size.
inline Bytes framed(const Bytes& payload) { return uintBytes(payload.size()) + payload; }

// Golden bytes of what every client sends first, with the ids a client gives
// its types: the definition of the request header (id 65) and of a list of
// text (id 66).
inline const Bytes kRequestDefinition = text(testsupport::kRequestDefinition);
inline const Bytes kListDefinition66 = hex("0C FF 83 02 01 02 FF 84 00 01 0C 00 00");

// The definition message of a record type: `id`, `name`, and its fields as
// (name, type id), by the record rules.
inline Bytes recordDefinition(std::int64_t id, std::string_view name,
                              const std::vector<std::pair<std::string, std::int64_t>>& fields) {
  Bytes p;
  auto add = [&p](const Bytes& b) { p.insert(p.end(), b.begin(), b.end()); };
  add(intBytes(-id) + hex("03 01"));
  add(name.empty() ? hex("02") : hex("01") + uintBytes(name.size()) + text(name) + hex("01"));
  add(intBytes(id) + hex("00"));
  if (!fields.empty()) {
    add(hex("01") + uintBytes(fields.size()));
    for (const auto& [field, type] : fields) {
      add(hex("01") + uintBytes(field.size()) + text(field) + hex("01") + intBytes(type) + hex("00"));
    }
  }
  add(hex("00 00"));
  return framed(p);
}

// `count` fields named "f" of type int: about 6 bytes each.
inline std::vector<std::pair<std::string, std::int64_t>> fillerFields(std::size_t count) {
  return std::vector<std::pair<std::string, std::int64_t>>(count, {"f", 2});
}

inline std::string toHex(const Bytes& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (std::uint8_t c : b) {
    if (!s.empty()) s += ' ';
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// Keeps every write apart, to check what went out in one piece.
class RecordingSink final : public Sink {
 public:
  platform::Error write(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(mutex_);
    writes_.emplace_back(bytes.begin(), bytes.end());
    return {};
  }
  std::vector<Bytes> writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  Bytes all() {
    Bytes out;
    for (auto& w : writes()) out = out + w;
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Bytes> writes_;
};

// Hands out fixed bytes, at most `chunk` per read, then the end of stream.
class BytesSource final : public Source {
 public:
  explicit BytesSource(Bytes bytes, std::size_t chunk = 1 << 20) : bytes_(std::move(bytes)), chunk_(chunk) {}
  platform::Result<std::size_t> readSome(std::span<std::uint8_t> into) override {
    if (pos_ == bytes_.size()) return platform::Error("EOF", kEof);
    std::size_t n = std::min({into.size(), bytes_.size() - pos_, chunk_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, into.begin());
    pos_ += n;
    return n;
  }
  std::size_t consumed() const { return pos_; }

 private:
  Bytes bytes_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// The writes that a connection made, each kept apart; shared, so that they
// outlive the connection.
class WriteLog {
 public:
  void add(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    writes_.emplace_back(bytes.begin(), bytes.end());
  }
  std::vector<Bytes> writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  std::mutex mutex_;
  std::vector<Bytes> writes_;
};

// A connection that keeps a copy of every write passed through it.
class RecordingConnection final : public Connection {
 public:
  explicit RecordingConnection(std::unique_ptr<Connection> inner, std::shared_ptr<WriteLog> log = nullptr)
      : inner_(std::move(inner)), log_(log ? std::move(log) : std::make_shared<WriteLog>()) {}
  boost::asio::any_io_executor executor() override { return inner_->executor(); }
  boost::asio::awaitable<void> waitReadable() override { return inner_->waitReadable(); }
  boost::asio::awaitable<platform::Result<std::size_t>> readSome(std::span<std::uint8_t> into) override {
    return inner_->readSome(into);
  }
  boost::asio::awaitable<platform::Error> write(std::span<const std::uint8_t> bytes) override {
    log_->add(bytes);
    return inner_->write(bytes);
  }
  void close() override { inner_->close(); }
  std::vector<Bytes> writes() { return log_->writes(); }
  const std::shared_ptr<WriteLog>& log() const { return log_; }

 private:
  std::unique_ptr<Connection> inner_;
  std::shared_ptr<WriteLog> log_;
};

// Runs an awaitable on `ex` and waits for its result, from a thread that
// does not run `ex`.
template <class T>
T runOn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> work) {
  std::promise<T> done;
  auto result = done.get_future();
  boost::asio::co_spawn(ex, std::move(work), [&done](std::exception_ptr e, T value) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(std::move(value));
    }
  });
  return result.get();
}

// A blocking Transport over an asynchronous connection, whose operations run
// on the connection's executor while the calling thread waits: the test's
// side of a connection, written and read as a peer would.
class BlockingConnection final : public Transport {
 public:
  explicit BlockingConnection(std::unique_ptr<Connection> c) : c_(std::move(c)), ex_(c_->executor()) {}
  ~BlockingConnection() override {
    // Closed and let go on its own executor.
    std::promise<void> gone;
    boost::asio::post(ex_, [c = std::move(c_), &gone]() mutable {
      c->close();
      c.reset();
      gone.set_value();
    });
    gone.get_future().wait();
  }
  platform::Result<std::size_t> readSome(std::span<std::uint8_t> into) override {
    return runOn(ex_, c_->readSome(into));
  }
  platform::Error write(std::span<const std::uint8_t> bytes) override { return runOn(ex_, c_->write(bytes)); }
  void close() override {
    std::promise<void> closed;
    boost::asio::post(ex_, [this, &closed] {
      c_->close();
      closed.set_value();
    });
    closed.get_future().wait();
  }

 private:
  std::unique_ptr<Connection> c_;
  boost::asio::any_io_executor ex_;
};

// Reads exactly n bytes, or fewer when the stream ends first.
inline Bytes readExactly(Transport& t, std::size_t n) {
  Bytes out(n);
  std::size_t have = 0;
  while (have < n) {
    auto got = t.readSome({out.data() + have, n - have});
    if (!got) break;
    have += *got;
  }
  out.resize(have);
  return out;
}

// Serves one end of a fresh in-memory connection on `server`, on `ex`; the
// test talks through the other end: blocking through peer(), or handed to a
// client with takePeer(). The destructor closes the test's end, if it still
// has it, and waits until the server has ended the connection.
class ServedPipe {
 public:
  ServedPipe(Server& server, boost::asio::any_io_executor ex,
             std::size_t maxReadSize = std::numeric_limits<std::size_t>::max()) {
    auto [a, b] = connectionPair(ex, ex, maxReadSize);
    auto recording = std::make_unique<RecordingConnection>(std::move(a));
    serverWrites_ = recording->log();
    peer_ = std::move(b);
    auto ended = std::make_shared<std::promise<void>>();
    ended_ = ended->get_future();
    server.serve(std::move(recording), [ended] { ended->set_value(); });
  }
  ~ServedPipe() {
    // The test's end, if still here, goes on its own executor.
    if (peer_) blocking_ = std::make_unique<BlockingConnection>(std::move(peer_));
    blocking_.reset();
    join();
  }
  Transport& peer() {
    if (!blocking_) blocking_ = std::make_unique<BlockingConnection>(std::move(peer_));
    return *blocking_;
  }
  std::unique_ptr<Connection> takePeer() { return std::move(peer_); }
  // What the server wrote, each write apart.
  std::vector<Bytes> serverWrites() { return serverWrites_->writes(); }
  // Waits until the server has ended the connection.
  void join() {
    if (ended_.valid()) ended_.get();
  }

 private:
  std::shared_ptr<WriteLog> serverWrites_;
  std::unique_ptr<Connection> peer_;
  std::unique_ptr<BlockingConnection> blocking_;
  std::future<void> ended_;
};

// A gate that a test opens once; waiting threads pass from then on.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace control::testing

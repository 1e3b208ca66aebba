// A TCP peer for tests of unusual and hostile peers: listens on 127.0.0.1
// and plays one script on every connection it accepts — wait for a request
// header or for the end of the client's bytes, write fixed bytes, then close,
// half-close or hold the connection. Owns its io_context thread; the
// destructor stops it and joins.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/task_group.h"

namespace testsupport {

class ScriptedPeer {
 public:
  struct Script {
    // What to read before answering.
    enum class Await { Nothing, Header, End } await = Await::Header;
    // Written once that has arrived.
    std::string answer;
    // Afterwards: close; shut the sending side down and read until the
    // other side ends; or keep the connection open and read until it ends.
    enum class Then { Close, HalfClose, Hold } then = Then::Close;
    // With a pace, the answer goes out one byte at a time, this far apart.
    std::chrono::milliseconds pace{0};
  };

  explicit ScriptedPeer(Script script);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections accepted so far, and those not yet ended.
  std::size_t accepted() const { return accepted_.load(); }
  std::size_t open() const { return open_.load(); }
  // Every byte received so far, on all connections.
  std::string received() const;

 private:
  // Plays the script on one accepted connection.
  boost::asio::awaitable<void> play(boost::asio::ip::tcp::socket socket);

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  Script script_;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> open_{0};
  mutable std::mutex mutex_;
  std::string received_;
  // The accept loop and every connection: cancelled and awaited on the way out.
  http::TaskGroup tasks_{"scripted peer: task"};
  std::thread thread_;
};

}  // namespace testsupport

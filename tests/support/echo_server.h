// Tunnel peers for the proxy tests: a TCP server on 127.0.0.1 that echoes
// every byte back, or greets each connection with a text and closes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/task_group.h"

namespace testsupport {

class EchoServer {
 public:
  // Binds 127.0.0.1 (or another loopback `address`) at `port` (0: any free
  // port) and serves on a thread of its own. With a greeting, each
  // connection receives it and is closed instead of being echoed.
  explicit EchoServer(std::uint16_t port = 0, std::string greeting = {}, const std::string& address = "127.0.0.1");
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections accepted so far, and those still open.
  std::size_t accepted() const { return accepted_.load(); }
  std::size_t open() const { return open_.load(); }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::string greeting_;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> open_{0};
  // The accept loop and every connection: cancelled and awaited on the way out.
  http::TaskGroup tasks_{"echo server: task"};
  std::thread thread_;
};

}  // namespace testsupport

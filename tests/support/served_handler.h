// An HTTP handler served on 127.0.0.1 (a free port) by the server loop with
// two I/O threads, as the engine and server tests need it. Destruction closes
// the listener and every connection, and waits until their tasks have ended.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "http/server.h"

namespace testsupport {

class ServedHandler {
 public:
  ServedHandler();
  ~ServedHandler();
  ServedHandler(const ServedHandler&) = delete;
  ServedHandler& operator=(const ServedHandler&) = delete;

  // Starts serving; a listener that cannot open is a test failure.
  void start(std::shared_ptr<http::Handler> handler, http::ServerOptions options = {});
  std::uint16_t port() const;
  boost::asio::io_context& ioc() { return ioc_; }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<http::TcpListener> listener_;
  std::unique_ptr<http::Server> server_;
  std::promise<void> served_;
  std::vector<std::thread> threads_;
};

}  // namespace testsupport

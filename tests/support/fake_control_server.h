// A stand-in for the proxy's control service in the controller's tests: it
// listens on 127.0.0.1 (port 9090 unless told otherwise; 0 for any free
// port), records every byte that each connection sends and every call it
// decodes, and answers each call as the test says: a boolean, an error text,
// a closed connection, or nothing at all.
// Owns its threads; the destructor closes everything and joins them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "control/bytes/transport.h"
#include "control/types/types.h"

namespace testsupport {

// One call as the fake server decoded it.
struct ControlCall {
  std::size_t connection = 0;  // 1, 2, ... in the order of acceptance
  std::string serviceMethod;
  std::uint64_t seq = 0;
  std::vector<std::string> sites;                 // argument of the list methods
  std::map<std::string, std::string> properties;  // argument of UpdateProperties
};

// How to answer one call.
struct ControlAnswer {
  enum class Kind { reply, error, close, none };
  Kind kind = Kind::reply;
  bool value = true;
  std::string error;

  static ControlAnswer reply(bool value) { return {Kind::reply, value, {}}; }
  static ControlAnswer failure(std::string text) { return {Kind::error, false, std::move(text)}; }
  // Closes the connection instead of answering.
  static ControlAnswer closeConnection() { return {Kind::close, false, {}}; }
  // Reads on, and never answers this call.
  static ControlAnswer noReply() { return {Kind::none, false, {}}; }
};

class FakeControlServer {
 public:
  using Handler = std::function<ControlAnswer(const ControlCall&)>;

  // Answers every call with true unless a handler says otherwise. The handler
  // runs on the connection's thread.
  explicit FakeControlServer(Handler handler = {}, std::uint16_t port = 9090);
  ~FakeControlServer();
  FakeControlServer(const FakeControlServer&) = delete;
  FakeControlServer& operator=(const FakeControlServer&) = delete;

  // Empty when listening; the bind or listen error otherwise.
  const std::string& listenError() const { return listenError_; }
  // The port it listens on.
  std::uint16_t port() const { return port_; }

  std::vector<ControlCall> calls() const;
  std::size_t connections() const;
  // Every byte received on connection `n` (1-based) so far.
  std::string received(std::size_t n) const;
  // Waits until `count` calls have been decoded; false on time-out.
  bool waitForCalls(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until connection `n` has ended (peer closed, or closed by an
  // answer); false on time-out.
  bool waitForEnded(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  struct Connection {
    std::unique_ptr<control::Transport> transport;
    std::string received;
    bool ended = false;
    std::thread thread;
  };

  void acceptLoop();
  void serve(Connection& conn, std::size_t number);

  Handler handler_;
  control::TypeRegistry registry_;  // ids as a fresh proxy would number them
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::string listenError_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::list<Connection> connections_;  // stable addresses for the threads
  std::vector<ControlCall> calls_;
  std::thread acceptThread_;
};

}  // namespace testsupport

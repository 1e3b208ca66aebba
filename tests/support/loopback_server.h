// What the fake servers of the tests share: a listening socket on 127.0.0.1,
// an accept loop that hands each connection on, and a TLS server context that
// presents a certificate of the test CA.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace testsupport {

class TestCa;

// Listening on 127.0.0.1:`port` (0: a free port), or on another loopback
// address (127.0.0.2, say: Linux answers the whole of 127.0.0.0/8).
boost::asio::ip::tcp::acceptor listenOnLoopback(boost::asio::io_context& ioc, std::uint16_t port = 0,
                                                const std::string& address = "127.0.0.1");

// A port that takes no connection and refuses none: a listener that never
// accepts, whose queue is full, so that Linux drops the SYNs of further
// connections and a connect to it neither succeeds nor fails until the
// connector gives up — a server that has gone silent.
class UnansweringPort {
 public:
  UnansweringPort(const std::string& address, std::uint16_t port);
  ~UnansweringPort();
  UnansweringPort(const UnansweringPort&) = delete;
  UnansweringPort& operator=(const UnansweringPort&) = delete;

  // Whether a further connect was seen to hang; where the system answers it
  // anyway (not Linux), tests that need the silence cannot run.
  bool silent() const { return silent_; }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> fillers_;
  bool silent_ = false;
};

// Accepts until the acceptor is closed; failed accepts are skipped.
boost::asio::awaitable<void> acceptEach(boost::asio::ip::tcp::acceptor& acceptor,
                                        std::function<void(boost::asio::ip::tcp::socket)> onAccept);

// A TLS server context presenting the CA's certificate for `name`.
std::unique_ptr<boost::asio::ssl::context> tlsServerContext(const TestCa& ca, const std::string& name);

}  // namespace testsupport

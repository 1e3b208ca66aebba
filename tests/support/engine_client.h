// A raw-socket client for the proxy tests: connects to 127.0.0.1, sends
// bytes, reads with a time-out that only guards against hangs, and parses
// HTTP responses with Beast.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace testsupport {

using namespace std::chrono_literals;

class RawClient {
 public:
  // Connects at once; connected() tells whether it worked.
  explicit RawClient(std::uint16_t port);
  // The same from another local address (say 127.0.0.2, another client as
  // the server sees it).
  RawClient(std::uint16_t port, const std::string& from);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // Why the connect failed (a refusal, say); empty when it worked.
  const boost::system::error_code& connectError() const { return connectError_; }
  bool send(const std::string& bytes);
  void shutdownSend();
  // Whether the peer has closed the connection (an end of stream or a reset
  // is waiting to be read), without waiting and without reading.
  bool closedByPeer();

  // Reads until `n` bytes have arrived (fewer at EOF or time-out).
  std::string read(std::size_t n, std::chrono::milliseconds timeout = 10s);
  // Everything up to EOF or a reset; nullopt when the peer keeps the
  // connection open past the time-out.
  std::optional<std::string> readToEnd(std::chrono::milliseconds timeout = 10s);
  // One whole response (headers and body); nullopt on EOF, a parse error or
  // time-out. A response to HEAD has no body: say so with `head`.
  std::optional<boost::beast::http::response<boost::beast::http::string_body>> readResponse(
      bool head = false, std::chrono::milliseconds timeout = 10s);
  // Raw bytes of the last readResponse() call.
  const std::string& lastRaw() const { return raw_; }

 private:
  // One recv into pending_, waiting at most until `deadline`; false at EOF,
  // error or time-out.
  bool fill(std::chrono::steady_clock::time_point deadline);
  // Blocking calls only; the socket's context is shared and never run.
  boost::asio::ip::tcp::socket socket_;
  bool connected_ = false;
  boost::system::error_code connectError_;
  std::string pending_;
  std::string raw_;
};

// A free TCP port on 127.0.0.1 at the time of the call.
std::uint16_t freePort();

// "GET <url> HTTP/1.1" with Host and the extra header lines (each ending in
// "\r\n").
std::string proxyGet(const std::string& url, const std::string& extraHeaders = {});

}  // namespace testsupport

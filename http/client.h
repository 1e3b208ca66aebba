// Outgoing HTTP/1.1 client of the proxy engine (and of the controller's
// poller): plain and TLS upstreams, upstream proxies from the environment,
// gzip requested and inflated on the fly, idle connections kept per host,
// bodies streamed in both directions.
//
// All operations are coroutines; a Client may be used by many coroutines at
// once, on any contexts. A connection it opens belongs to the calling
// coroutine's context and is only reused by callers on that context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/system/error_code.hpp>

#include "http/common.h"
#include "http/dialer.h"
#include "http/host.h"
#include "http/proxy_env.h"
#include "http/resolver.h"
#include "platform/error.h"

namespace http {

// Opens a TCP connection to a host and port (a name or an address, as the
// request names it). Stands in for the system's name lookup and connect
// where there is no network to use: the fuzz target of the proxy port.
using TcpDial = std::function<boost::asio::awaitable<platform::Result<boost::asio::ip::tcp::socket>>(
    boost::asio::any_io_executor ex, const std::string& host, const std::string& port)>;

struct ClientOptions {
  ProxyEnv proxyEnv;                                  // upstream proxies
  // Looks up the names of servers and proxies (IP addresses need none); the
  // program's one resolver, so that they share its cache.
  std::shared_ptr<Resolver> resolver;
  std::chrono::milliseconds connectTimeout{0};        // name lookup and TCP together; 0 = no limit
  std::chrono::milliseconds connectionAttemptDelay{kConnectionAttemptDelay};
  std::chrono::milliseconds tlsHandshakeTimeout{0};   // 0 = no limit
  std::chrono::seconds tcpKeepAlive{0};               // 0 = leave the OS default
  std::size_t maxIdlePerHost = 32;                    // idle upstream connections kept per host
  std::size_t maxIdleTotal = 256;                     // and across all hosts
  TcpDial dial;                                       // empty: look the host up and connect
};

// Pulls a request body while the client sends it: fills the buffer and
// returns the byte count; 0 means the body has ended.
using BodyReader = std::function<boost::asio::awaitable<platform::Result<std::size_t>>(boost::asio::mutable_buffer)>;

// The body of an upstream response, read as it arrives (already inflated
// when the server sent gzip).
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  // Next bytes of the body; 0 bytes means the body has ended. A failure's
  // code is the read's own (or a GzipError).
  virtual boost::asio::awaitable<platform::Result<std::size_t>> read(boost::asio::mutable_buffer buf) = 0;
  // Ends the exchange: a body read to its end gives its connection back to
  // the idle pool (when the server allows keep-alive); otherwise the
  // connection is closed.
  virtual platform::Error close() = 0;
};

struct Response {
  // Status, reason and every header field as the upstream sent them, except
  // that an inflated gzip body drops Content-Encoding and Content-Length.
  boost::beast::http::response_header<> header;
  std::unique_ptr<ResponseBody> body;  // never null on success
};

// A request to send. The client fills Host from the target, and asks for gzip
// itself ("Accept-Encoding: gzip") unless the method is HEAD, a Range header
// is present or the caller set Accept-Encoding, in which case it leaves
// Accept-Encoding as given; only a gzip it asked for itself is inflated.
// Content-Length and Transfer-Encoding come from `body` and `bodyLength`
// (a POST, PUT or PATCH without a body says "Content-Length: 0").
struct Request {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  std::string methodString;     // used when method is verb::unknown
  std::string url;              // absolute http:// or https:// URL, parsed by the client
  // Set: the destination, already parsed, and `url` is not read. For
  // roundTrip only: fetch resolves redirects against `url`.
  std::optional<RequestTarget> target;
  boost::beast::http::fields headers;        // sent as they are (hop-by-hop removal is the caller's)
  BodyReader body;              // empty: no body
  std::optional<std::uint64_t> bodyLength;  // known length, else chunked when body is set
  // Called before every wait on the server (or proxy): connecting, each
  // write, each read of the reply and of its body. Lets the caller hold the
  // server to a deadline per wait, so a slow but steady reply is not cut.
  std::function<void()> beforeWait;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();  // closes the idle connections
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One exchange with the upstream server (or its proxy). Redirects are not
  // followed. On failure the Error's message is the text the engine shows in
  // its 500 reply.
  boost::asio::awaitable<platform::Result<Response>> roundTrip(Request request);

  // A whole exchange for small replies, with redirect following: a 302 or 303
  // reply is followed with a GET (no body, no Authorization header) to its
  // Location; the tenth redirect in a row fails. Every other status is the
  // reply. `overallTimeout` of 0 means none.
  struct Fetched {
    boost::beast::http::response_header<> header;
    std::string body;
  };
  boost::asio::awaitable<platform::Result<Fetched>> fetch(Request request,
                                                        std::chrono::milliseconds overallTimeout = {});

  // Closes idle connections (the engine does this when it is replaced).
  void closeIdle();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace http

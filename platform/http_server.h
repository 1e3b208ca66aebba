// HTTP/1.1 server loop over a listener: keep-alive, no time-outs, one
// coroutine per client connection on an executor that runs it in order (a
// strand, or a context with one thread), temporary accept
// errors retried with a growing pause, and a way for the handler to take the
// raw client connection over (CONNECT tunnels).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>

#include "platform/error.h"
#include "platform/http_client.h"
#include "platform/io_threads.h"

namespace platform::http {

using tcp = asio::ip::tcp;

// One accepted client connection. The socket belongs to the connection's
// coroutine and is used only on the connection's executor (its "strand": a
// strand, or a context run by one thread); close() is the one operation other
// threads may call, and it posts to that executor.
class ServerConn : public std::enable_shared_from_this<ServerConn> {
 public:
  explicit ServerConn(tcp::socket socket) : socket_(std::move(socket)) {}
  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;

  // Any thread. Closes the client socket, and the upstream side of a tunnel
  // when one is attached, on the connection's strand; `done` (may be empty)
  // runs there afterwards. Closing twice has no further effect.
  void close(std::function<void()> done = {});

  // Strand only.
  tcp::socket& socket() { return socket_; }
  asio::any_io_executor executor() { return socket_.get_executor(); }
  bool closed() const { return closed_; }
  void closeNow();
  // A tunnel's upstream, closed together with the client socket; the caller
  // detaches it before destroying it.
  void attachUpstream(ByteStream* upstream);
  void detachUpstream() { upstream_ = nullptr; }

 private:
  tcp::socket socket_;
  bool closed_ = false;
  ByteStream* upstream_ = nullptr;
};

// Where a server gets its connections from.
class Listener {
 public:
  virtual ~Listener() = default;
  // The next client connection, its socket on an executor that runs its
  // work in order.
  virtual asio::awaitable<std::pair<error_code, std::shared_ptr<ServerConn>>> accept() = 0;
  // Any thread; makes a pending or later accept fail. Returns once closed.
  virtual void close() = 0;
  virtual tcp::endpoint addr() const = 0;
  // The executor that accept() must be called on.
  virtual asio::any_io_executor executor() = 0;
  // The server calls this when a connection it accepted from here has ended.
  virtual void connectionEnded(const ServerConn&) {}
};

// A TCP listener on an IPv4 address.
class TcpListener final : public Listener {
 public:
  // `address` is "host:port" with an empty host meaning all interfaces
  // (":8080"). SO_REUSEADDR is set so that a restart can bind again at once.
  // The error text reads "listen tcp <address>: <reason>".
  // Accepted connections go to the contexts of `spread` in turn, each on its
  // context's one thread; without it, each gets a strand of `ioc`.
  static std::pair<Error, std::shared_ptr<TcpListener>> listen(asio::io_context& ioc, std::string_view address,
                                                               IoThreads* spread = nullptr);

  TcpListener(tcp::acceptor acceptor, IoThreads* spread = nullptr);
  asio::awaitable<std::pair<error_code, std::shared_ptr<ServerConn>>> accept() override;
  void close() override;
  tcp::endpoint addr() const override { return endpoint_; }
  asio::any_io_executor executor() override { return acceptor_.get_executor(); }

 private:
  asio::io_context& ioc_;
  IoThreads* spread_;
  tcp::acceptor acceptor_;  // on a strand of its own; used only there
  tcp::endpoint endpoint_;
};

// One request on a server connection, as the handler sees it. The request
// body is not read yet: the handler pulls it with readBody().
class Exchange {
 public:
  Exchange(ServerConn& conn, boost::beast::flat_buffer& buffer,
           bhttp::request_parser<bhttp::buffer_body>& parser);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // The request line and fields. A handler may move the fields out (to
  // forward them); the exchange keeps what it needs of them beforehand.
  bhttp::request_header<>& request() { return parser_.get().base(); }
  asio::any_io_executor executor() { return conn_.executor(); }
  // Whether the request carries a body, and its length when declared.
  bool hasBody() const;
  std::optional<std::uint64_t> bodyLength() const;
  // Next bytes of the request body; 0 with no error once it has ended.
  asio::awaitable<std::pair<error_code, std::size_t>> readBody(asio::mutable_buffer buf);

  // Writes a response with an in-memory body; adds Content-Length and Date.
  asio::awaitable<error_code> respond(bhttp::response_header<> header, std::string_view body);
  // Writes a response whose body is pulled from `source` until it gives 0
  // bytes. A declared Content-Length frames the body; otherwise it is sent
  // chunked (or up to a connection close for an HTTP/1.0 client). Adds Date.
  using BodySource = std::function<asio::awaitable<std::pair<error_code, std::size_t>>(asio::mutable_buffer)>;
  asio::awaitable<error_code> respondStream(bhttp::response_header<> header, BodySource source);
  bool responded() const { return responded_; }

  // Takes the raw connection over: from now on the server neither reads nor
  // writes it, and closes it when the handler returns. The bytes the client
  // sent after the request header, already read, come first in `buffered`.
  struct Hijacked {
    ServerConn& conn;
    boost::beast::flat_buffer& buffered;
  };
  Hijacked hijack();
  bool hijacked() const { return hijacked_; }

  // Whether the connection may serve another request after this one.
  bool keepAlive() const { return keepAlive_; }

 private:
  void finishHeader(bhttp::response_header<>& header, bool lengthKnown);

  ServerConn& conn_;
  boost::beast::flat_buffer& buffer_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  bool expectsContinue_ = false;  // "Expect: 100-continue", read before a handler may move the fields away
  bool continueSent_ = false;
  bool responded_ = false;
  bool hijacked_ = false;
  bool keepAlive_ = true;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual asio::awaitable<void> serveHttp(Exchange& exchange) = 0;
};

// The server loop. serve() accepts until the listener fails for good and
// starts one coroutine per connection; it returns without waiting for them.
// One Server may serve several listeners in turn (one per serving pass).
class Server {
 public:
  Server();

  // Must run on listener->executor(). Returns the error that ended accepting.
  asio::awaitable<error_code> serve(std::shared_ptr<Listener> listener, std::shared_ptr<Handler> handler);

  // Connections of this server still being served.
  std::size_t activeConnections() const { return state_->active.load(); }

  // Largest request header accepted, as a web server's default.
  static constexpr std::uint32_t headerLimit = 1 << 20;

 private:
  struct State {
    std::atomic<std::size_t> active{0};
  };
  static asio::awaitable<void> serveConn(std::shared_ptr<State> state, std::shared_ptr<Listener> listener,
                                         std::shared_ptr<Handler> handler, std::shared_ptr<ServerConn> conn);
  std::shared_ptr<State> state_;
};

// Temporary accept errors (out of descriptors or buffers, an aborted
// handshake) are retried; anything else ends serving.
bool isTemporaryAcceptError(const error_code& ec);

// A duration in the short form of the accept-retry log line: "5ms", "1s".
std::string formatDelay(std::chrono::milliseconds d);

}  // namespace platform::http

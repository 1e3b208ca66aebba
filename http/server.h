// HTTP/1.1 server loop over a listener: keep-alive, one coroutine per client
// connection on an executor that runs it in order (a strand, or a context with
// one thread), a limit on the request header and on the number of
// connections, time-outs on every wait for the client, temporary accept errors
// retried with a growing pause, and a way for the handler to take the raw
// client connection over (CONNECT tunnels).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>

#include "platform/error.h"
#include "http/common.h"
#include "http/connection_cap.h"
#include "http/task_group.h"
#include "platform/io_threads.h"
#include "platform/os.h"

namespace http {

// The short names this header's declarations are written with.
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

using tcp = asio::ip::tcp;

// Limits and time-outs of the server; the program uses the defaults, tests
// shorten them.
struct ServerOptions {
  // A request line and fields together may take this much; browsers send a
  // few KiB, and the limit bounds what one connection can make us hold.
  std::uint32_t headerLimit = 64 * 1024;
  // A request header must be complete this long after its first byte (after
  // the connection's start, for the first request), so that a client
  // trickling its header cannot hold a connection for ever.
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(30);
  // A keep-alive connection idle between requests closes after this, and so
  // does one whose client takes or gives no byte for this long while we wait
  // on it (its request body, our reply).
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(120);
  // At most this many connections are served at once, so that descriptors
  // remain for upstream and control connections. At the cap a newcomer takes
  // the slot of the longest idle connection of the client address holding
  // the most, or, when none may give way, is closed at once.
  std::size_t maxConnections = 10000;
};

// One accepted client connection. The socket belongs to the connection's
// coroutine and is used only on the connection's executor (its "strand": a
// strand, or a context run by one thread); close() is the one operation other
// threads may call, and it posts to that executor.
//
// Each connection has one deadline for the wait in progress, kept by a single
// timer that is re-armed only when the deadline moves earlier (moving it
// later costs nothing on the request path). When the deadline passes, the
// connection's task is cancelled: the operation it awaits fails with
// operation_aborted and expired() turns true.
//
// A connection counts against its server's connection cap from its
// admission to its end, and tells the cap when it is idle (see setIdle).
class ServerConn : public std::enable_shared_from_this<ServerConn>, public ConnectionCap::Entry {
 public:
  using Clock = std::chrono::steady_clock;

  // Takes the client's address from the socket (a connection already gone
  // has none: it counts as the unspecified address).
  explicit ServerConn(tcp::socket socket);
  ~ServerConn();
  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;

  // The client's address.
  asio::ip::address peer() const;

  // Any thread. Closes the client socket, and the upstream side of a tunnel
  // when one is attached, on the connection's strand; `done` (may be empty)
  // runs there afterwards. Closing twice has no further effect.
  void close(std::function<void()> done = {});

  // Strand only.
  tcp::socket& socket() { return socket_; }
  asio::any_io_executor executor() { return socket_.get_executor(); }
  bool closed() const { return closed_; }
  void closeNow();

  // A tunnel's upstream, closed together with the client socket while the
  // attachment lives; it must not outlive the upstream (a restart would
  // close a stream already gone). Strand only.
  class UpstreamAttachment {
   public:
    UpstreamAttachment(ServerConn& conn, ByteStream& upstream);
    ~UpstreamAttachment() { conn_.upstream_ = nullptr; }
    UpstreamAttachment(const UpstreamAttachment&) = delete;
    UpstreamAttachment& operator=(const UpstreamAttachment&) = delete;

   private:
    ServerConn& conn_;
  };

  // Strand only. The deadline of the wait that starts now; expireNever()
  // lifts it (for waits that may last as long as the peers like).
  void expireAt(Clock::time_point deadline);
  void expireAfter(Clock::duration d) { expireAt(Clock::now() + d); }
  void expireNever() { deadline_ = Clock::time_point::max(); }
  bool expired() const { return expired_; }
  // The connection's task, as the server's task group spawns it; expiry
  // cancels it. Shares the connection's lifetime.
  std::shared_ptr<TaskGroup::Task> task() { return {shared_from_this(), &task_}; }
  // The task has ended: no further expiry.
  void stopWatch();

  // Strand only. Whether the connection is idle, for the connection cap: a
  // connection between requests (or before its first) is, and so is a
  // tunnel, between its bytes; one in a request or a reply is not. At the
  // cap, an idle connection may be closed to make room for a newcomer.
  void setIdle(bool idle) {
    if (cap_ != nullptr) cap_->setIdle(*this, idle);
  }
  // Strand only. A tunnel's bytes moved: it is idle only from now.
  void bytesMoved() {
    if (cap_ != nullptr) cap_->moved(*this);
  }
  // Any thread. Ends the connection to make room for a newcomer, as its
  // deadline passing would: quietly, without warnings about cut copies.
  void giveWay();

 private:
  friend class Server;
  void arm(Clock::time_point at);
  void onTimer(std::uint32_t generation);

  // Every connection holds what follows, idle ones too: it is kept small
  // (the address in 16 bytes, flags together).
  tcp::socket socket_;
  asio::ip::address_v6::bytes_type peer_{};  // an IPv4 address as its IPv4-mapped form
  // The server's cap (which outlives every connection's task), from the
  // admission to the end of the task.
  ConnectionCap* cap_ = nullptr;
  ByteStream* upstream_ = nullptr;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armedFor_{};
  bool closed_ = false;
  bool armed_ = false;
  bool expired_ = false;
  bool watchStopped_ = false;
  std::uint32_t generation_ = 0;  // tells a timer wait that was replaced from the current one
  TaskGroup::Task task_;
};

// Where a server gets its connections from.
class Listener {
 public:
  virtual ~Listener() = default;
  // The next client connection, its socket on an executor that runs its
  // work in order; the error's code is the accept's own (operation_aborted
  // when a pass has ended, a temporary one such as too_many_files_open).
  virtual asio::awaitable<platform::Result<std::shared_ptr<ServerConn>>> accept() = 0;
  // Any thread but an I/O thread of the listener's context (it waits for
  // work there): makes a pending or later accept fail. Returns once closed.
  virtual void close() = 0;
  virtual tcp::endpoint addr() const = 0;
  // The executor that accept() must be called on.
  virtual asio::any_io_executor executor() = 0;
  // On executor() only. Makes the accept pending now (if any) fail with
  // operation_aborted while the listener stays open: connections that
  // arrive meanwhile wait for a later accept. How a pass of serving ends
  // without giving the port up.
  virtual void cancelAccept() {}
  // On executor() only. Takes back a connection that an accept returned to
  // a pass of serving that had already ended: the next accept returns it
  // first, so that it is served by the next pass. A listener that cannot
  // keep it closes it.
  virtual void giveBack(std::shared_ptr<ServerConn> conn) { conn->close(); }
  // The server calls this when a connection it accepted from here has ended.
  virtual void connectionEnded(const ServerConn&) {}
  // The server calls this, on a connection's executor, when a burst of
  // connections has wound down (by a quarter or more of its peak): a time to
  // give memory back.
  virtual void burstEnded() { platform::returnFreeMemory(); }
};

// A TCP listener on an IPv4 address. It may be served by one pass after
// another (cancelAccept() ends a pass's wait) and stays open until close().
class TcpListener final : public Listener {
 public:
  // `address` is "host:port" with an empty host meaning all interfaces
  // (":8080"). The socket is set up by platform::prepareListener: it binds
  // at once past connections of an earlier socket left in TIME_WAIT, and no
  // other program can bind the port while it is open.
  // The error text reads "listen tcp <address>: <reason>".
  // Accepted connections go to the contexts of `spread` in turn, each on its
  // context's one thread; without it, each gets a strand of `ioc`.
  static platform::Result<std::shared_ptr<TcpListener>> listen(asio::io_context& ioc, std::string_view address,
                                                               platform::IoThreads* spread = nullptr);

  TcpListener(tcp::acceptor acceptor, platform::IoThreads* spread = nullptr);
  asio::awaitable<platform::Result<std::shared_ptr<ServerConn>>> accept() override;
  // Also closes the connections given back and not yet accepted again.
  void close() override;
  tcp::endpoint addr() const override { return endpoint_; }
  asio::any_io_executor executor() override { return acceptor_.get_executor(); }
  void cancelAccept() override;
  void giveBack(std::shared_ptr<ServerConn> conn) override;
  // With `spread`, and an allocator that caches per thread, its threads are
  // renewed (which empties those caches) and then free memory goes back.
  void burstEnded() override;

 private:
  asio::io_context& ioc_;
  platform::IoThreads* spread_;
  tcp::acceptor acceptor_;  // on a strand of its own; used only there
  tcp::endpoint endpoint_;
  // Given back, for the next accepts; on the acceptor's strand only.
  std::deque<std::shared_ptr<ServerConn>> givenBack_;
};

// One request on a server connection, as the handler sees it. The request
// body is not read yet: the handler pulls it with readBody().
//
// Every read from and write to the client made through the exchange may wait
// up to the server's idle time-out. Waits of the handler on anything else
// (its upstream) have no limit unless it sets one with limitHandlerWaits().
class Exchange {
 public:
  Exchange(ServerConn& conn, boost::beast::flat_buffer& buffer, bhttp::request_parser<bhttp::buffer_body>& parser,
           const ServerOptions& options);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // The request line and fields. A handler may move the fields out (to
  // forward them); the exchange keeps what it needs of them beforehand.
  bhttp::request_header<>& request() { return parser_.get().base(); }
  asio::any_io_executor executor() { return conn_.executor(); }
  // Whether the request carries a body, and its length when declared.
  bool hasBody() const;
  std::optional<std::uint64_t> bodyLength() const;
  // Next bytes of the request body; 0 once it has ended.
  asio::awaitable<platform::Result<std::size_t>> readBody(asio::mutable_buffer buf);
  // The request body turned out malformed (a bad chunk, an oversized
  // trailer): the client's bytes can no longer be framed.
  bool bodyMalformed() const { return bodyMalformed_; }

  // Writes a response with an in-memory body; adds Content-Length and Date.
  asio::awaitable<error_code> respond(bhttp::response_header<> header, std::string_view body);
  // Writes a response whose body is pulled from `source` until it gives 0
  // bytes. A declared Content-Length frames the body; otherwise it is sent
  // chunked (or up to a connection close for an HTTP/1.0 client). Adds Date.
  // Returns the source's failure, or the client's.
  using BodySource = std::function<asio::awaitable<platform::Result<std::size_t>>(asio::mutable_buffer)>;
  asio::awaitable<platform::Error> respondStream(bhttp::response_header<> header, BodySource source);
  bool responded() const { return responded_; }

  // From now on the handler's own waits (between its reads from and writes to
  // the client) may each last `limit`: the first starts now, the next after
  // every client read or write. A wait beyond it cancels the connection's
  // task, so that the awaited operation fails with operation_aborted.
  void limitHandlerWaits(std::chrono::milliseconds limit);
  // The connection's deadline passed; clientExpired() says whether it was
  // while we waited on the client (rather than on the handler's own wait).
  bool expired() const { return conn_.expired(); }
  bool clientExpired() const { return clientExpired_; }

  // Takes the raw connection over: from now on the server neither reads nor
  // writes it, and closes it when the handler returns. The bytes the client
  // sent after the request header, already read, come first in `buffered`.
  // The connection's deadlines are the handler's from here on.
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
  void clientWaitStarts();
  void clientWaitEnded(const error_code& ec);

  ServerConn& conn_;
  boost::beast::flat_buffer& buffer_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  const ServerOptions& options_;
  std::chrono::milliseconds handlerWaits_{0};
  bool expectsContinue_ = false;  // "Expect: 100-continue", read before a handler may move the fields away
  bool continueSent_ = false;
  bool responded_ = false;
  bool hijacked_ = false;
  bool keepAlive_ = true;
  bool bodyMalformed_ = false;
  bool clientExpired_ = false;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual asio::awaitable<void> serveHttp(Exchange& exchange) = 0;
};

// The server loop. serve() accepts until the listener fails for good (a
// cancelled accept, the end of a pass, included) and starts one task per
// connection, in the server's task group; it returns without waiting for
// them. The server owns those tasks: closeConnections()
// ends them and waits for their end. An exception escaping a connection's
// task is logged in one line and ends that task alone. One Server may serve
// several listeners in turn (one per serving pass).
class Server {
 public:
  explicit Server(ServerOptions options = {});

  // Must run on listener->executor(). Returns the error that ended accepting.
  asio::awaitable<platform::Error> serve(std::shared_ptr<Listener> listener, std::shared_ptr<Handler> handler);

  // Connections of this server still being served.
  std::size_t activeConnections() const;
  // Any thread but an I/O thread of the connections (it would wait for
  // itself; checked). Closes every connection still served, and any
  // accepted meanwhile, and returns once all their tasks have ended.
  void closeConnections();

  const ServerOptions& options() const { return state_->options; }

 private:
  struct State {
    explicit State(ServerOptions o) : options(o), cap(o.maxConnections) {}
    const ServerOptions options;
    TaskGroup tasks{"http: connection task"};
    // Connections counted against the limit, by client address.
    ConnectionCap cap;
    mutable std::mutex mutex;  // guards what follows
    std::size_t peak = 0;  // most connections at once since memory was last handed back
    bool windingDown = false;  // a burst is ending: hand memory back at each quarter
  };
  static asio::awaitable<void> serveConn(std::shared_ptr<State> state, std::shared_ptr<Handler> handler,
                                         std::shared_ptr<ServerConn> conn);
  std::shared_ptr<State> state_;
};

namespace detail {
// A request body left unread after the reply is discarded up to this much so
// that the connection can be kept; beyond it the connection is closed.
inline constexpr std::uint64_t maxDiscard = 256 * 1024;
}  // namespace detail

// Why a request's framing cannot be trusted, as the status to answer with
// (400 or 501), or 0 when it is fine: a Transfer-Encoding whose final coding
// is not chunked, or that applies chunked more than once (400); other
// codings before a final chunked, which we do not implement (501); a chunked
// body in an HTTP/1.0 request (400). `folded`: the header used obsolete line
// folding, which hides fields from whoever reads it without unfolding (400).
unsigned framingProblem(const bhttp::request_header<>& request, bool chunked, bool folded);

// Whether header bytes hold a line that continues the previous one (obsolete
// line folding: a line break followed by a space or tab).
bool hasObsFold(std::string_view headerBytes);

// Temporary accept errors (out of descriptors or buffers, an aborted
// handshake) are retried; anything else ends serving.
bool isTemporaryAcceptError(const error_code& ec);
bool isTemporaryAcceptError(const platform::Error& error);

}  // namespace http

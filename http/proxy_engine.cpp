// The forward-proxy engine: request numbering, the hooks, CONNECT tunnels,
// the non-proxy reply and plain forwarding with streamed bodies.
#include "http/proxy_engine.h"
#include "http/relay_buffers.h"
#include "http/socket_io.h"

// g++ 12 at -O2 mistakes Asio's aligned coroutine-frame allocation for a
// mismatched new/delete pair in this file's coroutines (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/console.h"
#include "platform/duration.h"
#include "platform/log.h"

using platform::Error;
using platform::logLine;
using platform::pad3;

namespace http {

namespace beast = boost::beast;
namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// Tunnel copies move bytes through buffers of the smaller relay size, taken
// only while bytes are flowing so that an idle tunnel holds none. Over plain
// TCP a copy's buffer grows to the larger once a read fills it: a bulk
// transfer then moves about four times as much per pair of system calls.
// Both come from the connection's context's store of relay buffers.
constexpr std::size_t tunnelBufferSize = RelayBuffers::kSmall;
constexpr std::size_t tunnelBufferMaxSize = RelayBuffers::kLarge;

// A tunnel whose bytes move tells the connection cap so (it goes to the back
// of the idle order, under the cap's lock) at most this often rather than
// for every chunk; the order is exact to within it.
constexpr std::chrono::milliseconds idleOrderStep = std::chrono::seconds(1);

// Request headers that concern only the hop between client and proxy.
constexpr bhttp::field hopHeaders[] = {
    bhttp::field::accept_encoding, bhttp::field::proxy_connection, bhttp::field::proxy_authenticate,
    bhttp::field::proxy_authorization, bhttp::field::connection,
};

// The state the two copy directions of one tunnel share; both run on the
// client connection's strand. Each end of the bytes is passed on to the other
// side (a half close); the tunnel closes once both directions have ended,
// either side fails, or its bytes stop for too long: for the idle limit while
// both directions are open, for the (shorter) half-open limit once one has
// ended.
struct Tunnel {
  ServerConn& conn;
  ByteStream& upstream;
  const ProxyCtx& ctx;
  std::chrono::milliseconds idleLimit;
  std::chrono::milliseconds halfOpenLimit;
  ServerConn::Clock::time_point orderedAt = ServerConn::Clock::now();  // last told the cap
  bool tornDown = false;
  bool clientEnded = false;
  bool serverEnded = false;

  // A copy broke: report it and end both. Not when we broke it ourselves:
  // torn down already, past a time-out (or closed for a newcomer at the
  // connection cap: routine, and a client could fill the log with them), or
  // cancelled by the tunnel's own task (the other copy ended by an
  // exception, which the connection's task logs).
  void fail(const std::string& why, bool cancelled) {
    if (!tornDown && !conn.expired() && !cancelled) ctx.warn("Error copying to client: " + why);
    tearDown();
  }
  void fail(const error_code& ec, bool cancelled) { fail(ec.message(), cancelled); }
  void tearDown() {
    tornDown = true;
    conn.closeNow();
    upstream.close();
  }
  std::chrono::milliseconds limit() const {
    return clientEnded || serverEnded ? std::min(idleLimit, halfOpenLimit) : idleLimit;
  }
  // One direction has ended: the other now lives on its bytes alone.
  void ended() {
    if (!(clientEnded && serverEnded)) conn.expireAfter(limit());
  }
  // Bytes moved: the deadline moves later, which costs no timer re-arm, and
  // the tunnel has been idle only since now.
  void moved() {
    auto now = ServerConn::Clock::now();
    conn.expireAt(now + limit());
    if (now - orderedAt >= idleOrderStep) {
      orderedAt = now;
      conn.bytesMoved();
    }
  }
};

// The text of a copy that was cut by our own side (the tunnel torn down).
std::string aborted() { return error_code(asio::error::operation_aborted).message(); }

// Whether the task awaiting here has been cancelled. Awaited in a statement
// of its own: g++ 12 mishandles temporaries (a failure's text) that share a
// full expression with a co_await.
asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// The client's end of a tunnel as a ByteStream, like the upstream's, so
// that one transfer serves both directions where the upstream is not a
// plain socket (TLS to an upstream proxy).
class ClientEnd final : public ByteStream {
 public:
  explicit ClientEnd(ServerConn& conn) : conn_(conn) {}
  asio::awaitable<platform::Result<std::size_t>> readSome(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await conn_.socket().async_read_some(buf, useTuple);
    if (ec) co_return platform::fromCode(ec);
    co_return n;
  }
  asio::awaitable<Error> write(asio::const_buffer buf) override {
    auto [ec, n] = co_await asio::async_write(conn_.socket(), buf, useTuple);
    co_return platform::fromCode(ec);
  }
  asio::awaitable<Error> waitReadable() override {
    auto [ec] = co_await conn_.socket().async_wait(tcp::socket::wait_read, useTuple);
    co_return platform::fromCode(ec);
  }
  Error shutdownSend() override {
    error_code ec;
    conn_.socket().shutdown(tcp::socket::shutdown_send, ec);
    return platform::fromCode(ec);
  }
  void close() override { conn_.closeNow(); }
  asio::any_io_executor executor() override { return conn_.executor(); }

 private:
  ServerConn& conn_;
};

// Copies one direction of a tunnel, `from` to `to`, until `from` ends (then
// the end is passed on as a half close) or either side fails (then the
// tunnel is torn down). `fromEnded` and `toEnded` are the tunnel's flags for
// the two sides. Bytes already read from `from` (behind a CONNECT header), if
// any, go first.
asio::awaitable<void> transfer(Tunnel& t, ByteStream& from, ByteStream& to, bool& fromEnded, const bool& toEnded,
                               beast::flat_buffer* pending) {
  // The half-open time-out cancels what we await: look at the result rather
  // than have the next co_await throw.
  co_await asio::this_coro::throw_if_cancelled(false);
  if (pending != nullptr) {
    if (pending->size() > 0) {
      auto error = co_await to.write(pending->cdata());
      pending->consume(pending->size());
      if (error) {
        bool wasCancelled = co_await cancelled();
        t.fail(error.message(), wasCancelled);
        co_return;
      }
    }
    pending->shrink_to_fit();
  }
  RelayBuffer buf;
  for (;;) {
    if (!buf) {
      auto error = co_await from.waitReadable();
      if (error || t.tornDown) {
        bool wasCancelled = co_await cancelled();
        t.fail(error ? error.message() : aborted(), wasCancelled);
        co_return;
      }
      buf = RelayBuffers::take(t.conn.executor(), tunnelBufferSize);
    }
    auto got = co_await from.readSome(asio::buffer(buf.data(), tunnelBufferSize));
    if ((!got && got.error().is(asio::error::eof)) || (got && *got == 0)) {
      // This side has said all it will say: so tell the other, whose answer
      // may still be on its way, while what it sends goes on here.
      fromEnded = true;
      if (auto sec = to.shutdownSend(); sec && !t.tornDown && !toEnded) t.ctx.warn("Error closing: " + sec.message());
      t.ended();
      co_return;
    }
    if (!got) {
      bool wasCancelled = co_await cancelled();
      t.fail(got.error().message(), wasCancelled);
      co_return;
    }
    std::size_t n = *got;
    if (auto error = co_await to.write(asio::buffer(buf.data(), n))) {
      bool wasCancelled = co_await cancelled();
      t.fail(error.message(), wasCancelled);
      co_return;
    }
    t.moved();
    if (n < tunnelBufferSize) buf.reset();
  }
}

using detail::wouldBlock;

// Writes all of `data` to `to` with the socket's own calls; once the socket
// has no room, what is left goes out as one asynchronous write that the event
// loop finishes as room comes. (Not a wait for room and another try: on
// Windows, Asio watches for room with a thread of its own, started the first
// time it is asked.) Returns the error that stopped it.
asio::awaitable<error_code> writeAll(Tunnel& t, tcp::socket& to, const char* data, std::size_t size) {
  while (size > 0) {
    error_code ec;
    std::size_t n = to.write_some(asio::buffer(data, size), ec);
    data += n;
    size -= n;
    if (!ec) continue;
    if (!wouldBlock(ec)) co_return ec;
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(data, size), useTuple);
    if (!wec && t.tornDown) co_return asio::error::operation_aborted;
    co_return wec;
  }
  co_return error_code{};
}

// transfer() for two plain TCP sockets: reads and writes go straight to the
// sockets, so that a burst is moved with one system call per buffer each way
// and the event loop is entered only to wait for a socket that has nothing
// to give (or no room). The buffer grows while reads fill it and is let go
// whenever the source runs dry, so an idle tunnel still holds none. The
// sockets must be in non-blocking mode. Bytes already read from `from`
// (behind a CONNECT header), if any, go first.
asio::awaitable<void> transferPlain(Tunnel& t, tcp::socket& from, tcp::socket& to, bool& fromEnded,
                                    const bool& toEnded, beast::flat_buffer* pending) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (pending != nullptr) {
    auto ec = co_await writeAll(t, to, static_cast<const char*>(pending->cdata().data()), pending->size());
    pending->consume(pending->size());
    pending->shrink_to_fit();
    if (ec) {
      bool wasCancelled = co_await cancelled();
      t.fail(ec, wasCancelled);
      co_return;
    }
  }
  std::size_t size = tunnelBufferSize;
  RelayBuffer buf;
  std::size_t sinceTurn = 0;
  for (;;) {
    if (!buf) {
      auto [ec] = co_await from.async_wait(tcp::socket::wait_read, useTuple);
      if (ec || t.tornDown) {
        bool wasCancelled = co_await cancelled();
        t.fail(ec ? ec : asio::error::operation_aborted, wasCancelled);
        co_return;
      }
      buf = RelayBuffers::take(t.conn.executor(), size);
      sinceTurn = 0;
    }
    error_code ec;
    std::size_t n = from.read_some(asio::buffer(buf.data(), size), ec);
    if (wouldBlock(ec)) {
      buf.reset();
      continue;
    }
    if (ec == asio::error::eof || (!ec && n == 0)) {
      // This side has said all it will say: so tell the other, whose answer
      // may still be on its way, while what it sends goes on here.
      fromEnded = true;
      error_code sec;
      to.shutdown(tcp::socket::shutdown_send, sec);
      if (sec && !t.tornDown && !toEnded) t.ctx.warn("Error closing: " + sec.message());
      t.ended();
      co_return;
    }
    if (ec) {
      bool wasCancelled = co_await cancelled();
      t.fail(ec, wasCancelled);
      co_return;
    }
    if (auto wec = co_await writeAll(t, to, buf.data(), n)) {
      bool wasCancelled = co_await cancelled();
      t.fail(wec, wasCancelled);
      co_return;
    }
    t.moved();
    if (n < size) {
      // The source ran dry (most likely): wait for it rather than ask again.
      buf.reset();
      continue;
    }
    if (size < tunnelBufferMaxSize) {
      size = tunnelBufferMaxSize;
      buf.reset();
      buf = RelayBuffers::take(t.conn.executor(), size);
    }
    sinceTurn += n;
    if (sinceTurn >= detail::relayTurnBytes) {
      sinceTurn = 0;
      // Named first: GCC 12 can destroy a temporary of a co_await
      // expression twice.
      auto executor = co_await asio::this_coro::executor;
      co_await asio::post(executor, asio::use_awaitable);
      // A restart or the other direction may have closed the sockets
      // meanwhile; that ends this copy as a cancelled wait would.
      if (t.tornDown || !from.is_open() || !to.is_open()) {
        bool wasCancelled = co_await cancelled();
        t.fail(asio::error::operation_aborted, wasCancelled);
        co_return;
      }
    }
  }
}

bhttp::response_header<> plainTextHeader(bhttp::status status) {
  bhttp::response_header<> h;
  h.result(status);
  h.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  return h;
}

}  // namespace

void ProxyCtx::warn(std::string_view msg) const {
  std::string line = "[" + pad3(session % 256) + "] WARN: ";
  line += msg;
  logLine(line);
}

ProxyEngine::ProxyEngine() : ProxyEngine(ProxyEnv::fromEnvironment()) {}

namespace {

ClientOptions engineClientOptions(const ProxyEnv& env, const EngineOptions& engine,
                                  std::shared_ptr<Resolver> resolver) {
  ClientOptions options;
  options.proxyEnv = env;
  options.resolver = std::move(resolver);
  options.connectTimeout = engine.dialTimeout;
  options.connectionAttemptDelay = engine.connectionAttemptDelay;
  options.tlsHandshakeTimeout = engine.dialTimeout;
  // Every client connection of the machine may be talking to the same host
  // at once; keeping only a few idle upstream connections would make most
  // requests of a busy page pay a new connection.
  options.maxIdlePerHost = 256;
  options.maxIdleTotal = 1024;
  options.dial = engine.dial;
  return options;
}

}  // namespace

ProxyEngine::ProxyEngine(ProxyEnv env, EngineOptions options, std::shared_ptr<Resolver> resolver)
    : env_(std::move(env)),
      options_(options),
      dialer_(env_, options_.dialTimeout, resolver, options_.connectionAttemptDelay, options_.dial),
      client_(engineClientOptions(env_, options_, resolver)) {}

ProxyEngine::~ProxyEngine() = default;

asio::awaitable<void> ProxyEngine::serveHttp(Exchange& exchange) {
  ProxyCtx ctx{requestNumber_.fetch_add(1) + 1, this};
  auto& req = exchange.request();
  if (req.method_string() == "CONNECT") {
    co_await serveConnect(exchange, ctx);
    co_return;
  }
  // The URL is parsed here, once: the hooks decide on this result and the
  // client dials it.
  auto parsed = parseRequestTarget(req.target());
  if (parsed) {
    co_await serveForward(exchange, std::move(*parsed), ctx);
  } else if (parsed.error().is(kNotAbsolute)) {
    co_await exchange.respond(plainTextHeader(bhttp::status::internal_server_error), nonProxyText);
  } else if (parsed.error().is(kUnsupportedScheme)) {
    // Nothing could fetch it; the reply is the one a failed fetch gets.
    co_await respondError(exchange, parsed.error().message());
  } else {
    co_await exchange.respond(plainTextHeader(bhttp::status::bad_request), badTargetText);
  }
}

asio::awaitable<void> ProxyEngine::serveConnect(Exchange& exchange, ProxyCtx& ctx) {
  // The authority is read once, with port 80 when it names none. One that
  // does not parse is refused as a blocked tunnel is: whatever it means to
  // someone else, it was not decided on.
  auto target = parseConnectTarget(exchange.request().target());
  ConnectDecision decision{target ? ConnectAction::Accept : ConnectAction::Reject, target.value_or(HostPort{})};
  if (target) {
    for (auto& hook : connectHooks_) {
      if (auto d = hook(*target, ctx)) {
        decision = std::move(*d);
        break;
      }
    }
  }
  auto hijacked = exchange.hijack();
  ServerConn& conn = hijacked.conn;
  if (decision.action == ConnectAction::Reject) {
    conn.closeNow();
    co_return;
  }

  auto dialled = co_await dialer_.dial(conn.executor(), decision.target);
  std::unique_ptr<ByteStream> upstream = dialled ? std::move(*dialled) : nullptr;
  if (conn.closed()) {
    // A restart closed the client while we dialled.
    if (upstream) upstream->close();
    co_return;
  }
  if (!upstream) {
    static constexpr std::string_view badGateway = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
    conn.expireAfter(options_.halfOpenTunnelTimeout);
    auto [wec, n] = co_await asio::async_write(conn.socket(), asio::buffer(badGateway), useTuple);
    if (wec) ctx.warn("Error responding to client: " + wec.message());
    error_code cec;
    conn.socket().close(cec);
    if (cec) ctx.warn("Error closing client connection: " + cec.message());
    conn.closeNow();
    co_return;
  }

  static constexpr std::string_view established = "HTTP/1.0 200 OK\r\n\r\n";
  conn.expireAfter(options_.halfOpenTunnelTimeout);
  auto [wec, n] = co_await asio::async_write(conn.socket(), asio::buffer(established), useTuple);
  if (wec || conn.closed()) {
    upstream->close();
    co_return;
  }
  co_await relayTunnel(conn, *upstream, hijacked.buffered, ctx, options_);
}

asio::awaitable<void> relayTunnel(ServerConn& conn, ByteStream& upstream, beast::flat_buffer& pending,
                                  const ProxyCtx& ctx, const EngineOptions& options) {
  // Between its bytes a tunnel is idle: at the connection cap it may give
  // way to a newcomer, and once silent for the idle limit it closes.
  conn.expireAfter(options.tunnelIdleTimeout);
  conn.setIdle(true);
  // A restart closes the upstream with the client. The connection must not
  // keep pointing at the upstream once we return, also by an exception: the
  // connection's task closes it once more when it ends.
  ServerConn::UpstreamAttachment attached(conn, upstream);
  using namespace asio::experimental::awaitable_operators;
  Tunnel tunnel{conn, upstream, ctx, options.tunnelIdleTimeout, options.halfOpenTunnelTimeout};
  tcp::socket* upstreamSocket = upstream.plainSocket();
  error_code nec;
  if (upstreamSocket != nullptr) {
    conn.socket().non_blocking(true, nec);
    if (!nec) upstreamSocket->non_blocking(true, nec);
  }
  if (upstreamSocket != nullptr && !nec) {
    co_await (
        transferPlain(tunnel, conn.socket(), *upstreamSocket, tunnel.clientEnded, tunnel.serverEnded, &pending) &&
        transferPlain(tunnel, *upstreamSocket, conn.socket(), tunnel.serverEnded, tunnel.clientEnded, nullptr));
  } else {
    ClientEnd client(conn);
    co_await (transfer(tunnel, client, upstream, tunnel.clientEnded, tunnel.serverEnded, &pending) &&
              transfer(tunnel, upstream, client, tunnel.serverEnded, tunnel.clientEnded, nullptr));
  }
  tunnel.tearDown();
}

asio::awaitable<void> ProxyEngine::respondError(Exchange& exchange, std::string_view text) {
  std::string body(text);
  body += '\n';
  co_await exchange.respond(plainTextHeader(bhttp::status::internal_server_error), body);
}

asio::awaitable<void> ProxyEngine::serveForward(Exchange& exchange, RequestTarget target, ProxyCtx& ctx) {
  auto& req = exchange.request();
  for (auto& hook : requestHooks_) {
    if (auto reply = hook(req, target, ctx)) {
      std::string_view body = reply->body ? std::string_view(*reply->body) : std::string_view();
      co_await exchange.respond(std::move(reply->header), body);
      co_return;
    }
  }

  Request out;
  out.method = req.method();
  if (out.method == bhttp::verb::unknown) out.methodString = std::string(req.method_string());
  // The client sends to exactly the target that the hooks saw.
  out.target = std::move(target);
  // The fields move over whole (the request line with them; the client
  // writes its own).
  out.headers = std::move(static_cast<bhttp::fields&>(req));
  for (auto f : hopHeaders) out.headers.erase(f);
  // Framing and the Host line are the outgoing client's: it writes them from
  // the parsed target and the body it is given. The proxy itself answered any
  // "Expect: 100-continue" when it started reading the body.
  out.headers.erase(bhttp::field::host);
  out.headers.erase(bhttp::field::content_length);
  out.headers.erase(bhttp::field::transfer_encoding);
  out.headers.erase(bhttp::field::expect);
  if (exchange.hasBody()) {
    out.body = [&exchange](asio::mutable_buffer buf) { return exchange.readBody(buf); };
    out.bodyLength = exchange.bodyLength();
  }

  // From here on we wait on the upstream, between reads and writes of the
  // client's bytes; a silent upstream is given up after the time-out.
  exchange.limitHandlerWaits(options_.upstreamTimeout);
  out.beforeWait = [&exchange, limit = options_.upstreamTimeout] { exchange.limitHandlerWaits(limit); };
  auto exchanged = co_await client_.roundTrip(std::move(out));
  if (!exchanged) {
    if (exchange.expired()) {
      // A client that went silent is simply left; one whose upstream did
      // learns why.
      if (!exchange.clientExpired()) {
        co_await respondError(exchange, "the upstream sent nothing for " +
                                            platform::formatDuration(options_.upstreamTimeout, platform::Minutes::shown));
      }
      co_return;
    }
    if (exchange.bodyMalformed()) {
      // The client's own bytes broke the exchange: its request was bad.
      co_await exchange.respond(plainTextHeader(bhttp::status::bad_request), "400 Bad Request\n");
      co_return;
    }
    co_await respondError(exchange, exchanged.error().message());
    co_return;
  }
  Response& resp = *exchanged;

  // The upstream's fields go out as they came, less its framing; the status
  // line is ours (standard reason phrase).
  bhttp::response_header<> header = std::move(resp.header);
  header.erase(bhttp::field::transfer_encoding);
  header.reason({});
  ResponseBody& body = *resp.body;
  // Named, not a temporary inside the co_await: g++ 12 mishandles the
  // lifetime of such temporaries.
  Exchange::BodySource source = [&body](asio::mutable_buffer buf) { return body.read(buf); };
  co_await exchange.respondStream(std::move(header), std::move(source));
  if (auto cerr = body.close()) ctx.warn("Can't close response body " + cerr.message());
}

}  // namespace http

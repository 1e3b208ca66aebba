// The forward-proxy engine: request numbering, the hooks, CONNECT tunnels,
// the non-proxy reply and plain forwarding with streamed bodies.
#include "platform/proxy_engine.h"

// g++ 12 at -O2 mistakes Asio's aligned coroutine-frame allocation for a
// mismatched new/delete pair in this file's coroutines (a false positive).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/console.h"
#include "platform/log.h"

namespace platform::http {

namespace beast = boost::beast;
namespace {

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// Tunnel copies move bytes through buffers of this size, taken only while
// bytes are flowing so that an idle tunnel holds none.
constexpr std::size_t tunnelBufferSize = 32 * 1024;

// Request headers that concern only the hop between client and proxy.
constexpr bhttp::field hopHeaders[] = {
    bhttp::field::accept_encoding, bhttp::field::proxy_connection, bhttp::field::proxy_authenticate,
    bhttp::field::proxy_authorization, bhttp::field::connection,
};

// The state the two copy directions of one tunnel share; both run on the
// client connection's strand.
struct Tunnel {
  ServerConn& conn;
  ByteStream& upstream;
  ProxyCtx& ctx;
  bool tornDown = false;

  // A copy broke: report it (unless we broke it ourselves) and end both.
  void fail(const error_code& ec) {
    if (!tornDown) ctx.warn("Error copying to client: " + ec.message());
    tearDown();
  }
  void tearDown() {
    tornDown = true;
    conn.closeNow();
    upstream.close();
  }
};

asio::awaitable<void> copyClientToServer(Tunnel& t, beast::flat_buffer& pending) {
  // Bytes the client sent right behind its CONNECT header come first.
  if (pending.size() > 0) {
    auto [ec, n] = co_await t.upstream.write(pending.cdata());
    pending.consume(pending.size());
    if (ec) {
      t.fail(ec);
      co_return;
    }
  }
  pending.shrink_to_fit();
  auto& socket = t.conn.socket();
  std::unique_ptr<char[]> buf;
  for (;;) {
    if (!buf) {
      auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, useTuple);
      if (ec || t.tornDown) {
        t.fail(ec ? ec : asio::error::operation_aborted);
        co_return;
      }
      buf.reset(new char[tunnelBufferSize]);
    }
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf.get(), tunnelBufferSize), useTuple);
    if (ec == asio::error::eof) {
      // The client has said all it will say; the server's side goes on
      // until the server ends it, so none of its reply is lost.
      co_return;
    }
    if (ec) {
      t.fail(ec);
      co_return;
    }
    auto [wec, w] = co_await t.upstream.write(asio::buffer(buf.get(), n));
    if (wec) {
      t.fail(wec);
      co_return;
    }
    if (n < tunnelBufferSize) buf.reset();
  }
}

asio::awaitable<void> copyServerToClient(Tunnel& t) {
  auto& socket = t.conn.socket();
  std::unique_ptr<char[]> buf;
  for (;;) {
    if (!buf) {
      auto ec = co_await t.upstream.waitReadable();
      if (ec || t.tornDown) {
        t.fail(ec ? ec : asio::error::operation_aborted);
        co_return;
      }
      buf.reset(new char[tunnelBufferSize]);
    }
    auto [ec, n] = co_await t.upstream.readSome(asio::buffer(buf.get(), tunnelBufferSize));
    if (ec == asio::error::eof || (!ec && n == 0)) {
      // The server is done: close its side and let the client see the end.
      t.upstream.close();
      error_code sec;
      socket.shutdown(tcp::socket::shutdown_send, sec);
      if (sec && !t.tornDown) t.ctx.warn("Error closing: " + sec.message());
      co_return;
    }
    if (ec) {
      t.fail(ec);
      co_return;
    }
    auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buf.get(), n), useTuple);
    if (wec) {
      t.fail(wec);
      co_return;
    }
    if (n < tunnelBufferSize) buf.reset();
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

ClientOptions engineClientOptions(const ProxyEnv& env) {
  ClientOptions options;
  options.proxyEnv = env;
  // Every client connection of the machine may be talking to the same host
  // at once; keeping only a few idle upstream connections would make most
  // requests of a busy page pay a new connection.
  options.maxIdlePerHost = 256;
  options.maxIdleTotal = 1024;
  return options;
}

}  // namespace

ProxyEngine::ProxyEngine(ProxyEnv env) : env_(std::move(env)), dialer_(env_), client_(engineClientOptions(env_)) {}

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
  if (parsed.first.is(kNotAbsolute)) {
    co_await exchange.respond(plainTextHeader(bhttp::status::internal_server_error), nonProxyText);
  } else if (parsed.first.is(kUnsupportedScheme)) {
    // Nothing could fetch it; the reply is the one a failed fetch gets.
    co_await respondError(exchange, parsed.first.message());
  } else if (parsed.first) {
    co_await exchange.respond(plainTextHeader(bhttp::status::bad_request), badTargetText);
  } else {
    co_await serveForward(exchange, std::move(parsed.second), ctx);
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

  auto [err, upstream] = co_await dialer_.dial(conn.executor(), decision.target);
  if (conn.closed()) {
    // A restart closed the client while we dialled.
    if (upstream) upstream->close();
    co_return;
  }
  if (err || !upstream) {
    static constexpr std::string_view badGateway = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
    auto [wec, n] = co_await asio::async_write(conn.socket(), asio::buffer(badGateway), useTuple);
    if (wec) ctx.warn("Error responding to client: " + wec.message());
    error_code cec;
    conn.socket().close(cec);
    if (cec) ctx.warn("Error closing client connection: " + cec.message());
    conn.closeNow();
    co_return;
  }

  static constexpr std::string_view established = "HTTP/1.0 200 OK\r\n\r\n";
  auto [wec, n] = co_await asio::async_write(conn.socket(), asio::buffer(established), useTuple);
  if (wec || conn.closed()) {
    upstream->close();
    co_return;
  }
  conn.attachUpstream(upstream.get());
  {
    using namespace asio::experimental::awaitable_operators;
    Tunnel tunnel{conn, *upstream, ctx};
    co_await (copyClientToServer(tunnel, hijacked.buffered) && copyServerToClient(tunnel));
    tunnel.tearDown();
  }
  conn.detachUpstream();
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

  auto [err, resp] = co_await client_.roundTrip(std::move(out));
  if (err) {
    co_await respondError(exchange, err.message());
    co_return;
  }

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

}  // namespace platform::http

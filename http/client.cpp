// The outgoing HTTP/1.1 client: one exchange at a time per connection, bodies
// streamed both ways through fixed buffers, gzip inflated as it arrives, and
// idle connections kept per host (and per proxy route) for reuse.
#include "http/client.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "http/client_stream.h"
#include "http/gzip.h"
#include "http/idle_pool.h"
#include "http/response_body.h"
#include "http/read.h"
#include "http/route.h"
#include "http/write.h"
#include "platform/duration.h"

using platform::Error;
using platform::Result;

namespace http {

namespace {

using namespace detail;
using asio::as_tuple;
using asio::use_awaitable;

// Request bodies move through a buffer of this size.
constexpr std::size_t kBodyChunk = 64 * 1024;
// fetch() holds a whole reply; replies it is meant for are small.
constexpr std::size_t kFetchBodyLimit = 16 * 1024 * 1024;
constexpr int kMaxRedirects = 10;

bool isBeforeReplyLoss(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
}

struct Exchange {
  Error error;
  bool retryable = false;  // the connection was dead before the server saw the request
  std::unique_ptr<Parser> parser;
};

}  // namespace

struct Client::Impl {
  explicit Impl(ClientOptions opts)
      : options(std::move(opts)), pool(std::make_shared<IdlePool>(IdlePoolOptions{.maxPerKey = options.maxIdlePerHost, .maxTotal = options.maxIdleTotal})) {}

  std::shared_ptr<asio::ssl::context> tlsContext() {
    std::lock_guard lock(tlsMutex);
    // Made on first use: loading the trust store costs time that plain-only
    // clients need not pay.
    if (!tls) tls = makeClientTlsContext();
    return tls;
  }

  asio::awaitable<Result<std::unique_ptr<Conn>>> connect(const asio::any_io_executor& ex, const Route& route);
  asio::awaitable<Exchange> exchange(Conn& conn, bhttp::request<bhttp::buffer_body>& header, const Request& request,
                                     bool reused, bool isHead);
  // `keep` holds the client's state for as long as the exchange runs.
  asio::awaitable<Result<Response>> roundTrip(Request request, std::shared_ptr<Impl> keep = nullptr);
  asio::awaitable<Result<Fetched>> fetchLoop(Request request);

  ClientOptions options;
  std::shared_ptr<IdlePool> pool;
  std::mutex tlsMutex;
  std::shared_ptr<asio::ssl::context> tls;
};

asio::awaitable<Result<std::unique_ptr<Conn>>> Client::Impl::connect(const asio::any_io_executor& ex,
                                                                     const Route& route) {
  DialSettings settings{options.connectTimeout, options.tcpKeepAlive, options.connectionAttemptDelay, options.resolver,
                        &options.dial};
  auto conn = std::make_unique<Conn>();
  conn->context = &asio::query(ex, asio::execution::context);
  conn->key = route.key;
  conn->peer = route.peer;
  std::shared_ptr<asio::ssl::context> ctx;
  if (route.tls || (route.proxy && route.proxy->tls)) ctx = tlsContext();
  conn->tls = ctx;

  if (!route.proxy) {
    auto dialled = co_await dialTcp(ex, route.host, route.port, settings);
    if (!dialled) co_return std::move(dialled).error();
    conn->stream = std::move(*dialled);
  } else {
    auto dialled = co_await dialProxy(ex, *route.proxy, ctx.get(), settings, options.tlsHandshakeTimeout);
    if (!dialled) co_return std::move(dialled).error();
    conn->stream = std::move(*dialled);
    if (!route.tls) conn->peer = route.proxy->display;
  }
  if (route.tls) {
    if (route.proxy) {
      std::string leftover;
      if (auto error = co_await sendConnect(*conn->stream, *route.proxy, route.peer, leftover)) {
        conn->stream->close();
        co_return error;
      }
      if (!leftover.empty()) {
        conn->stream->close();
        co_return Error("proxy " + route.proxy->display + ": unexpected bytes after its CONNECT answer");
      }
    }
    if (auto error = co_await conn->stream->startTls(*ctx, route.host, options.tlsHandshakeTimeout)) {
      conn->stream->close();
      co_return error;
    }
  }
  co_return std::move(conn);
}

asio::awaitable<Exchange> Client::Impl::exchange(Conn& conn, bhttp::request<bhttp::buffer_body>& header,
                                                 const Request& request, bool reused, bool isHead) {
  Exchange out;
  bool bodyPulled = false;
  auto writeFailed = [&](const error_code& ec) {
    out.error = Error("writing the request to " + conn.peer + ": " + ec.message());
    out.retryable = reused && !bodyPulled;
  };

  auto waiting = [&request] {
    if (request.beforeWait) request.beforeWait();
  };
  // The header goes out alone, then the body (if any) piece by piece: as it
  // is when its length is known, through Beast's serializer when chunked.
  std::optional<bhttp::request_serializer<bhttp::buffer_body>> serializer;
  waiting();
  if (header.chunked()) {
    header.body().data = nullptr;
    header.body().more = true;
    serializer.emplace(header);
    auto ec = co_await writeLargeHeader(*conn.stream, *serializer);
    if (!ec) ec = co_await writeMessage(*conn.stream, *serializer, true);
    if (ec) {
      writeFailed(ec);
      co_return out;
    }
  } else if (auto ec = co_await writeHeaderThen(*conn.stream, header.base(), asio::const_buffer())) {
    writeFailed(ec);
    co_return out;
  }
  if (request.body) {
    auto chunk = std::make_unique<char[]>(kBodyChunk);
    std::uint64_t total = 0;
    for (;;) {
      bodyPulled = true;
      auto pulled = co_await request.body(asio::buffer(chunk.get(), kBodyChunk));
      if (!pulled) {
        out.error = Error("reading the request body: " + pulled.error().message(), pulled.error().code());
        co_return out;
      }
      std::size_t got = *pulled;
      total += got;
      // A body that disagrees with its declared length would corrupt the
      // framing of everything that follows on the connection.
      if (request.bodyLength && total > *request.bodyLength) {
        out.error = Error("request body is longer than its Content-Length of " + std::to_string(*request.bodyLength));
        co_return out;
      }
      if (got == 0 && request.bodyLength && total < *request.bodyLength) {
        out.error = Error("request body ended after " + std::to_string(total) + " of " +
                          std::to_string(*request.bodyLength) + " bytes");
        co_return out;
      }
      waiting();
      error_code writeError;
      if (serializer) {
        header.body().data = got > 0 ? chunk.get() : nullptr;
        header.body().size = got;
        header.body().more = got > 0;
        writeError = co_await writeMessage(*conn.stream, *serializer);
        if (writeError == bhttp::error::need_buffer) writeError = {};
      } else if (got > 0) {
        writeError = co_await writeBytes(*conn.stream, asio::buffer(chunk.get(), got));
      }
      if (writeError) {
        writeFailed(writeError);
        co_return out;
      }
      if (got == 0) break;
    }
  }

  for (;;) {
    auto parser = std::make_unique<Parser>();
    parser->body_limit(boost::none);
    if (isHead) parser->skip(true);
    waiting();
    auto ec = co_await readHeader(*conn.stream, conn.buffer, *parser, kHeaderLimit, waiting, [](std::string_view) {});
    if (ec) {
      out.error = Error("reading the reply from " + conn.peer + ": " + ec.message());
      out.retryable = reused && !bodyPulled && isBeforeReplyLoss(ec);
      co_return out;
    }
    int status = parser->get().result_int();
    // A switch to another protocol was never asked for: what follows is not
    // HTTP, so neither the reply nor the connection is any use.
    if (status == 101) {
      out.error = Error("reading the reply from " + conn.peer + ": unexpected 101 Switching Protocols");
      co_return out;
    }
    // Interim replies (100 Continue and the like) precede the real one.
    if (status >= 100 && status < 200) continue;
    out.parser = std::move(parser);
    co_return out;
  }
}

asio::awaitable<Result<Response>> Client::Impl::roundTrip(Request request,
                                                          [[maybe_unused]] std::shared_ptr<Impl> keep) {
  auto routed = makeRoute(request, options.proxyEnv);
  if (!routed) co_return routed.error();
  Route& route = *routed;

  bhttp::request<bhttp::buffer_body> header;
  static_cast<bhttp::fields&>(header) = std::move(request.headers);
  if (request.method == bhttp::verb::unknown) {
    header.method_string(request.methodString);
  } else {
    header.method(request.method);
  }
  header.target(route.target);
  header.version(11);
  header.set(bhttp::field::host, route.hostHeader);
  if (route.proxy && !route.tls && !route.proxy->authorization.empty()) {
    header.set(bhttp::field::proxy_authorization, route.proxy->authorization);
  }
  bool isHead = request.method == bhttp::verb::head;
  // Only a gzip that we asked for ourselves is inflated; a caller that asks
  // for an encoding gets the bytes as sent.
  bool askGzip = !isHead && header.find(bhttp::field::range) == header.end() &&
                 header.find(bhttp::field::accept_encoding) == header.end();
  if (askGzip) header.set(bhttp::field::accept_encoding, "gzip");
  header.erase(bhttp::field::content_length);
  header.erase(bhttp::field::transfer_encoding);
  if (request.body) {
    if (request.bodyLength) {
      header.content_length(*request.bodyLength);
    } else {
      header.chunked(true);
    }
  } else if (request.method == bhttp::verb::post || request.method == bhttp::verb::put ||
             request.method == bhttp::verb::patch) {
    header.content_length(0);
  }
  bool requestKeepAlive = header.keep_alive();
  // New connections belong to the caller's context, so that their work stays
  // on the caller's thread.
  auto caller = co_await asio::this_coro::executor;
  const void* context = &asio::query(caller, asio::execution::context);

  for (int attempt = 0;; ++attempt) {
    // An idle connection may have been closed by its server a moment ago; a
    // request that died on one is sent again on a fresh connection. So a
    // first attempt without a body, which can always be sent again, skips
    // the pool's check for a close; a body, once read, cannot be.
    bool check = attempt > 0 || static_cast<bool>(request.body);
    std::unique_ptr<Conn> conn = attempt < 3 ? pool->take(context, route.key, check) : nullptr;
    bool reused = conn != nullptr;
    if (!conn) {
      if (request.beforeWait) request.beforeWait();
      auto fresh = co_await connect(caller, route);
      if (!fresh) co_return std::move(fresh).error();
      conn = std::move(*fresh);
    }
    auto result = co_await exchange(*conn, header, request, reused, isHead);
    if (result.error) {
      conn->stream->close();
      if (result.retryable) continue;
      co_return std::move(result.error);
    }
    Response response;
    // The parser keeps what it needs of the header (framing, keep-alive) in
    // its own state, so the fields can move out.
    response.header = std::move(result.parser->get().base());
    bool gzip = false;
    if (askGzip) {
      auto encoding = response.header.find(bhttp::field::content_encoding);
      if (encoding != response.header.end() && boost::beast::iequals(encoding->value(), "gzip")) {
        gzip = true;
        response.header.erase(bhttp::field::content_encoding);
        response.header.erase(bhttp::field::content_length);
      }
    }
    std::string peer = gzip ? conn->peer : std::string();
    auto body = co_await openPooledBody(pool, std::move(conn), std::move(result.parser), gzip, requestKeepAlive,
                                        request.beforeWait);
    // Nothing of the reply has gone on yet: a body that is not gzip after
    // all fails the exchange as an unreadable reply does.
    if (!body) co_return Error("reading the reply from " + peer + ": " + body.error().message(), body.error().code());
    response.body = std::move(*body);
    co_return std::move(response);
  }
}

asio::awaitable<Result<Client::Fetched>> Client::Impl::fetchLoop(Request request) {
  std::string method = request.method == bhttp::verb::unknown ? request.methodString
                                                              : std::string(bhttp::to_string(request.method));
  for (int redirects = 0;;) {
    std::string url = request.url;
    auto where = [&] { return method + " \"" + url + "\": "; };
    Request next;
    next.method = bhttp::verb::get;
    next.headers = request.headers;
    auto exchanged = co_await roundTrip(std::move(request));
    if (!exchanged) co_return Error(where() + exchanged.error().message());
    Response& response = *exchanged;

    int status = response.header.result_int();
    auto location = response.header.find(bhttp::field::location);
    if ((status == 302 || status == 303) && location != response.header.end()) {
      response.body->close();
      if (++redirects >= kMaxRedirects) {
        co_return Error(where() + "stopped after " + std::to_string(kMaxRedirects) + " redirects");
      }
      auto base = boost::urls::parse_uri(url);
      auto ref = boost::urls::parse_uri_reference(location->value());
      boost::urls::url resolved;
      if (!base || !ref || !boost::urls::resolve(*base, *ref, resolved)) {
        co_return Error(where() + "invalid redirect location \"" + std::string(location->value()) + "\"");
      }
      resolved.remove_fragment();
      next.url = std::string(resolved.buffer());
      // The follow-up GET has no body, and credentials stay with the
      // address they were given for.
      for (auto field : {bhttp::field::authorization, bhttp::field::content_length, bhttp::field::content_type,
                         bhttp::field::transfer_encoding}) {
        next.headers.erase(field);
      }
      method = "GET";
      request = std::move(next);
      continue;
    }

    Fetched fetched;
    fetched.header = std::move(response.header);
    char chunk[16 * 1024];
    for (;;) {
      auto got = co_await response.body->read(asio::buffer(chunk));
      if (!got) {
        response.body->close();
        co_return Error(where() + "reading the reply body: " + got.error().message(), got.error().code());
      }
      std::size_t n = *got;
      if (n == 0) break;
      if (fetched.body.size() + n > kFetchBodyLimit) {
        response.body->close();
        co_return Error(where() + "reply body larger than " + std::to_string(kFetchBodyLimit) + " bytes");
      }
      fetched.body.append(chunk, n);
    }
    response.body->close();
    co_return std::move(fetched);
  }
}

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Client::~Client() { impl_->pool->closeIdle(true); }

asio::awaitable<Result<Response>> Client::roundTrip(Request request) {
  return impl_->roundTrip(std::move(request), impl_);
}

asio::awaitable<Result<Client::Fetched>> Client::fetch(Request request, std::chrono::milliseconds overallTimeout) {
  auto impl = impl_;
  std::string what = (request.method == bhttp::verb::unknown ? request.methodString
                                                              : std::string(bhttp::to_string(request.method))) +
                     " \"" + request.url + "\": ";
  auto result = co_await within(overallTimeout, impl->fetchLoop(std::move(request)));
  if (!result) co_return Error(what + "no complete reply within " + platform::formatDuration(overallTimeout));
  co_return std::move(*result);
}

void Client::closeIdle() { impl_->pool->closeIdle(false); }

}  // namespace http

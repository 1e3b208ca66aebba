// The outgoing HTTP/1.1 client: one exchange at a time per connection, bodies
// streamed both ways through fixed buffers, gzip inflated as it arrives, and
// idle connections kept per host (and per proxy route) for reuse.
#include "platform/http_client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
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

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include "platform/http_client_gzip.h"
#include "platform/http_client_stream.h"
#include "platform/http_read.h"

namespace platform::http {

namespace {

using namespace detail;
using asio::as_tuple;
using asio::use_awaitable;
using Parser = bhttp::response_parser<bhttp::buffer_body>;
using Clock = std::chrono::steady_clock;

// Request bodies move through a buffer of this size.
constexpr std::size_t kBodyChunk = 64 * 1024;
// Compressed reply bytes wait here before inflation.
constexpr std::size_t kGzipChunk = 16 * 1024;
// Reply headers larger than this are refused; real ones are far smaller,
// and the limit bounds what a broken server can make us hold. It also bounds
// the connection's read buffer, and with it a chunk header or trailer.
constexpr std::uint32_t kHeaderLimit = 1024 * 1024;
// An idle connection older than this is not reused: servers drop idle
// connections after a while and we would only find out on the next write.
constexpr auto kIdleLimit = std::chrono::seconds(90);
// Idle connections are looked at this often, so that one its server has
// closed (or one past the idle limit) gives its descriptor back soon.
constexpr auto kSweepPeriod = std::chrono::seconds(1);
// fetch() holds a whole reply; replies it is meant for are small.
constexpr std::size_t kFetchBodyLimit = 16 * 1024 * 1024;
constexpr int kMaxRedirects = 10;

class GzipCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "gzip"; }
  std::string message(int code) const override {
    return code == 1 ? "gzip: invalid compressed data" : "gzip: compressed data cut short";
  }
};
const GzipCategory& gzipCategory() {
  static const GzipCategory category;
  return category;
}

struct Conn {
  std::unique_ptr<AnyStream> stream;
  const void* context = nullptr;  // the execution context the socket belongs to
  std::shared_ptr<asio::ssl::context> tls;  // outlives the TLS session that uses it
  boost::beast::flat_buffer buffer{kHeaderLimit};
  std::string key;
  std::string peer;  // host:port (or the proxy's) for error texts
  Clock::time_point idleSince;
};

// Whether an idle connection can carry another request. An idle server has
// nothing to say, so readable bytes or an end of stream mean it has closed
// (or misbehaves); only "would block" means the connection is fine.
bool stillOpen(Conn& conn) {
  auto& socket = conn.stream->tcp();
  if (!socket.is_open() || conn.buffer.size() != 0) return false;
  if (Clock::now() - conn.idleSince > kIdleLimit) return false;
  char byte = 0;
#ifdef _WIN32
  error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return false;
  socket.receive(asio::buffer(&byte, 1), asio::socket_base::message_peek, ec);
  error_code ignored;
  socket.non_blocking(false, ignored);
  return ec == asio::error::would_block;
#else
  // One peek that never blocks, without switching the socket's mode back
  // and forth (this runs for every reused connection).
  auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
#endif
}

// Idle connections by route. Shared with response bodies (weakly) so that a
// body closed after its client is gone simply closes its connection. The
// connections of one execution context live in a shard of their own, so that
// threads serving different contexts do not contend for one lock. While a
// context has idle connections, a timer on it sweeps out those their server
// has closed.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(std::size_t maxPerKey, std::size_t maxTotal) : maxPerKey_(maxPerKey), maxTotal_(maxTotal) {}

  // An idle connection to `key` whose socket belongs to `context`: a socket
  // is only ever used from its own context's threads.
  std::unique_ptr<Conn> take(const void* context, const std::string& key) {
    Shard& shard = shardOf(context);
    for (;;) {
      std::unique_ptr<Conn> conn;
      {
        std::lock_guard lock(shard.mutex);
        auto byContext = shard.idle.find(context);
        if (byContext == shard.idle.end()) return nullptr;
        auto& routes = byContext->second.routes;
        auto byRoute = routes.find(key);
        if (byRoute == routes.end()) return nullptr;
        auto& list = byRoute->second;
        conn = std::move(list.back());
        list.pop_back();
        if (list.empty()) routes.erase(byRoute);
      }
      count_.fetch_sub(1, std::memory_order_relaxed);
      // Checked outside the lock: the check is a system call.
      if (stillOpen(*conn)) return conn;
      conn->stream->close();
    }
  }

  void put(std::unique_ptr<Conn> conn) {
    conn->idleSince = Clock::now();
    Shard& shard = shardOf(conn->context);
    if (count_.fetch_add(1, std::memory_order_relaxed) < maxTotal_) {
      std::lock_guard lock(shard.mutex);
      auto& entry = shard.idle[conn->context];
      auto byRoute = entry.routes.try_emplace(conn->key).first;
      auto& list = byRoute->second;
      if (!shard.closed && list.size() < maxPerKey_) {
        if (!entry.sweeping) startSweep(entry, conn->context, conn->stream->get_executor());
        list.push_back(std::move(conn));
        return;
      }
      if (list.empty()) entry.routes.erase(byRoute);
    }
    count_.fetch_sub(1, std::memory_order_relaxed);
    conn->stream->close();
  }

  void closeIdle(bool forGood) {
    for (auto& shard : shards_) {
      decltype(shard.idle) idle;
      {
        std::lock_guard lock(shard.mutex);
        idle.swap(shard.idle);
        if (forGood) shard.closed = true;
      }
      for (auto& [context, entry] : idle) {
        for (auto& [route, list] : entry.routes) {
          count_.fetch_sub(list.size(), std::memory_order_relaxed);
          for (auto& conn : list) conn->stream->close();
        }
      }
    }
  }

 private:
  using Routes = std::unordered_map<std::string, std::vector<std::unique_ptr<Conn>>>;
  // The idle connections of one execution context.
  struct Idle {
    Routes routes;
    std::unique_ptr<asio::steady_timer> sweeper;  // on that context; used under the shard's mutex
    bool sweeping = false;
  };
  struct Shard {
    std::mutex mutex;
    std::unordered_map<const void*, Idle> idle;  // by context
    bool closed = false;
  };
  static constexpr std::size_t kShards = 16;

  Shard& shardOf(const void* context) {
    auto bits = reinterpret_cast<std::uintptr_t>(context);
    return shards_[static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 60) % kShards];
  }

  // Under the shard's mutex.
  void startSweep(Idle& entry, const void* context, const asio::any_io_executor& ex) {
    if (!entry.sweeper) entry.sweeper = std::make_unique<asio::steady_timer>(ex);
    entry.sweeping = true;
    entry.sweeper->expires_after(kSweepPeriod);
    entry.sweeper->async_wait([weak = weak_from_this(), context](const error_code& ec) {
      if (ec) return;
      if (auto pool = weak.lock()) pool->sweep(context);
    });
  }

  void sweep(const void* context) {
    Shard& shard = shardOf(context);
    std::vector<std::unique_ptr<Conn>> gone;
    {
      std::lock_guard lock(shard.mutex);
      auto byContext = shard.idle.find(context);
      if (byContext == shard.idle.end()) return;
      Idle& entry = byContext->second;
      for (auto byRoute = entry.routes.begin(); byRoute != entry.routes.end();) {
        auto& list = byRoute->second;
        for (auto it = list.begin(); it != list.end();) {
          if (stillOpen(**it)) {
            ++it;
          } else {
            gone.push_back(std::move(*it));
            it = list.erase(it);
          }
        }
        byRoute = list.empty() ? entry.routes.erase(byRoute) : std::next(byRoute);
      }
      entry.sweeping = false;
      if (!entry.routes.empty()) startSweep(entry, context, entry.sweeper->get_executor());
    }
    count_.fetch_sub(gone.size(), std::memory_order_relaxed);
    for (auto& conn : gone) conn->stream->close();
  }

  std::array<Shard, kShards> shards_;
  std::atomic<std::size_t> count_{0};
  std::size_t maxPerKey_;
  std::size_t maxTotal_;
};

class Body final : public ResponseBody {
 public:
  Body(std::weak_ptr<Pool> pool, std::unique_ptr<Conn> conn, std::unique_ptr<Parser> parser, bool gzip,
       bool reusable, std::function<void()> beforeWait)
      : pool_(std::move(pool)),
        conn_(std::move(conn)),
        parser_(std::move(parser)),
        reusable_(reusable),
        beforeWait_(std::move(beforeWait)) {
    // A body of declared length is read straight into the caller's buffer:
    // going through the parser would copy every byte once more.
    if (!parser_->is_done() && !parser_->chunked()) {
      if (auto length = parser_->content_length()) {
        direct_ = true;
        left_ = *length;
      }
    }
    if (gzip) {
      inflater_ = std::make_unique<GzipInflater>();
      zbuf_ = std::make_unique<char[]>(kGzipChunk);
    }
  }
  ~Body() override {
    if (conn_) conn_->stream->close();
  }

  asio::awaitable<std::pair<error_code, std::size_t>> read(asio::mutable_buffer buf) override {
    if (!conn_) co_return std::pair{error_code(asio::error::not_connected), std::size_t{0}};
    if (buf.size() == 0) co_return std::pair{error_code(asio::error::invalid_argument), std::size_t{0}};
    if (!inflater_) co_return co_await readRaw(buf);
    co_return co_await readInflated(buf);
  }

  Error close() override {
    if (!conn_) return Error();
    auto conn = std::move(conn_);
    bool ended = direct_ ? left_ == 0 : parser_->is_done();
    bool reuse = reusable_ && !failure_ && ended && parser_->keep_alive() && conn->buffer.size() == 0 &&
                 (!inflater_ || !inflater_->inMember());
    if (reuse) {
      if (auto pool = pool_.lock()) {
        pool->put(std::move(conn));
        return Error();
      }
    }
    conn->stream->close();
    return Error();
  }

 private:
  asio::awaitable<std::pair<error_code, std::size_t>> readRaw(asio::mutable_buffer buf) {
    if (failure_) co_return std::pair{failure_, std::size_t{0}};
    if (direct_) co_return co_await readDirect(buf);
    for (;;) {
      if (parser_->is_done()) co_return std::pair{error_code{}, std::size_t{0}};
      // Beast reads at most the buffer's free capacity (512 bytes at first):
      // give it room so a large body does not arrive in 512-byte reads.
      if (conn_->buffer.capacity() < 32 * 1024) conn_->buffer.reserve(32 * 1024);
      auto& body = parser_->get().body();
      body.data = buf.data();
      body.size = buf.size();
      waiting();
      auto ec = co_await readBodySome(*conn_->stream, conn_->buffer, *parser_, [this] { waiting(); });
      std::size_t got = buf.size() - parser_->get().body().size;
      parser_->get().body().data = nullptr;
      if (ec) {
        failure_ = ec;
        // Bytes that did arrive are handed out first; the error comes next.
        co_return std::pair{got > 0 ? error_code{} : ec, got};
      }
      if (got > 0) co_return std::pair{error_code{}, got};
    }
  }

  asio::awaitable<std::pair<error_code, std::size_t>> readDirect(asio::mutable_buffer buf) {
    if (left_ == 0) co_return std::pair{error_code{}, std::size_t{0}};
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left_));
    // What came in behind the header goes first.
    if (auto have = conn_->buffer.size(); have > 0) {
      std::size_t n = std::min(have, want);
      asio::buffer_copy(asio::buffer(buf.data(), n), conn_->buffer.data());
      conn_->buffer.consume(n);
      left_ -= n;
      co_return std::pair{error_code{}, n};
    }
    waiting();
    auto [ec, n] = co_await conn_->stream->async_read_some(asio::buffer(buf.data(), want), as_tuple(use_awaitable));
    left_ -= n;
    if (ec) {
      // The connection ended before the declared length: the body is cut.
      failure_ = ec == asio::error::eof ? error_code(bhttp::error::partial_message) : ec;
      co_return std::pair{n > 0 ? error_code{} : failure_, n};
    }
    co_return std::pair{error_code{}, n};
  }

  asio::awaitable<std::pair<error_code, std::size_t>> readInflated(asio::mutable_buffer buf) {
    for (;;) {
      if (zpos_ < zlen_ || inflater_->inMember()) {
        // Bytes after a finished member start the next one (concatenated gzip).
        if (zpos_ < zlen_ && memberDone_) {
          inflater_->reset();
          memberDone_ = false;
        }
        auto step = inflater_->step(zbuf_.get() + zpos_, zlen_ - zpos_, buf.data(), buf.size());
        zpos_ += step.consumed;
        if (step.failed) {
          failure_ = error_code(1, gzipCategory());
          co_return std::pair{failure_, std::size_t{0}};
        }
        if (step.memberEnded) memberDone_ = true;
        if (step.produced > 0) co_return std::pair{error_code{}, step.produced};
        if (zpos_ < zlen_ && step.consumed == 0 && !step.memberEnded) {
          failure_ = error_code(1, gzipCategory());
          co_return std::pair{failure_, std::size_t{0}};
        }
        if (zpos_ < zlen_) continue;
      }
      auto [ec, n] = co_await readRaw(asio::buffer(zbuf_.get(), kGzipChunk));
      if (ec) co_return std::pair{ec, std::size_t{0}};
      if (n == 0) {
        if (inflater_->inMember()) {
          failure_ = error_code(2, gzipCategory());
          co_return std::pair{failure_, std::size_t{0}};
        }
        co_return std::pair{error_code{}, std::size_t{0}};
      }
      zpos_ = 0;
      zlen_ = n;
    }
  }

  void waiting() {
    if (beforeWait_) beforeWait_();
  }

  std::weak_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<Parser> parser_;
  bool reusable_;
  std::function<void()> beforeWait_;
  error_code failure_;
  std::unique_ptr<GzipInflater> inflater_;
  std::unique_ptr<char[]> zbuf_;
  std::size_t zpos_ = 0, zlen_ = 0;
  bool memberDone_ = false;
  bool direct_ = false;
  std::uint64_t left_ = 0;  // of a direct body
};

// Where a request goes and how it is written.
struct Route {
  bool tls = false;
  std::string host, port;
  std::string hostHeader;  // canonical host, with the port unless it is the scheme's default
  std::string target;      // origin form, or absolute form through a plain proxy
  std::optional<ProxyTarget> proxy;
  std::string key;   // pool key
  std::string peer;  // for error texts
};

Error makeRoute(const Request& request, const ProxyEnv& proxyEnv, Route& route) {
  // A target the caller parsed is used as it is: the host it decided on is
  // the host we dial.
  RequestTarget parsedUrl;
  if (!request.target) {
    auto [error, target] = parseRequestTarget(request.url);
    if (error) return error;
    parsedUrl = std::move(target);
  }
  const RequestTarget& target = request.target ? *request.target : parsedUrl;
  route.tls = target.tls;
  route.host = target.hostPort.host;
  route.port = std::to_string(target.hostPort.port);
  route.hostHeader = target.hostHeader();
  route.peer = target.hostPort.text();
  std::string origin = std::string(target.scheme()) + "://" + route.peer;

  auto proxyUrl = proxyEnv.proxyFor(target);
  if (!proxyUrl) {
    route.target = target.originForm;
    route.key = origin;
    return Error();
  }
  std::string problem;
  route.proxy = parseProxyUrl(*proxyUrl, &problem);
  if (!route.proxy) return Error(problem);
  if (route.tls) {
    // A tunnel per origin through the proxy.
    route.target = target.originForm;
    route.key = *proxyUrl + " " + origin;
  } else {
    // Plain requests share the connections to the proxy whatever their host.
    route.target = target.url();
    route.key = *proxyUrl;
  }
  return Error();
}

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
      : options(std::move(opts)), pool(std::make_shared<Pool>(options.maxIdlePerHost, options.maxIdleTotal)) {}

  std::shared_ptr<asio::ssl::context> tlsContext() {
    std::lock_guard lock(tlsMutex);
    // Made on first use: loading the trust store costs time that plain-only
    // clients need not pay.
    if (!tls) tls = makeClientTlsContext();
    return tls;
  }

  asio::awaitable<std::pair<Error, std::unique_ptr<Conn>>> connect(const asio::any_io_executor& ex,
                                                                   const Route& route);
  asio::awaitable<Exchange> exchange(Conn& conn, bhttp::request<bhttp::buffer_body>& header, const Request& request,
                                     bool reused, bool isHead);
  asio::awaitable<std::pair<Error, Response>> roundTrip(Request request);
  asio::awaitable<std::pair<Error, Fetched>> fetchLoop(Request request);

  ClientOptions options;
  std::shared_ptr<Pool> pool;
  std::mutex tlsMutex;
  std::shared_ptr<asio::ssl::context> tls;
};

asio::awaitable<std::pair<Error, std::unique_ptr<Conn>>> Client::Impl::connect(const asio::any_io_executor& ex,
                                                                               const Route& route) {
  DialSettings settings{options.connectTimeout, options.tcpKeepAlive};
  auto conn = std::make_unique<Conn>();
  conn->context = &asio::query(ex, asio::execution::context);
  conn->key = route.key;
  conn->peer = route.peer;
  std::shared_ptr<asio::ssl::context> ctx;
  if (route.tls || (route.proxy && route.proxy->tls)) ctx = tlsContext();
  conn->tls = ctx;

  if (!route.proxy) {
    auto [error, stream] = co_await dialTcp(ex, route.host, route.port, settings);
    if (error) co_return std::pair{std::move(error), nullptr};
    conn->stream = std::move(stream);
  } else {
    auto [error, stream] = co_await dialProxy(ex, *route.proxy, ctx.get(), settings, options.tlsHandshakeTimeout);
    if (error) co_return std::pair{std::move(error), nullptr};
    conn->stream = std::move(stream);
    if (!route.tls) conn->peer = route.proxy->display;
  }
  if (route.tls) {
    if (route.proxy) {
      std::string leftover;
      if (auto error = co_await sendConnect(*conn->stream, *route.proxy, route.peer, leftover)) {
        conn->stream->close();
        co_return std::pair{std::move(error), nullptr};
      }
      if (!leftover.empty()) {
        conn->stream->close();
        co_return std::pair{Error("proxy " + route.proxy->display + ": unexpected bytes after its CONNECT answer"),
                            nullptr};
      }
    }
    if (auto error = co_await conn->stream->startTls(*ctx, route.host, options.tlsHandshakeTimeout)) {
      conn->stream->close();
      co_return std::pair{std::move(error), nullptr};
    }
  }
  co_return std::pair{Error(), std::move(conn)};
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
  header.body().data = nullptr;
  header.body().more = static_cast<bool>(request.body);
  bhttp::request_serializer<bhttp::buffer_body> serializer{header};
  waiting();
  if (!request.body) {
    auto [ec, n] = co_await bhttp::async_write(*conn.stream, serializer, as_tuple(use_awaitable));
    if (ec) {
      writeFailed(ec);
      co_return out;
    }
  } else {
    auto [ec, n] = co_await bhttp::async_write_header(*conn.stream, serializer, as_tuple(use_awaitable));
    if (ec) {
      writeFailed(ec);
      co_return out;
    }
    auto chunk = std::make_unique<char[]>(kBodyChunk);
    std::uint64_t total = 0;
    for (;;) {
      bodyPulled = true;
      auto [readError, got] = co_await request.body(asio::buffer(chunk.get(), kBodyChunk));
      if (readError) {
        out.error = Error("reading the request body: " + readError.message());
        co_return out;
      }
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
      header.body().data = got > 0 ? chunk.get() : nullptr;
      header.body().size = got;
      header.body().more = got > 0;
      waiting();
      auto [writeError, written] = co_await bhttp::async_write(*conn.stream, serializer, as_tuple(use_awaitable));
      if (writeError == bhttp::error::need_buffer) writeError = {};
      if (writeError) {
        writeFailed(writeError);
        co_return out;
      }
      if (got == 0) break;
    }
  }

  for (;;) {
    auto parser = std::make_unique<Parser>();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);
    if (isHead) parser->skip(true);
    waiting();
    auto ec = co_await readHeader(*conn.stream, conn.buffer, *parser, waiting, [](std::string_view) {});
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

asio::awaitable<std::pair<Error, Response>> Client::Impl::roundTrip(Request request) {
  Route route;
  if (auto error = makeRoute(request, options.proxyEnv, route)) co_return std::pair{std::move(error), Response{}};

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
    // request that died on one is sent again on a fresh connection.
    std::unique_ptr<Conn> conn = attempt < 3 ? pool->take(context, route.key) : nullptr;
    bool reused = conn != nullptr;
    if (!conn) {
      if (request.beforeWait) request.beforeWait();
      auto [error, fresh] = co_await connect(caller, route);
      if (error) co_return std::pair{std::move(error), Response{}};
      conn = std::move(fresh);
    }
    auto result = co_await exchange(*conn, header, request, reused, isHead);
    if (result.error) {
      conn->stream->close();
      if (result.retryable) continue;
      co_return std::pair{std::move(result.error), Response{}};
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
    response.body = std::make_unique<Body>(pool, std::move(conn), std::move(result.parser), gzip, requestKeepAlive,
                                           request.beforeWait);
    co_return std::pair{Error(), std::move(response)};
  }
}

asio::awaitable<std::pair<Error, Client::Fetched>> Client::Impl::fetchLoop(Request request) {
  std::string method = request.method == bhttp::verb::unknown ? request.methodString
                                                              : std::string(bhttp::to_string(request.method));
  for (int redirects = 0;;) {
    std::string url = request.url;
    auto where = [&] { return method + " \"" + url + "\": "; };
    Request next;
    next.method = bhttp::verb::get;
    next.headers = request.headers;
    auto [error, response] = co_await roundTrip(std::move(request));
    if (error) co_return std::pair{Error(where() + error.message()), Fetched{}};

    int status = response.header.result_int();
    auto location = response.header.find(bhttp::field::location);
    if ((status == 302 || status == 303) && location != response.header.end()) {
      response.body->close();
      if (++redirects >= kMaxRedirects) {
        co_return std::pair{Error(where() + "stopped after " + std::to_string(kMaxRedirects) + " redirects"),
                            Fetched{}};
      }
      auto base = boost::urls::parse_uri(url);
      auto ref = boost::urls::parse_uri_reference(location->value());
      boost::urls::url resolved;
      if (!base || !ref || !boost::urls::resolve(*base, *ref, resolved)) {
        co_return std::pair{Error(where() + "invalid redirect location \"" + std::string(location->value()) + "\""),
                            Fetched{}};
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
      auto [readError, n] = co_await response.body->read(asio::buffer(chunk));
      if (readError) {
        response.body->close();
        co_return std::pair{Error(where() + "reading the reply body: " + readError.message()), Fetched{}};
      }
      if (n == 0) break;
      if (fetched.body.size() + n > kFetchBodyLimit) {
        response.body->close();
        co_return std::pair{Error(where() + "reply body larger than " + std::to_string(kFetchBodyLimit) + " bytes"),
                            Fetched{}};
      }
      fetched.body.append(chunk, n);
    }
    response.body->close();
    co_return std::pair{Error(), std::move(fetched)};
  }
}

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Client::~Client() { impl_->pool->closeIdle(true); }

asio::awaitable<std::pair<Error, Response>> Client::roundTrip(Request request) {
  auto impl = impl_;
  co_return co_await impl->roundTrip(std::move(request));
}

asio::awaitable<std::pair<Error, Client::Fetched>> Client::fetch(Request request,
                                                                 std::chrono::milliseconds overallTimeout) {
  auto impl = impl_;
  std::string what = (request.method == bhttp::verb::unknown ? request.methodString
                                                              : std::string(bhttp::to_string(request.method))) +
                     " \"" + request.url + "\": ";
  auto result = co_await within(overallTimeout, impl->fetchLoop(std::move(request)));
  if (!result) co_return std::pair{Error(what + "no complete reply within " + formatLimit(overallTimeout)), Fetched{}};
  co_return std::move(*result);
}

void Client::closeIdle() { impl_->pool->closeIdle(false); }

}  // namespace platform::http

// The local upstream HTTP server for tests: one coroutine per connection on
// the server's own io_context thread, bodies read and written in pieces.
#include "tests/support/upstream_server.h"

#include "http/task_group.h"

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/ssl.h>
#include <zlib.h>

#include "tests/support/loopback_server.h"
#include "tests/support/test_ca.h"

namespace testsupport {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;
using boost::system::error_code;

// The hash passed in is the state so far, so hashing a body piece by piece gives the same result
// as hashing it whole. The unsigned loop variable keeps bytes above 127 from being sign-extended
// before the XOR.
std::uint64_t fnv1a(std::string_view data, std::uint64_t hash) {
  for (unsigned char c : data) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// The pattern repeats every 23 bytes, so one period is hashed over and over and then its start for
// the rest. A size of 50 takes two whole periods and 4 more bytes.
std::uint64_t patternHash(std::uint64_t size) {
  std::uint64_t hash = kFnvStart;
  char piece[23];
  for (int i = 0; i < 23; ++i) piece[i] = patternByte(static_cast<std::uint64_t>(i));
  std::uint64_t whole = size / 23;
  for (std::uint64_t i = 0; i < whole; ++i) hash = fnv1a(std::string_view(piece, 23), hash);
  return fnv1a(std::string_view(piece, size % 23), hash);
}

std::string gzipCompress(std::string_view data) {
  z_stream z{};
  // 15 is the largest window, and adding 16 asks zlib for a gzip header and trailer instead of its
  // own.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case lets a single deflate call with Z_FINISH complete; the string is cut
  // to the real size afterwards.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The mutex guards requests, connections and ended, which the I/O thread changes while tests read
// them. The handler, port and TLS settings are written before that thread starts and stay
// unchanged, so they are read without it.
struct UpstreamServer::Impl : std::enable_shared_from_this<UpstreamServer::Impl> {
  std::unique_ptr<asio::ssl::context> tls;  // outlives the sessions that ioc still holds
  asio::io_context ioc;                     // destroyed after the members below use it
  tcp::acceptor acceptor{ioc};
  // The accept loop and every session: cancelled and awaited on the way out.
  http::TaskGroup tasks{"upstream server: task"};
  std::uint16_t port = 0;
  const TestCa* ca = nullptr;
  Handler handler;
  mutable std::mutex mutex;
  std::vector<RecordedRequest> requests;
  std::size_t connections = 0;
  std::size_t ended = 0;  // sessions over, their socket closed
  std::thread thread;

  // Runs during the handshake and swaps in the leaf for the requested name. A client that sends no
  // name keeps the context's default certificate, the one for 127.0.0.1.
  static int onServerName(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (name != nullptr) {
      const auto& leaf = self->ca->leafFor(name);
      SSL_use_certificate(ssl, leaf.cert);
      SSL_use_PrivateKey(ssl, leaf.key);
    }
    return SSL_TLSEXT_ERR_OK;
  }

  void setUpTls(const TestCa& authority, const std::string& certName) {
    ca = &authority;
    tls = tlsServerContext(authority, certName.empty() ? "127.0.0.1" : certName);
    // The callback is installed only without a fixed name; otherwise it would replace the
    // certificate the test asked for.
    if (certName.empty()) {
      SSL_CTX_set_tlsext_servername_callback(tls->native_handle(), &Impl::onServerName);
      SSL_CTX_set_tlsext_servername_arg(tls->native_handle(), this);
    }
  }

  void start(tcp::socket socket) {
    std::size_t id;
    {
      std::lock_guard lock(mutex);
      // Ids start at 1, and a connection is counted before its session is spawned, so ended cannot
      // overtake connections.
      id = ++connections;
    }
    tasks.spawn(ioc.get_executor(), session(std::move(socket), id));
  }

  asio::awaitable<void> session(tcp::socket socket, std::size_t id) {
    // The socket is moved into sessionOn and is gone when that returns, so ended rises only after
    // the close.
    co_await sessionOn(std::move(socket), id);
    std::lock_guard lock(mutex);
    ++ended;
  }

  asio::awaitable<void> sessionOn(tcp::socket socket, std::size_t id) {
    if (!tls) {
      co_await serve(socket, id, "");
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, as_tuple(use_awaitable));
    // A failed handshake records no request, though the connection has been counted.
    if (ec) co_return;
    const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    co_await serve(stream, id, name != nullptr ? name : "");
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, std::size_t id, std::string serverName) {
    // Lives across requests because a read may take in bytes of the next one; the parser is new
    // for each request.
    boost::beast::flat_buffer buffer;
    std::vector<char> piece(64 * 1024);
    for (;;) {
      bhttp::request_parser<bhttp::buffer_body> parser;
      // Lifts Beast's default body limit, which would reject large uploads.
      parser.body_limit(boost::none);
      auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, as_tuple(use_awaitable));
      // This is also the normal end, when the client closes an idle connection.
      if (ec) co_return;
      RecordedRequest request;
      request.method = std::string(parser.get().method_string());
      request.target = std::string(parser.get().target());
      request.headers = static_cast<const bhttp::fields&>(parser.get());
      request.serverName = serverName;
      request.connection = id;
      request.bodyHash = kFnvStart;
      while (!parser.is_done()) {
        parser.get().body().data = piece.data();
        parser.get().body().size = piece.size();
        auto [readError, got] = co_await bhttp::async_read(stream, buffer, parser, as_tuple(use_awaitable));
        // need_buffer only says that the piece is full and the parser wants a fresh one.
        if (readError == bhttp::error::need_buffer) readError = {};
        if (readError) co_return;
        // After a read, size holds the space left over: 65036 left of 65536 means 500 bytes
        // arrived.
        std::size_t size = piece.size() - parser.get().body().size;
        std::string_view data(piece.data(), size);
        request.bodyHash = fnv1a(data, request.bodyHash);
        request.bodySize += size;
        // The stored copy stops at 1 MiB, while the hash and size above cover the whole body.
        if (request.body.size() < (1u << 20)) request.body.append(data.substr(0, (1u << 20) - request.body.size()));
      }
      bool clientKeepAlive = parser.keep_alive();
      {
        // Recorded before the handler runs, so a client that has its reply finds the request
        // listed, and so do hung or dropped ones. The lock is released first, which lets a handler
        // call requests() without deadlock.
        std::lock_guard lock(mutex);
        requests.push_back(request);
      }
      Reply reply = handler(request);
      if (reply.hang) {
        // This timer never expires; the wait ends when the task group cancels the session at
        // shutdown.
        asio::steady_timer forever(ioc, asio::steady_timer::time_point::max());
        co_await forever.async_wait(as_tuple(use_awaitable));
        co_return;
      }
      if (reply.drop) {
        error_code ignored;
        stream.lowest_layer().close(ignored);
        co_return;
      }
      // closeSilently is left out of the keep-alive argument, so the response promises a
      // connection that is then closed.
      if (!co_await writeReply(stream, reply, request.method == "HEAD", clientKeepAlive && !reply.close)) co_return;
      if (reply.close || reply.closeSilently || !clientKeepAlive) {
        error_code ignored;
        stream.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }

  template <class Stream>
  asio::awaitable<bool> writeReply(Stream& stream, const Reply& reply, bool head, bool keepAlive) {
    bhttp::response<bhttp::buffer_body> res;
    res.version(11);
    res.result(reply.status);
    for (const auto& [name, value] : reply.headers) res.insert(name, value);
    std::string body = reply.gzip ? gzipCompress(reply.body) : reply.body;
    if (reply.gzip) res.set(bhttp::field::content_encoding, "gzip");
    if (reply.chunked) {
      res.chunked(true);
    } else if (res.find(bhttp::field::content_length) == res.end()) {
      res.content_length(body.size() + reply.streamBytes);
    }
    res.keep_alive(keepAlive);
    res.body().data = nullptr;
    res.body().more = !head;
    bhttp::response_serializer<bhttp::buffer_body> serializer{res};
    auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, as_tuple(use_awaitable));
    if (ec) co_return false;
    // A HEAD reply carries the headers of the full answer, its length included, but no body.
    if (head) co_return true;
    auto send = [&](char* data, std::size_t size, bool more) -> asio::awaitable<bool> {
      res.body().data = data;
      res.body().size = size;
      res.body().more = more;
      auto [writeError, written] = co_await bhttp::async_write(stream, serializer, as_tuple(use_awaitable));
      // need_buffer is success here: the piece went out and the serializer waits for the next.
      co_return !writeError || writeError == bhttp::error::need_buffer;
    };
    if (!body.empty() && !co_await send(body.data(), body.size(), true)) co_return false;
    std::vector<char> piece(64 * 1024);
    // 150000 bytes go out as 65536, 65536 and 18928. The pattern offset runs through the whole
    // stream, not each piece, so with an empty body the client's hash equals
    // patternHash(streamBytes).
    for (std::uint64_t sent = 0; sent < reply.streamBytes;) {
      std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), reply.streamBytes - sent));
      for (std::size_t i = 0; i < size; ++i) piece[i] = patternByte(sent + i);
      if (!co_await send(piece.data(), size, true)) co_return false;
      sent += size;
    }
    // An empty last piece with more unset finishes the message; with chunked framing it produces
    // the closing chunk.
    co_return co_await send(nullptr, 0, false);
  }
};

UpstreamServer::UpstreamServer(Handler handler, Options options) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  if (options.tls != nullptr) impl_->setUpTls(*options.tls, options.certName);
  impl_->acceptor = listenOnLoopback(impl_->ioc);
  impl_->port = impl_->acceptor.local_endpoint().port();
  // The accept task is spawned before the thread starts, so run() finds work and does not return
  // at once. The raw Impl pointers hold because the destructor ends the tasks and joins the thread
  // before releasing impl_.
  impl_->tasks.spawn(impl_->ioc.get_executor(), acceptEach(impl_->acceptor, [impl = impl_.get()](tcp::socket socket) {
                       impl->start(std::move(socket));
                     }));
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

UpstreamServer::~UpstreamServer() {
  impl_->tasks.cancelAll();
  // The tasks need the I/O thread to unwind, so the io_context is stopped only after this wait.
  impl_->tasks.wait();
  impl_->ioc.stop();
  impl_->thread.join();
}

std::uint16_t UpstreamServer::port() const { return impl_->port; }

std::string UpstreamServer::origin(std::string_view host) const {
  return std::string(impl_->tls ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port());
}

std::vector<RecordedRequest> UpstreamServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t UpstreamServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

std::size_t UpstreamServer::open() const {
  std::lock_guard lock(impl_->mutex);
  // Both counters are read under one lock, so the difference is consistent.
  return impl_->connections - impl_->ended;
}

}  // namespace testsupport

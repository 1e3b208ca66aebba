// The upstream proxy fake: one coroutine per client connection on its own
// io_context thread. Forwarded exchanges are small in tests and are held
// whole; tunnels are copied in pieces.
#include "tests/support/fake_proxy.h"

#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>

#include "http/task_group.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_ca.h"

namespace testsupport {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// 64 * 1024 * 1024 = 67,108,864 bytes. A larger request ends the client's connection, and a larger
// upstream response becomes a 502.
constexpr std::uint64_t kBodyLimit = 64 * 1024 * 1024;

template <class Stream>
void shutdownSend(Stream& stream) {
  error_code ignored;
  // lowest_layer() is the TCP socket for a plain socket and a TLS stream alike, so one template
  // serves both. Errors are ignored because the peer may already be gone.
  stream.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
}

// Copies one direction of a tunnel until reading or writing fails, then passes the end on as a
// half-close, so the opposite direction can carry on.
template <class From, class To>
asio::awaitable<void> copy(From& from, To& to) {
  std::vector<char> piece(16 * 1024);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(piece), as_tuple(use_awaitable));
    // Tested before the error, so bytes delivered together with an end of stream are still passed
    // on.
    if (n > 0) {
      auto [writeError, written] = co_await asio::async_write(to, asio::buffer(piece.data(), n), as_tuple(use_awaitable));
      if (writeError) break;
    }
    if (ec) break;
  }
  shutdownSend(to);
}

}  // namespace

struct FakeProxy::Impl {
  Options options;
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<UpstreamServer> tunnelServer;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  // Guards forwarded and targets, which the io thread fills while tests copy them from their own
  // threads.
  mutable std::mutex mutex;
  std::vector<RecordedRequest> forwarded;
  std::vector<std::string> targets;
  std::size_t connections = 0;  // only touched on the io thread
  // The accept loop and every session: cancelled and awaited on the way out.
  http::TaskGroup tasks{"fake proxy: task"};
  std::thread thread;

  std::string hostToDial(std::string host) const { return options.dialHost.empty() ? host : options.dialHost; }

  // Takes the socket by value so that it lives in the coroutine's frame for as long as handle()
  // refers to it.
  asio::awaitable<void> session(tcp::socket socket) {
    // Numbered before the handshake, so a client whose handshake fails uses up a number as well.
    std::size_t id = ++connections;
    if (!tls) {
      co_await handle(socket, id);
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, as_tuple(use_awaitable));
    if (!ec) co_await handle(stream, id);
  }

  template <class Stream>
  asio::awaitable<void> handle(Stream& client, std::size_t id) {
    // Outlives the single request: a read may take in the start of the next request or of tunnel
    // data, and a new buffer per round would lose it.
    boost::beast::flat_buffer buffer;
    for (;;) {
      // A parser takes one message only, so each round needs a new one.
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(kBodyLimit);
      auto [ec, n] = co_await bhttp::async_read(client, buffer, parser, as_tuple(use_awaitable));
      if (ec) co_return;
      auto& request = parser.get();
      if (request.method() == bhttp::verb::connect) {
        // The leftover buffer goes along because the client may have sent tunnel data right behind
        // its CONNECT. Afterwards the connection is no longer HTTP, so the loop ends.
        co_await tunnel(client, std::string(request.target()), buffer);
        co_return;
      }
      // Filled before forward(), which rewrites the target and removes the proxy credentials;
      // tests see the request as the client sent it.
      RecordedRequest record;
      record.method = std::string(request.method_string());
      record.target = std::string(request.target());
      record.headers = static_cast<const bhttp::fields&>(request);
      record.bodySize = request.body().size();
      record.bodyHash = fnv1a(request.body());
      record.body = request.body();
      record.connection = id;
      {
        std::lock_guard lock(mutex);
        // Stored before the response is written, so a test that has its response also finds the
        // record.
        forwarded.push_back(record);
      }
      // Read now, because forward() switches keep-alive off in this same request for the upstream
      // side.
      bool keepAlive = request.keep_alive();
      auto response = co_await forward(request);
      response.keep_alive(keepAlive);
      auto [writeError, written] = co_await bhttp::async_write(client, response, as_tuple(use_awaitable));
      if (writeError || !keepAlive) {
        shutdownSend(client);
        co_return;
      }
    }
  }

  // Sends one request over an upstream connection of its own and returns the whole response. Every
  // failure on the way, from an unparsable URL to a broken read, yields the same empty 502.
  asio::awaitable<bhttp::response<bhttp::string_body>> forward(bhttp::request<bhttp::string_body>& request) {
    bhttp::response<bhttp::string_body> failed{bhttp::status::bad_gateway, 11};
    failed.prepare_payload();
    auto url = boost::urls::parse_uri(request.target());
    if (!url) co_return failed;
    // The port stays a string because the resolver takes a service name or number; a URL without
    // one is dialled at 80.
    std::string port = url->has_port() ? std::string(url->port()) : "80";
    tcp::resolver resolver(ioc);
    auto [resolveError, endpoints] =
        co_await resolver.async_resolve(hostToDial(std::string(url->host_address())), port, as_tuple(use_awaitable));
    if (resolveError) co_return failed;
    tcp::socket upstream(ioc);
    auto [connectError, endpoint] = co_await asio::async_connect(upstream, endpoints, as_tuple(use_awaitable));
    if (connectError) co_return failed;
    bool head = request.method() == bhttp::verb::head;
    std::string target = url->encoded_path().empty() ? "/" : std::string(url->encoded_path());
    if (url->has_query()) target += "?" + std::string(url->encoded_query());
    request.target(target);
    // These credentials are meant for the proxy and must not reach the origin server.
    request.erase(bhttp::field::proxy_authorization);
    // The upstream socket serves this one exchange, so the server is asked to close after it.
    request.keep_alive(false);
    auto [writeError, written] = co_await bhttp::async_write(upstream, request, as_tuple(use_awaitable));
    if (writeError) co_return failed;
    boost::beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(kBodyLimit);
    // A HEAD response may announce a length but carries no body; without this the parser would
    // wait for one.
    if (head) parser.skip(true);
    auto [readError, read] = co_await bhttp::async_read(upstream, buffer, parser, as_tuple(use_awaitable));
    if (readError) co_return failed;
    auto response = parser.release();
    if (!head) {
      // The parser has already removed any chunking and the body is held whole, so it goes out
      // with a Content-Length. HEAD responses are left alone, as recomputing would replace the
      // announced length with 0.
      response.erase(bhttp::field::transfer_encoding);
      response.prepare_payload();
    }
    co_return response;
  }

  template <class Stream>
  asio::awaitable<void> tunnel(Stream& client, std::string target,
                               boost::beast::flat_buffer& buffer) {
    {
      std::lock_guard lock(mutex);
      // Recorded before the status check, so refused tunnels show up in connectTargets() too.
      targets.push_back(target);
    }
    if (options.connectStatus != 200) {
      // For 407 the first line reads "HTTP/1.1 407 Proxy Authentication Required". The reply
      // closes the connection, so a client has to reconnect to try again.
      std::string answer = "HTTP/1.1 " + std::to_string(options.connectStatus) + " " +
                           std::string(bhttp::obsolete_reason(bhttp::int_to_status(options.connectStatus))) +
                           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      co_await asio::async_write(client, asio::buffer(answer), as_tuple(use_awaitable));
      shutdownSend(client);
      co_return;
    }
    static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
    // Searches from the right because an IPv6 host has colons of its own: [::1]:443 splits into
    // [::1] and 443. A name without a colon is taken whole, with port 443.
    auto colon = target.rfind(':');
    std::string host = target.substr(0, colon);
    std::string port = colon == std::string::npos ? "443" : target.substr(colon + 1);
    // The resolver wants the bare address, so [::1] becomes ::1.
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    // Tunnels to the local TLS server go to its port, whatever they name.
    if (tunnelServer) {
      host = "127.0.0.1";
      port = std::to_string(tunnelServer->port());
    }
    tcp::resolver resolver(ioc);
    auto [resolveError, endpoints] = co_await resolver.async_resolve(hostToDial(host), port, as_tuple(use_awaitable));
    tcp::socket upstream(ioc);
    // Merges both outcomes, so a failed lookup and a failed connect get the same 502.
    error_code connectError = resolveError;
    if (!resolveError) {
      auto [ec, endpoint] = co_await asio::async_connect(upstream, endpoints, as_tuple(use_awaitable));
      connectError = ec;
    }
    if (connectError) {
      static constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(client, asio::buffer(kBadGateway), as_tuple(use_awaitable));
      co_return;
    }
    // Sent only once the upstream connection stands, so a client that sees the 200 has a working
    // tunnel.
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(kEstablished), as_tuple(use_awaitable));
    if (ec) co_return;
    if (buffer.size() > 0) {
      // These early bytes must reach the upstream before copy() starts reading the client, or they
      // would arrive out of order.
      auto [early, written] = co_await asio::async_write(upstream, buffer.data(), as_tuple(use_awaitable));
      if (early) co_return;
      buffer.consume(buffer.size());
    }
    using namespace asio::experimental::awaitable_operators;
    // Waits for both directions, so one side's half-close does not cut off the other's remaining
    // data. The sockets live in this frame and its callers', and must outlast both copies.
    co_await (copy(client, upstream) && copy(upstream, client));
  }
};

FakeProxy::FakeProxy(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.tunnelCa != nullptr) {
    UpstreamServer::Options serverOptions;
    serverOptions.tls = impl_->options.tunnelCa;
    impl_->tunnelServer = std::make_unique<UpstreamServer>(impl_->options.tunnelHandler, serverOptions);
  }
  if (impl_->options.proxyTls != nullptr) impl_->tls = tlsServerContext(*impl_->options.proxyTls, "127.0.0.1");
  impl_->acceptor = listenOnLoopback(impl_->ioc);
  impl_->port = impl_->acceptor.local_endpoint().port();
  auto onAccept = [impl = impl_.get()](tcp::socket socket) {
    // The raw pointer stays valid because the destructor waits for every task before it lets go of
    // impl_.
    impl->tasks.spawn(impl->ioc.get_executor(), impl->session(std::move(socket)));
  };
  // Spawned before the thread starts, since run() returns at once when it finds no work. By now
  // the options, TLS context and port are set, and sessions read them without a lock.
  impl_->tasks.spawn(impl_->ioc.get_executor(), acceptEach(impl_->acceptor, onAccept));
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

FakeProxy::~FakeProxy() {
  impl_->tasks.cancelAll();
  // The io thread must still be running here, because the cancelled coroutines finish on it.
  // Stopping the context first would leave this waiting.
  impl_->tasks.wait();
  impl_->ioc.stop();
  impl_->thread.join();
}

std::uint16_t FakeProxy::port() const { return impl_->port; }

std::string FakeProxy::url() const {
  return std::string(impl_->tls ? "https://" : "http://") + "127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<RecordedRequest> FakeProxy::forwarded() const {
  // Returns a copy made under the lock, so the caller can go through it while sessions add more.
  std::lock_guard lock(impl_->mutex);
  return impl_->forwarded;
}

std::vector<std::string> FakeProxy::connectTargets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->targets;
}

UpstreamServer* FakeProxy::tunnelServer() { return impl_->tunnelServer.get(); }

}  // namespace testsupport

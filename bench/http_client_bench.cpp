// Outgoing HTTP client speed against a local server on 127.0.0.1: small
// requests on a kept connection versus a new connection each time, and the
// throughput of a large body streamed (plain and gzip-inflated).
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <zlib.h>

#include "http/client.h"
#include "http/task_group.h"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;
using http::Client;
using http::Request;

// Answers GET /<size> with <size> bytes, and GET /gz/<size> with a gzip
// member that inflates to <size> bytes (compressed once, up front).
class BenchServer {
 public:
  // Everything the connections share is finished before thread_ starts: gzip_ is filled and port_
  // is known, and neither changes afterwards, so both can be read without a lock.
  BenchServer() {
    std::string plain(64 << 20, 'x');
    // Every seventh byte becomes a letter: index 0 gives 'a', 7 gives 'h', 14 gives 'o'. Since 7
    // and 26 share no factor, all 26 letters come up in turn.
    for (std::size_t i = 0; i < plain.size(); i += 7) plain[i] = static_cast<char>('a' + i % 26);
    z_stream z{};
    // Window bits of 15 plus 16 make zlib write a gzip header and trailer instead of its own,
    // matching the Content-Encoding that serve() sends.
    deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // Room for the worst case lets the single Z_FINISH call below compress everything; the string
    // is then cut to the bytes really written.
    gzip_.resize(deflateBound(&z, plain.size()));
    z.next_in = reinterpret_cast<Bytef*>(plain.data());
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(gzip_.data());
    z.avail_out = static_cast<uInt>(gzip_.size());
    deflate(&z, Z_FINISH);
    gzip_.resize(z.total_out);
    deflateEnd(&z);
    acceptor_.open(tcp::v4());
    // Port 0 lets the system pick a free port, which is read back below for origin().
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // The accept loop is queued before the thread starts, because run() returns at once when the
    // context has no work.
    tasks_.spawn(ioc_.get_executor(), accept());
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~BenchServer() {
    tasks_.cancelAll();
    // Cancelled tasks still need the I/O thread to finish, so the context is stopped only after
    // this wait.
    tasks_.wait();
    ioc_.stop();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::size_t gzipSize() const { return gzip_.size(); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(as_tuple(use_awaitable));
      if (ec) co_return;
      // Like real servers: no Nagle delay between a reply's header and body.
      socket.set_option(tcp::no_delay(true), ec);
      tasks_.spawn(ioc_.get_executor(), serve(std::move(socket)));
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    // Lives as long as the connection, not one request: a read may take in bytes of the next
    // request, and they must be there for the next pass.
    boost::beast::flat_buffer buffer;
    std::vector<char> piece(256 * 1024, 'x');
    for (;;) {
      bhttp::request<bhttp::empty_body> request;
      auto [ec, n] = co_await bhttp::async_read(socket, buffer, request, as_tuple(use_awaitable));
      if (ec) co_return;
      std::string_view target = request.target();
      bool gz = target.starts_with("/gz/");
      // Skips 4 characters of "/gz/67108864" or 1 of "/100", leaving just the digits.
      std::uint64_t size = std::stoull(std::string(target.substr(gz ? 4 : 1)));
      bhttp::response<bhttp::buffer_body> response{bhttp::status::ok, 11};
      if (gz) response.set(bhttp::field::content_encoding, "gzip");
      response.content_length(gz ? gzip_.size() : size);
      response.body().data = nullptr;
      response.body().more = true;
      bhttp::response_serializer<bhttp::buffer_body> serializer{response};
      auto [headerError, h] = co_await bhttp::async_write_header(socket, serializer, as_tuple(use_awaitable));
      if (headerError) co_return;
      std::uint64_t total = gz ? gzip_.size() : size;
      for (std::uint64_t sent = 0; sent < total;) {
        // A reply of 100 bytes goes out as one chunk; 64 MiB takes 256 chunks of 256 KiB.
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), total - sent));
        response.body().data = gz ? gzip_.data() + sent : piece.data();
        response.body().size = chunk;
        auto [writeError, w] = co_await bhttp::async_write(socket, serializer, as_tuple(use_awaitable));
        // With `more` set, need_buffer is how the serializer says that it has used up this chunk
        // and wants another, so it does not end the connection.
        if (writeError && writeError != bhttp::error::need_buffer) co_return;
        sent += chunk;
      }
      // No data and no more to come: this last write lets the serializer complete the message,
      // after which the connection can take another request.
      response.body().data = nullptr;
      response.body().more = false;
      auto [endError, e] = co_await bhttp::async_write(socket, serializer, as_tuple(use_awaitable));
      if (endError) co_return;
    }
  }

  // Declared before acceptor_, which is constructed from it, and so destroyed after it.
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::uint16_t port_ = 0;
  std::string gzip_;
  // The accept loop and every connection: cancelled and awaited on the way out.
  http::TaskGroup tasks_{"bench server: task"};
  std::thread thread_;
};

BenchServer& server() {
  // Built on the first call and shared by all benchmarks, so the compression runs once. They call
  // server() ahead of their timed loops, which keeps that cost out of the results.
  static BenchServer s;
  return s;
}

// One exchange, body read to its end; returns the body size.
std::uint64_t exchange(asio::io_context& ioc, Client& client, const std::string& url) {
  // The lambda captures nothing; the URL is a by-value parameter, so the coroutine owns its copy.
  auto op = [](Client& c, std::string u) -> asio::awaitable<std::uint64_t> {
    Request request;
    request.url = std::move(u);
    auto exchanged = co_await c.roundTrip(std::move(request));
    // A failed exchange counts as 0 bytes, which matches no size the benchmarks expect and is
    // reported as a bad reply.
    if (!exchanged) co_return 0;
    auto& response = *exchanged;
    std::vector<char> buf(64 * 1024);
    std::uint64_t total = 0;
    for (;;) {
      auto n = co_await response.body->read(asio::buffer(buf));
      if (!n || *n == 0) break;
      total += *n;
    }
    response.body->close();
    co_return total;
  };
  auto future = asio::co_spawn(ioc, op(client, url), asio::use_future);
  // run() leaves the context stopped once its work is done; without restart() the next call would
  // return immediately and future.get() would wait forever.
  ioc.restart();
  ioc.run();
  return future.get();
}

void BM_SmallGetKeptConnection(benchmark::State& state) {
  asio::io_context ioc;
  Client client;
  auto url = server().origin() + "/100";
  for (auto _ : state) {
    if (exchange(ioc, client, url) != 100) state.SkipWithError("bad reply");
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time is what counts, since the server's share of the work happens on another thread.
BENCHMARK(BM_SmallGetKeptConnection)->UseRealTime();

void BM_SmallGetNewConnection(benchmark::State& state) {
  asio::io_context ioc;
  Client client;
  auto url = server().origin() + "/100";
  for (auto _ : state) {
    // Drops the connection left by the previous pass, so each exchange has to connect again; this
    // call is itself part of the timed loop.
    client.closeIdle();
    if (exchange(ioc, client, url) != 100) state.SkipWithError("bad reply");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallGetNewConnection)->UseRealTime();

void BM_LargeDownload(benchmark::State& state) {
  asio::io_context ioc;
  Client client;
  constexpr std::uint64_t kSize = 64 << 20;
  auto url = server().origin() + (state.range(0) ? "/gz/" : "/") + std::to_string(kSize);
  for (auto _ : state) {
    // Both variants must yield 67108864 bytes, as the gzip body is counted after the client has
    // inflated it.
    if (exchange(ioc, client, url) != kSize) state.SkipWithError("bad reply");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.SetLabel(state.range(0) ? "gzip, inflated (bytes after inflation)" : "identity");
}
BENCHMARK(BM_LargeDownload)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

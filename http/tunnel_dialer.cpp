// The tunnel dialer: the upstream side of a CONNECT tunnel, dialled directly
// or through the upstream proxy of HTTPS_PROXY, handed to the tunnel as a
// ByteStream.
#include "http/tunnel_dialer.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include "http/client_stream.h"
#include "platform/text.h"

using platform::Error;
using platform::Result;

namespace http {

namespace {

using namespace detail;
using asio::as_tuple;
using asio::use_awaitable;

// A tunnel's upstream side. Bytes that a proxy sent right after its CONNECT
// answer are handed out before anything read from the socket.
class StreamByteStream final : public ByteStream {
 public:
  StreamByteStream(std::unique_ptr<AnyStream> stream, std::string prefix,
                   std::unique_ptr<asio::ssl::context> tlsContext = nullptr)
      : tlsContext_(std::move(tlsContext)), stream_(std::move(stream)), prefix_(std::move(prefix)) {}
  ~StreamByteStream() override { close(); }

  asio::awaitable<Result<std::size_t>> readSome(asio::mutable_buffer buf) override {
    if (prefixPos_ < prefix_.size()) {
      std::size_t n = std::min(buf.size(), prefix_.size() - prefixPos_);
      std::memcpy(buf.data(), prefix_.data() + prefixPos_, n);
      prefixPos_ += n;
      if (prefixPos_ == prefix_.size()) {
        prefix_.clear();
        prefixPos_ = 0;
      }
      co_return n;
    }
    auto [ec, n] = co_await stream_->async_read_some(buf, as_tuple(use_awaitable));
    if (ec) co_return platform::fromCode(ec);
    co_return n;
  }

  asio::awaitable<Error> write(asio::const_buffer buf) override {
    auto [ec, n] = co_await asio::async_write(*stream_, buf, as_tuple(use_awaitable));
    co_return platform::fromCode(ec);
  }

  asio::awaitable<Error> waitReadable() override {
    if (prefixPos_ < prefix_.size()) co_return Error();
    if (!stream_->isTls()) {
      auto [ec] = co_await stream_->tcp().async_wait(Tcp::wait_read, as_tuple(use_awaitable));
      co_return platform::fromCode(ec);
    }
    // TLS may already hold decrypted bytes, or raw bytes not yet decrypted,
    // that a socket wait would not see; one byte read settles it.
    char c = 0;
    auto [ec, n] = co_await stream_->async_read_some(asio::buffer(&c, 1), as_tuple(use_awaitable));
    if (n == 1) {
      prefix_.assign(1, c);
      prefixPos_ = 0;
    }
    co_return platform::fromCode(ec);
  }

  Error shutdownSend() override {
    error_code ec;
    stream_->tcp().shutdown(Tcp::shutdown_send, ec);
    return platform::fromCode(ec);
  }

  void close() override { stream_->close(); }

  asio::any_io_executor executor() override { return stream_->get_executor(); }

  Tcp* plainSocket() override {
    return stream_->isTls() || prefixPos_ < prefix_.size() ? nullptr : &stream_->tcp();
  }

 private:
  std::unique_ptr<asio::ssl::context> tlsContext_;  // outlives the stream that uses it
  std::unique_ptr<AnyStream> stream_;
  std::string prefix_;
  std::size_t prefixPos_ = 0;
};

}  // namespace

TunnelDialer::TunnelDialer(ProxyEnv env, std::chrono::milliseconds timeLimit, std::shared_ptr<Resolver> resolver,
                           std::chrono::milliseconds attemptDelay, TcpDial dial)
    : timeLimit_(timeLimit), resolver_(std::move(resolver)), attemptDelay_(attemptDelay), dial_(std::move(dial)) {
  const std::string& value = env.httpsProxy;
  if (value.empty()) return;
  auto parsed = boost::urls::parse_uri_reference(value);
  if (!parsed) return;
  std::string scheme = platform::lower(parsed->scheme());
  if (!scheme.empty() && scheme != "http" && scheme != "https") return;
  // A value with no host to dial ("proxy" alone reads as a path) would send
  // tunnels to port 80 of no host; such a value counts as unusable, like one
  // that does not parse.
  if (!parsed->has_authority() || parsed->host_address().empty()) return;
  proxyUrl_ = scheme.empty() ? "http:" + value : value;
}

asio::awaitable<Result<std::unique_ptr<ByteStream>>> TunnelDialer::dial(asio::any_io_executor ex,
                                                                        const HostPort& target) const {
  DialSettings settings{timeLimit_, {}, attemptDelay_, resolver_, &dial_};
  if (!proxyUrl_) {
    auto dialled = co_await dialTcp(ex, target.host, std::to_string(target.port), settings);
    if (!dialled) co_return std::move(dialled).error();
    co_return std::make_unique<StreamByteStream>(std::move(*dialled), std::string());
  }
  auto proxy = parseProxyUrl(*proxyUrl_);
  if (!proxy) co_return proxy.error();
  std::unique_ptr<asio::ssl::context> ctx;
  if (proxy->tls) ctx = makeClientTlsContext();
  auto dialled = co_await dialProxy(ex, *proxy, ctx.get(), settings, timeLimit_);
  if (!dialled) co_return std::move(dialled).error();
  auto stream = std::move(*dialled);
  std::string leftover;
  if (auto connectError = co_await sendConnect(*stream, *proxy, target.text(), leftover)) {
    stream->close();
    co_return connectError;
  }
  co_return std::make_unique<StreamByteStream>(std::move(stream), std::move(leftover), std::move(ctx));
}

}  // namespace http

// Inside the outgoing HTTP client and the tunnel dialer: the streams they talk over (TCP, TLS over
// TCP, TLS inside a TLS proxy connection) behind one type that Beast can read
// and write, and the steps that open them — dialling with a time limit, the
// TLS handshake with certificate and host-name checks, and CONNECT through an
// upstream proxy. Not for use outside the HTTP files.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "platform/error.h"
#include "http/client.h"
#include "http/dialer.h"
#include "http/resolver.h"
#include "http/socket_io.h"

namespace http::detail {

using Tcp = asio::ip::tcp::socket;
using Tls = asio::ssl::stream<Tcp>;
using TlsInTls = asio::ssl::stream<Tls>;

// Runs `op` with a time limit (0 = none); nullopt when the limit ran out
// first, in which case `op` has been cancelled and has finished. The race
// runs on a strand of its own, so that the two sides and the cancellation
// between them never run at once even when the caller's executor is not a
// strand.
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, asio::awaitable<T> op) {
  if (limit.count() <= 0) co_return co_await std::move(op);
  // The losing side is cancelled: it sees the cancellation as an error
  // result, not as a throw from its next co_await.
  auto quiet = [](asio::awaitable<T> op) -> asio::awaitable<T> {
    co_await asio::this_coro::throw_if_cancelled(false);
    co_return co_await std::move(op);
  };
  auto race = [quiet](std::chrono::milliseconds limit, asio::awaitable<T> op) -> asio::awaitable<std::optional<T>> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto result = co_await (quiet(std::move(op)) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (result.index() == 0) co_return std::move(std::get<0>(result));
    co_return std::nullopt;
  };
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, race(limit, std::move(op)), asio::use_awaitable);
}

// One of the three stream kinds, with the members Beast's algorithms need.
class AnyStream {
 public:
  using executor_type = asio::any_io_executor;

  explicit AnyStream(Tcp socket) : v_(std::in_place_type<Tcp>, std::move(socket)) {}

  executor_type get_executor() { return tcp().get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return std::visit([&](auto& s) { return s.async_read_some(buffers, std::forward<Token>(token)); }, v_);
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return std::visit([&](auto& s) { return s.async_write_some(buffers, std::forward<Token>(token)); }, v_);
  }

  Tcp& tcp() {
    if (auto* s = std::get_if<Tls>(&v_)) return s->next_layer();
    if (auto* s = std::get_if<TlsInTls>(&v_)) return s->next_layer().next_layer();
    return std::get<Tcp>(v_);
  }
  // The outermost TLS session, or null for plain TCP.
  SSL* tlsHandle();
  bool isTls() const { return !std::holds_alternative<Tcp>(v_); }

  // Puts TLS over the current stream (plain TCP, or TLS to a proxy), checks
  // the peer's certificate for `host` and handshakes within `limit` (0 = no
  // limit). The error text names the host and what failed.
  asio::awaitable<platform::Error> startTls(asio::ssl::context& ctx, const std::string& host, std::chrono::milliseconds limit);

  // Closes the socket at once, without a TLS close_notify.
  void close();

 private:
  std::variant<Tcp, Tls, TlsInTls> v_;
};

// The plain TCP socket under `stream`, in non-blocking mode, for reads and
// writes straight to it; null for TLS.
inline Tcp* directSocket(AnyStream& stream) {
  return stream.isTls() ? nullptr : directSocket(stream.tcp());
}

struct DialSettings {
  // The name lookup and the connection attempts together; 0 = no limit.
  std::chrono::milliseconds connectTimeout{0};
  std::chrono::seconds tcpKeepAlive{0};
  std::chrono::milliseconds attemptDelay{kConnectionAttemptDelay};
  // Looks names up; IP addresses need none.
  std::shared_ptr<Resolver> resolver;
  const TcpDial* dial = nullptr;  // set and not empty: opens the connection instead of the steps below
};

// Resolves `host` and connects to the first address that answers, the
// attempts staggered and the two address families in turn; the connect
// time limit covers the lookup and all attempts together.
asio::awaitable<platform::Result<std::unique_ptr<AnyStream>>> dialTcp(asio::any_io_executor ex, const std::string& host,
                                                                     const std::string& port,
                                                                     const DialSettings& settings);

// An upstream proxy as the client and the tunnel dialer use it.
struct ProxyTarget {
  bool tls = false;           // https proxy: TLS to the proxy itself
  std::string host;           // without brackets for IPv6
  std::string port;
  std::string authorization;  // "Basic ..." from user info, or empty
  std::string display;        // host:port, for error texts
};

// Reads a proxy URL as the client uses one (scheme http or https; ProxyEnv
// has already turned a bare host into http://host).
platform::Result<ProxyTarget> parseProxyUrl(std::string_view url);

// Sends "CONNECT hostPort" over `stream` and reads the proxy's answer; only
// status 200 succeeds. Bytes that the proxy sent after its answer's header are
// left in `leftover`.
asio::awaitable<platform::Error> sendConnect(AnyStream& stream, const ProxyTarget& proxy, const std::string& hostPort,
                                   std::string& leftover);

// Opens the connection to `proxy`: TCP, then TLS (with `ctx`, which must
// then be set) for an https proxy.
asio::awaitable<platform::Result<std::unique_ptr<AnyStream>>> dialProxy(asio::any_io_executor ex,
                                                                       const ProxyTarget& proxy,
                                                                       asio::ssl::context* ctx,
                                                                       const DialSettings& settings,
                                                                       std::chrono::milliseconds tlsLimit);

// A client TLS context that trusts the system's roots (OpenSSL's default
// verify paths, so SSL_CERT_FILE and SSL_CERT_DIR apply) and verifies peers.
std::unique_ptr<asio::ssl::context> makeClientTlsContext();

// "host:port" with brackets around an IPv6 host.
std::string joinHostPort(const std::string& host, const std::string& port);

// Whether `host` is an IPv4 or IPv6 address literal.
bool isIpLiteral(const std::string& host);

}  // namespace http::detail

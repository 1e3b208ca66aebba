// Opening upstream connections for the outgoing HTTP client and the tunnel
// dialer: dialling, TLS with certificate and host-name checks, CONNECT
// through upstream proxies.
#include "http/client_stream.h"

#include "http/read.h"
#include "platform/duration.h"
#include "platform/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/os_net.h"

using platform::Error;

namespace http::detail {

namespace {

using asio::as_tuple;
using asio::use_awaitable;

// A proxy answers a CONNECT as soon as it has dialled (or failed to); one
// that says nothing for this long is not going to.
constexpr std::chrono::milliseconds kConnectAnswerLimit = std::chrono::seconds(30);
// A proxy's answer to CONNECT is a status line and a few fields; the limit
// bounds what a broken one can make us store.
constexpr std::uint32_t kConnectAnswerHeaderLimit = 64 * 1024;

// Takes three bytes at a time as one 24-bit number and cuts it into four 6-bit indexes, highest
// first: "a:b" is 0x613A62, giving 24, 19, 41, 34 and so "YTpi".
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The division rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters,
  // padding included.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Where char is signed, a byte from 0x80 up would turn negative without the casts, and its
    // sign bits would overwrite the other bytes' bits.
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over; the missing ones count as zero bits and '=' fills the group to
  // four. A lone "a" gives indexes 24 and 16, so "YQ==".
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

// A colon in the host is taken as the mark of IPv6, so "::1" and "443" give "[::1]:443". The host
// must come without brackets, or it gets a second pair.
std::string joinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// Only parses, never looks a name up. A bracketed IPv6 host does not count as a literal.
bool isIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

SSL* AnyStream::tlsHandle() {
  if (auto* s = std::get_if<Tls>(&v_)) return s->native_handle();
  if (auto* s = std::get_if<TlsInTls>(&v_)) return s->native_handle();
  return nullptr;
}

// A second call stops at the is_open check. Errors are dropped because the peer may already have
// disconnected, and the socket has to be closed either way.
void AnyStream::close() {
  error_code ignored;
  auto& socket = tcp();
  if (!socket.is_open()) return;
  socket.shutdown(Tcp::shutdown_both, ignored);
  socket.close(ignored);
}

// Each call adds one TLS layer: plain TCP becomes Tls, Tls becomes TlsInTls, and a third call
// fails with the stream untouched. After a failed or timed-out handshake the new layer stays in
// place, so the stream cannot go back to what it was and is only fit for closing.
asio::awaitable<Error> AnyStream::startTls(asio::ssl::context& ctx, const std::string& host,
                                           std::chrono::milliseconds limit) {
  if (auto* plain = std::get_if<Tcp>(&v_)) {
    // The socket has to leave the variant first: emplace destroys the alternative it holds before
    // building the new one, so passing *plain straight in would read a dead object.
    Tcp socket = std::move(*plain);
    v_.emplace<Tls>(std::move(socket), ctx);
  } else if (auto* tls = std::get_if<Tls>(&v_)) {
    Tls inner = std::move(*tls);
    v_.emplace<TlsInTls>(std::move(inner), ctx);
  } else {
    co_return Error("tls: cannot nest TLS more than twice");
  }
  SSL* ssl = tlsHandle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // The expected peer must be set before the handshake, which is when the certificate is checked.
  // An address is matched against the certificate's IP entries, and no server name is sent, since
  // SNI carries DNS names only.
  if (isIpLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    // "*.example.com" still matches a host, but a wildcard that is only part of a label, as in
    // "www*.example.com", does not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
  // The two stream types need separate awaits. The closure is a named local because the coroutine
  // uses its captured `this` after suspending, so it must outlive the await below.
  auto handshake = [this]() -> asio::awaitable<error_code> {
    if (auto* s = std::get_if<Tls>(&v_)) {
      auto [ec] = co_await s->async_handshake(asio::ssl::stream_base::client, as_tuple(use_awaitable));
      co_return ec;
    }
    auto [ec] = co_await std::get<TlsInTls>(v_).async_handshake(asio::ssl::stream_base::client,
                                                                  as_tuple(use_awaitable));
    co_return ec;
  };
  // Two levels of result: an empty optional means the time ran out, otherwise the value inside is
  // the handshake's error code, which is false on success.
  auto result = co_await within(limit, handshake());
  if (!result) co_return Error("tls handshake with " + host + ": timed out after " + platform::formatDuration(limit));
  if (*result) {
    // The handshake's own error only says that verification failed; OpenSSL keeps the precise
    // reason, such as an expired certificate, in the session.
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      co_return Error("tls: certificate of " + host + " not accepted: " + X509_verify_cert_error_string(verify));
    }
    co_return Error("tls handshake with " + host + ": " + result->message());
  }
  co_return Error();
}

asio::awaitable<platform::Result<std::unique_ptr<AnyStream>>> dialTcp(asio::any_io_executor ex, const std::string& host,
                                                                     const std::string& port,
                                                                     const DialSettings& settings) {
  // A custom dialer replaces all the steps below: the port is not checked here, and the resolver,
  // the time limit and the socket options are not applied.
  if (settings.dial != nullptr && *settings.dial) {
    auto dialled = co_await (*settings.dial)(ex, host, port);
    if (!dialled) co_return std::move(dialled).error();
    co_return std::make_unique<AnyStream>(std::move(*dialled));
  }
  const auto started = std::chrono::steady_clock::now();
  unsigned portNumber = 0;
  auto [end, bad] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  // The end check refuses trailing text such as "80x", and service names such as "http" fail too.
  // The upper bound makes the cast to unsigned short below lossless.
  if (bad != std::errc() || end != port.data() + port.size() || portNumber == 0 || portNumber > 65535) {
    co_return Error("dial tcp " + joinHostPort(host, port) + ": invalid port");
  }

  std::shared_ptr<const Addresses> addresses;
  error_code notAnAddress;
  auto literal = asio::ip::make_address(host, notAnAddress);
  // An address literal skips the lookup, so it can be dialled with no resolver set.
  if (!notAnAddress) {
    addresses = std::make_shared<const Addresses>(Addresses{literal});
  } else if (!settings.resolver) {
    co_return Error("dial tcp: lookup " + host + ": no resolver");
  } else {
    auto resolved = co_await settings.resolver->resolve(host, settings.connectTimeout);
    if (!resolved) co_return Error("dial tcp: lookup " + host + ": " + resolved.error().message());
    addresses = std::move(*resolved);
  }

  std::vector<asio::ip::tcp::endpoint> endpoints;
  for (const auto& address : interleaveFamilies(*addresses)) {
    endpoints.emplace_back(address, static_cast<unsigned short>(portNumber));
  }
  // What the lookup took comes off the time left to connect.
  auto limit = settings.connectTimeout;
  // With 5000 ms allowed and 1200 spent, 3800 remain. If the lookup used up everything, the limit
  // becomes 1 ms and not 0, because 0 would mean no limit at all.
  if (limit.count() > 0) {
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    limit = std::max(limit - spent, std::chrono::milliseconds(1));
  }
  auto connected = co_await connectFirst(ex, std::move(endpoints), settings.attemptDelay, limit);
  auto where = "dial tcp " + joinHostPort(host, port) + ": ";
  // The text quotes the whole configured limit, not the remainder handed to connectFirst.
  if (connected.timedOut) {
    co_return Error(where + "connect: timed out after " + platform::formatDuration(settings.connectTimeout));
  }
  if (connected.error) co_return Error(where + "connect: " + connected.error.message());

  Tcp socket = std::move(*connected.socket);
  error_code ignored;
  // Small writes go out at once instead of waiting to be merged. The connection works without the
  // option, so a failure to set it is ignored.
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  if (settings.tcpKeepAlive.count() > 0) platform::setKeepAlive(socket, settings.tcpKeepAlive);
  co_return std::make_unique<AnyStream>(std::move(socket));
}

// Takes scheme, host, port and user info from the URL; a path or query is ignored. The port's
// range is not checked until dialTcp.
platform::Result<ProxyTarget> parseProxyUrl(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return Error("invalid proxy URL \"" + std::string(url) + "\"");
  }
  ProxyTarget proxy;
  std::string scheme = platform::lower(parsed->scheme());
  if (scheme == "https") {
    proxy.tls = true;
  } else if (scheme != "http") {
    return Error("unsupported proxy scheme \"" + scheme + "\"");
  }
  // host_address gives an IPv6 host without its brackets, the form that joinHostPort and
  // isIpLiteral expect.
  proxy.host = std::string(parsed->host_address());
  if (proxy.host.empty()) {
    return Error("proxy URL \"" + std::string(url) + "\" names no host");
  }
  proxy.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port())
                                                             : (proxy.tls ? "443" : "80");
  if (parsed->has_userinfo()) {
    // user() and password() undo percent-encoding, so "u:p%40ss" is encoded as "u:p@ss". Without a
    // password the colon still stands, as Basic authentication requires.
    proxy.authorization = "Basic " + base64(std::string(parsed->user()) + ":" + std::string(parsed->password()));
  }
  // Built from host and port alone, so texts that quote it carry no credentials.
  proxy.display = joinHostPort(proxy.host, proxy.port);
  return proxy;
}

// For an https proxy the TLS layer to it must already be up, as dialProxy leaves it. On success
// the caller has to consume `leftover` before reading on from the stream; on failure it is not
// changed.
asio::awaitable<Error> sendConnect(AnyStream& stream, const ProxyTarget& proxy, const std::string& hostPort,
                                   std::string& leftover) {
  std::string request = "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\n";
  if (!proxy.authorization.empty()) request += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  request += "\r\n";
  auto where = "proxy " + proxy.display + ": ";
  auto [writeError, written] = co_await asio::async_write(stream, asio::buffer(request), as_tuple(use_awaitable));
  if (writeError) co_return Error(where + "sending CONNECT " + hostPort + ": " + writeError.message());

  boost::beast::flat_buffer buffer(kConnectAnswerHeaderLimit);
  bhttp::response_parser<bhttp::empty_body> parser;
  // Ends the message at its header whatever length fields it has: after a 200 the following bytes
  // belong to the tunnel, not to a body.
  parser.skip(true);
  // The limit covers the reading only, not the write above. On a timeout the read has finished
  // before within returns, so nothing still uses the local buffer and parser.
  auto answered =
      co_await within(kConnectAnswerLimit, readHeader(stream, buffer, parser, kConnectAnswerHeaderLimit));
  if (!answered) {
    co_return Error(where + "no answer to CONNECT " + hostPort + " within " + platform::formatDuration(kConnectAnswerLimit));
  }
  if (auto readError = *answered)
    co_return Error(where + "reading the answer to CONNECT " + hostPort + ": " + readError.message());
  const auto& answer = parser.get();
  if (answer.result_int() != 200) {
    co_return Error(where + "CONNECT " + hostPort + " answered " + std::to_string(answer.result_int()) + " " +
                    std::string(answer.reason()));
  }
  // A read may fetch more than the header; those bytes are the tunnel's first and would be lost
  // with the local buffer.
  leftover = boost::beast::buffers_to_string(buffer.data());
  co_return Error();
}

// Stops short of CONNECT, which is sendConnect's part. `tlsLimit` runs separately from the connect
// limit, so an https proxy may take up to the sum of both. `ctx` may be null for an http proxy.
asio::awaitable<platform::Result<std::unique_ptr<AnyStream>>> dialProxy(asio::any_io_executor ex,
                                                                       const ProxyTarget& proxy,
                                                                       asio::ssl::context* ctx,
                                                                       const DialSettings& settings,
                                                                       std::chrono::milliseconds tlsLimit) {
  auto dialled = co_await dialTcp(ex, proxy.host, proxy.port, settings);
  if (!dialled) co_return Error("proxy " + proxy.display + ": " + dialled.error().message());
  auto stream = std::move(*dialled);
  if (proxy.tls) {
    if (auto tlsError = co_await stream->startTls(*ctx, proxy.host, tlsLimit)) {
      stream->close();
      co_return Error("proxy " + proxy.display + ": " + tlsError.message());
    }
  }
  co_return std::move(stream);
}

std::unique_ptr<asio::ssl::context> makeClientTlsContext() {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ignored;
  // Without readable default paths verification simply finds no roots and
  // every handshake fails with a clear text; nothing to report here.
  ctx->set_default_verify_paths(ignored);
  platform::addSystemRootCertificates(ctx->native_handle());
  // OpenSSL's default for a client is to carry on after a failed check; with verify_peer, a bad
  // chain or a host mismatch found through startTls's settings ends the handshake.
  ctx->set_verify_mode(asio::ssl::verify_peer);
  // A peer that offers nothing newer than TLS 1.1 fails the handshake.
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  return ctx;
}

}  // namespace http::detail

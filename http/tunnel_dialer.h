// The dialer that opens the upstream side of CONNECT tunnels, directly or
// through the upstream proxy that HTTPS_PROXY names.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "http/client.h"
#include "http/common.h"
#include "http/dialer.h"
#include "http/host.h"
#include "http/proxy_env.h"
#include "http/resolver.h"
#include "platform/error.h"

namespace http {

// Opens the upstream side of a CONNECT tunnel to a host and port: directly, or
// through the proxy named by HTTPS_PROXY (else https_proxy) when that value
// parses as a URL with scheme "http"/empty (plain TCP, port 80 by default) or
// "https" (TLS, verified, port 443 by default); through such a proxy a CONNECT
// is sent and only a 200 reply yields the stream. With a time limit, the
// connection (and the TLS handshake with an https proxy) must be made within it.
// Names (the target's, the proxy's) are looked up with `resolver`.
class TunnelDialer {
 public:
  // Names are looked up with `resolver`; `dial`, when set, opens every TCP
  // connection instead (see ClientOptions).
  explicit TunnelDialer(ProxyEnv env, std::chrono::milliseconds timeLimit = {},
                        std::shared_ptr<Resolver> resolver = {},
                        std::chrono::milliseconds attemptDelay = kConnectionAttemptDelay, TcpDial dial = {});
  // On success the stream is never null; the error text names what failed.
  boost::asio::awaitable<platform::Result<std::unique_ptr<ByteStream>>> dial(boost::asio::any_io_executor ex,
                                                                           const HostPort& target) const;

 private:
  std::optional<std::string> proxyUrl_;
  std::chrono::milliseconds timeLimit_;
  std::shared_ptr<Resolver> resolver_;
  std::chrono::milliseconds attemptDelay_;
  TcpDial dial_;
};

}  // namespace http

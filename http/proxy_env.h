// Upstream proxies from the environment (HTTP_PROXY, HTTPS_PROXY, NO_PROXY),
// as the outgoing client and the tunnel dialer read them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/host.h"

namespace http {

// Upstream proxy settings, read from the environment once (when an engine or
// a poll client is made).
struct ProxyEnv {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy

  static ProxyEnv fromEnvironment();

  // The proxy URL to use for a request to `url` (absolute http or https), or
  // nullopt for a direct connection. For https URLs httpsProxy is tried first,
  // then httpProxy. "localhost", loopback addresses and hosts that noProxy
  // excludes (entries cover their subdomains; "*" covers every host) are
  // never proxied. A value without a scheme is read as http://value.
  std::optional<std::string> proxyFor(std::string_view url) const;
  // The same for a target already parsed (its host canonical), so that the
  // choice is made on the host that is dialled.
  std::optional<std::string> proxyFor(const RequestTarget& target) const;
};

}  // namespace http

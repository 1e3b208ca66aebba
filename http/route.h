// Inside the outgoing HTTP client: where a request goes (directly, or through
// which upstream proxy), which idle connections can carry it, and the target
// it is written with.
#pragma once

#include <optional>
#include <string>

#include "http/client.h"
#include "http/client_stream.h"
#include "platform/error.h"

namespace http::detail {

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

// Works out the route of `request` with the upstream proxies of `proxyEnv`.
// The error texts are those the engine shows in its 500 reply.
platform::Result<Route> makeRoute(const Request& request, const ProxyEnv& proxyEnv);

}  // namespace http::detail

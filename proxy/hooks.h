// The two hooks that every proxy engine of this program carries: the block
// decision for plain requests (403 with the block page) and for tunnels
// (refused), made on the block state and page of the proxy that installs
// them.
#pragma once

#include <optional>

#include "http/proxy_engine.h"

namespace blockpage {
class Blockpage;
}

namespace proxy {

class BlockRules;

// Request hook: decides on the URL's canonical host and port as the engine
// parsed them (the Host header plays no part); the request stays as it is,
// and a blocked host gets the block response (403, Content-Type "text/html",
// the current block page of `page`).
std::optional<http::HookResponse> handleHttp(const BlockRules& rules, const blockpage::Blockpage& page,
                                             boost::beast::http::request_header<>& request,
                                             const http::RequestTarget& target, http::ProxyCtx& ctx);

// Tunnel hook: refuses a blocked target, accepts any other; the target stays
// as it is.
std::optional<http::ConnectDecision> handleHttps(const BlockRules& rules, const http::HostPort& target,
                                                 http::ProxyCtx& ctx);

}  // namespace proxy

// The two hooks that every proxy engine of this program carries: the block
// decision for plain requests (403 with the block page) and for tunnels
// (refused).
#pragma once

#include <optional>
#include <string_view>

#include "platform/proxy_engine.h"

namespace proxy {

// The host text a plain request is decided on: host and port, as written, of
// the absolute URL in the request line; the Host header when the request
// line names no host.
std::string_view requestHost(const boost::beast::http::request_header<>& request);

// Request hook: the request stays as it is; a blocked host gets the block
// response (403, Content-Type "text/html", the current block page).
std::optional<platform::http::HookResponse> handleHttp(boost::beast::http::request_header<>& request,
                                                       platform::http::ProxyCtx& ctx);

// Tunnel hook: refuses a blocked target, accepts any other; the target stays
// as it is.
std::optional<platform::http::ConnectDecision> handleHttps(std::string_view target, platform::http::ProxyCtx& ctx);

}  // namespace proxy

// The block decision as request and tunnel hooks of the proxy engine.
#include "proxy/hooks.h"

#include "proxy/blockpage/blockpage.h"
#include "proxy/blockrules.h"

namespace proxy {

namespace bhttp = boost::beast::http;

std::optional<platform::http::HookResponse> handleHttp(bhttp::request_header<>&,
                                                       const platform::http::RequestTarget& target,
                                                       platform::http::ProxyCtx&) {
  if (!isBlocked(target.hostPort)) return std::nullopt;
  platform::http::HookResponse reply;
  reply.header.result(bhttp::status::forbidden);
  reply.header.set(bhttp::field::content_type, "text/html");
  reply.body = blockpage::currentBlockpage();
  return reply;
}

std::optional<platform::http::ConnectDecision> handleHttps(const platform::http::HostPort& target,
                                                           platform::http::ProxyCtx&) {
  using platform::http::ConnectAction;
  return platform::http::ConnectDecision{isBlocked(target) ? ConnectAction::Reject : ConnectAction::Accept, target};
}

}  // namespace proxy

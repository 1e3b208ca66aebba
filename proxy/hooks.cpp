// The block decision as request and tunnel hooks of the proxy engine.
#include "proxy/hooks.h"

#include "proxy/blockpage/blockpage.h"
#include "proxy/blockrules.h"

namespace proxy {

namespace bhttp = boost::beast::http;

// Both hooks query the rules afresh on each call, so an engine already serving follows a changed
// list; an unblocked request gets nullopt, meaning no reply from here.
std::optional<http::HookResponse> handleHttp(const BlockRules& rules, const blockpage::Blockpage& page,
                                             bhttp::request_header<>&, const http::RequestTarget& target,
                                             http::ProxyCtx&) {
  if (!rules.isBlocked(target.hostPort)) return std::nullopt;
  http::HookResponse reply;
  reply.header.result(bhttp::status::forbidden);
  reply.header.set(bhttp::field::content_type, "text/html");
  // Fetched per blocked request, so a page rendered again meanwhile needs no new engine.
  reply.body = page.currentBlockpage();
  return reply;
}

std::optional<http::ConnectDecision> handleHttps(const BlockRules& rules, const http::HostPort& target,
                                                 http::ProxyCtx&) {
  using http::ConnectAction;
  // Unlike handleHttp, never nullopt: an allowed tunnel is accepted explicitly.
  return http::ConnectDecision{rules.isBlocked(target) ? ConnectAction::Reject : ConnectAction::Accept, target};
}

}  // namespace proxy

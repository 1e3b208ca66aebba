// The block decision as request and tunnel hooks of the proxy engine.
#include "proxy/hooks.h"

#include <boost/url/parse.hpp>

#include "proxy/blockpage/blockpage.h"
#include "proxy/blockrules.h"

namespace proxy {

namespace bhttp = boost::beast::http;

std::string_view requestHost(const bhttp::request_header<>& request) {
  auto url = boost::urls::parse_uri(request.target());
  if (url && url->has_authority()) {
    auto hostPort = url->encoded_host_and_port();
    if (!hostPort.empty()) return std::string_view(hostPort.data(), hostPort.size());
  }
  return request[bhttp::field::host];
}

std::optional<platform::http::HookResponse> handleHttp(bhttp::request_header<>& request, platform::http::ProxyCtx&) {
  if (!isBlocked(requestHost(request))) return std::nullopt;
  platform::http::HookResponse reply;
  reply.header.result(bhttp::status::forbidden);
  reply.header.set(bhttp::field::content_type, "text/html");
  reply.body = blockpage::currentBlockpage();
  return reply;
}

std::optional<platform::http::ConnectDecision> handleHttps(std::string_view target, platform::http::ProxyCtx&) {
  using platform::http::ConnectAction;
  return platform::http::ConnectDecision{isBlocked(target) ? ConnectAction::Reject : ConnectAction::Accept,
                                         std::string(target)};
}

}  // namespace proxy

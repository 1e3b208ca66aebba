// Inside the outgoing HTTP client: choosing a request's route.
#include "http/route.h"

#include <utility>

namespace http::detail {

platform::Result<Route> makeRoute(const Request& request, const ProxyEnv& proxyEnv) {
  // A target the caller parsed is used as it is: the host it decided on is
  // the host we dial.
  platform::Result<RequestTarget> parsedUrl = RequestTarget{};
  if (!request.target) {
    parsedUrl = parseRequestTarget(request.url);
    if (!parsedUrl) return parsedUrl.error();
  }
  const RequestTarget& target = request.target ? *request.target : *parsedUrl;
  Route route;
  route.tls = target.tls;
  route.host = target.hostPort.host;
  route.port = std::to_string(target.hostPort.port);
  route.hostHeader = target.hostHeader();
  route.peer = target.hostPort.text();
  std::string origin = std::string(target.scheme()) + "://" + route.peer;

  auto proxyUrl = proxyEnv.proxyFor(target);
  if (!proxyUrl) {
    route.target = target.originForm;
    route.key = origin;
    return route;
  }
  auto proxy = parseProxyUrl(*proxyUrl);
  if (!proxy) return proxy.error();
  route.proxy = std::move(*proxy);
  if (route.tls) {
    // A tunnel per origin through the proxy.
    route.target = target.originForm;
    route.key = *proxyUrl + " " + origin;
  } else {
    // Plain requests share the connections to the proxy whatever their host.
    route.target = target.url();
    route.key = *proxyUrl;
  }
  return route;
}

}  // namespace http::detail

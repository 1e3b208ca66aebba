// Upstream proxies from the environment: which proxy, if any, a request for
// a given URL goes through.
#include "http/proxy_env.h"

#include <algorithm>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "http/client_stream.h"
#include "platform/text.h"

using platform::Error;

namespace http {

namespace {

std::string env(const char* upper, const char* lowerName) {
  for (const char* name : {upper, lowerName}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isLoopback(const std::string& host) {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

// Whether one NO_PROXY entry covers host:port. An entry names a host and its
// subdomains, may start with "." or "*." (same meaning) and may end in
// ":port" to cover that port only.
bool entryCovers(std::string_view entry, const std::string& host, const std::string& port) {
  std::string entryHost(entry);
  std::string entryPort;
  bool bracketed = !entry.empty() && entry.front() == '[';
  if (bracketed || std::count(entry.begin(), entry.end(), ':') == 1) {
    auto split = platform::splitHostPort(entry);
    entryHost = split.host;
    entryPort = split.port;
  }
  if (entryHost.starts_with("*.")) entryHost.erase(0, 1);
  if (entryHost.starts_with(".")) entryHost.erase(0, 1);
  if (entryHost.ends_with(".")) entryHost.pop_back();
  if (entryHost.empty()) return false;
  if (!entryPort.empty() && entryPort != port) return false;
  if (host == entryHost) return true;
  return host.size() > entryHost.size() && host.ends_with(entryHost) &&
         host[host.size() - entryHost.size() - 1] == '.';
}

}  // namespace

ProxyEnv ProxyEnv::fromEnvironment() {
  ProxyEnv env;
  env.httpProxy = http::env("HTTP_PROXY", "http_proxy");
  env.httpsProxy = http::env("HTTPS_PROXY", "https_proxy");
  env.noProxy = http::env("NO_PROXY", "no_proxy");
  return env;
}

std::optional<std::string> ProxyEnv::proxyFor(std::string_view url) const {
  if (httpProxy.empty() && httpsProxy.empty()) return std::nullopt;
  auto target = parseRequestTarget(url);
  if (!target) return std::nullopt;
  return proxyFor(*target);
}

std::optional<std::string> ProxyEnv::proxyFor(const RequestTarget& target) const {
  std::string value = target.tls && !httpsProxy.empty() ? httpsProxy : httpProxy;
  if (value.empty()) return std::nullopt;

  // The host is canonical: lower-case, no trailing dot, addresses in one form.
  const std::string& host = target.hostPort.host;
  std::string port = std::to_string(target.hostPort.port);
  if (host == "localhost" || isLoopback(host)) return std::nullopt;

  std::string_view list = noProxy;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string entry = platform::lower(trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry == "*") return std::nullopt;
    if (!entry.empty() && entryCovers(entry, host, port)) return std::nullopt;
  }

  // A value without an http or https scheme ("proxy:3128") is an http address.
  auto proxyUrl = boost::urls::parse_uri(value);
  if (proxyUrl) {
    std::string proxyScheme = platform::lower(proxyUrl->scheme());
    if (proxyScheme == "http" || proxyScheme == "https") return value;
  }
  return "http://" + value;
}

}  // namespace http

// The HTTP forward-proxy engine: a server Handler that forwards absolute-form
// requests with its own outgoing client, tunnels CONNECT requests, answers
// other requests with the non-proxy reply, and lets the program decide each
// request and tunnel through hooks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.h"
#include "platform/http_server.h"

namespace platform::http {

// Time-outs of the engine's waits on upstreams; the program uses the
// defaults, tests shorten them.
struct EngineOptions {
  // An upstream that sends (or takes) nothing for this long while we wait on
  // it is given up: a reply can take long to start, but not for ever.
  std::chrono::milliseconds upstreamTimeout = std::chrono::minutes(15);
  // A tunnel one of whose directions has ended closes when the other carries
  // no byte for this long; a half-closed tunnel is only winding down.
  std::chrono::milliseconds halfOpenTunnelTimeout = std::chrono::seconds(120);
  // Opening an upstream connection (and a tunnel through an upstream proxy)
  // must succeed within this; a host that does not answer will not.
  std::chrono::milliseconds dialTimeout = std::chrono::seconds(30);
};

class ProxyEngine;

// What a hook knows of the request it decides: its number and the engine.
struct ProxyCtx {
  std::uint64_t session = 0;
  ProxyEngine* proxy = nullptr;

  // "[%03d] WARN: <msg>" through the timestamped logger (number modulo 256).
  void warn(std::string_view msg) const;
};

// A reply a request hook sends in place of forwarding: its header fields
// replace all of the reply's, then its status, then its body.
struct HookResponse {
  bhttp::response_header<> header;
  std::shared_ptr<const std::string> body;
};

enum class ConnectAction { Accept, Reject };

struct ConnectDecision {
  ConnectAction action = ConnectAction::Accept;
  std::string target;
};

// A request hook sees every plain proxied request; returning a response ends
// the chain and answers the request with it.
using RequestHook = std::function<std::optional<HookResponse>(bhttp::request_header<>& request, ProxyCtx& ctx)>;
// A tunnel hook sees the target of every CONNECT; returning a decision ends
// the chain. With no decision the tunnel is accepted.
using ConnectHook = std::function<std::optional<ConnectDecision>(std::string_view target, ProxyCtx& ctx)>;

class ProxyEngine final : public Handler {
 public:
  // Upstream proxies from the environment, read now.
  ProxyEngine();
  explicit ProxyEngine(ProxyEnv env, EngineOptions options = {});
  ~ProxyEngine() override;

  // Hooks run in the order installed; install them before serving.
  void onRequest(RequestHook hook) { requestHooks_.push_back(std::move(hook)); }
  void onConnect(ConnectHook hook) { connectHooks_.push_back(std::move(hook)); }

  asio::awaitable<void> serveHttp(Exchange& exchange) override;

  // Requests received so far (tunnels and non-proxy requests included).
  std::uint64_t requestCount() const { return requestNumber_.load(); }

  static constexpr std::string_view nonProxyText = "This is a proxy server. Does not respond to non-proxy requests.\n";

 private:
  asio::awaitable<void> serveConnect(Exchange& exchange, ProxyCtx& ctx);
  asio::awaitable<void> serveForward(Exchange& exchange, ProxyCtx& ctx);
  asio::awaitable<void> respondError(Exchange& exchange, std::string_view text);

  ProxyEnv env_;
  EngineOptions options_;
  TunnelDialer dialer_;
  Client client_;
  std::vector<RequestHook> requestHooks_;
  std::vector<ConnectHook> connectHooks_;
  std::atomic<std::uint64_t> requestNumber_{0};
};

// True when the CONNECT target ends in ":" and one or more digits.
bool hasPort(std::string_view target);

// True when a request target is an absolute URL (carries a scheme).
bool isAbsoluteTarget(std::string_view target);

}  // namespace platform::http

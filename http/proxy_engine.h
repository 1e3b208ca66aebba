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

#include "http/host.h"
#include "http/client.h"
#include "http/resolver.h"
#include "http/server.h"
#include "http/tunnel_dialer.h"

namespace http {

// Time-outs of the engine's waits on upstreams; the program uses the
// defaults, tests shorten them.
struct EngineOptions {
  // An upstream that sends (or takes) nothing for this long while we wait on
  // it is given up: a reply can take long to start, but not for ever.
  std::chrono::milliseconds upstreamTimeout = std::chrono::minutes(15);
  // A tunnel that carries no byte either way for this long is closed (as
  // Squid's read_timeout does): its ends have most likely gone without a word
  // (a machine asleep, a NAT that forgot them), and it holds a client slot
  // and two descriptors. Long enough for any quiet TLS connection that still
  // lives: WebSockets and long polls speak well within it.
  std::chrono::milliseconds tunnelIdleTimeout = std::chrono::minutes(15);
  // A tunnel one of whose directions has ended closes when the other carries
  // no byte for this long; a half-closed tunnel is only winding down.
  std::chrono::milliseconds halfOpenTunnelTimeout = std::chrono::seconds(120);
  // Opening an upstream connection (its name lookup, and a tunnel through an
  // upstream proxy) must succeed within this; a host that does not answer
  // will not.
  std::chrono::milliseconds dialTimeout = std::chrono::seconds(30);
  // A host's next address is tried when the last attempt has not connected
  // within this.
  std::chrono::milliseconds connectionAttemptDelay = kConnectionAttemptDelay;
  // Opens every upstream connection, plain and tunnel alike, when set (see
  // ClientOptions::dial).
  TcpDial dial;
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

// The decision on a tunnel and the host and port it is dialled at.
struct ConnectDecision {
  ConnectAction action = ConnectAction::Accept;
  HostPort target;
};

// A request hook sees every plain proxied request, with its URL as the
// engine parsed it (canonical host, port); the engine forwards to exactly
// that target, whatever the request line says. Returning a response ends the
// chain and answers the request with it.
using RequestHook = std::function<std::optional<HookResponse>(bhttp::request_header<>& request,
                                                              const RequestTarget& target, ProxyCtx& ctx)>;
// A tunnel hook sees the parsed target of every CONNECT whose authority
// parses (one that does not is refused before any hook runs); returning a
// decision ends the chain. With no decision the tunnel is accepted.
using ConnectHook = std::function<std::optional<ConnectDecision>(const HostPort& target, ProxyCtx& ctx)>;

class ProxyEngine final : public Handler {
 public:
  // Upstream proxies from the environment, read now; no resolver.
  ProxyEngine();
  // Names of servers and upstream proxies are looked up with `resolver`,
  // which the program makes once and hands to every engine, so that its
  // cache outlives each engine; without one only IP addresses are dialled.
  explicit ProxyEngine(ProxyEnv env, EngineOptions options = {}, std::shared_ptr<Resolver> resolver = {});
  ~ProxyEngine() override;

  // Hooks run in the order installed; install them before serving.
  void onRequest(RequestHook hook) { requestHooks_.push_back(std::move(hook)); }
  void onConnect(ConnectHook hook) { connectHooks_.push_back(std::move(hook)); }

  asio::awaitable<void> serveHttp(Exchange& exchange) override;

  // Requests received so far (tunnels and non-proxy requests included).
  std::uint64_t requestCount() const { return requestNumber_.load(); }

  static constexpr std::string_view nonProxyText = "This is a proxy server. Does not respond to non-proxy requests.\n";
  // Body of the 400 reply to an http(s) URL that names no valid host or port.
  static constexpr std::string_view badTargetText = "Bad Request: the URL names no valid host and port.\n";

 private:
  asio::awaitable<void> serveConnect(Exchange& exchange, ProxyCtx& ctx);
  asio::awaitable<void> serveForward(Exchange& exchange, RequestTarget target, ProxyCtx& ctx);
  asio::awaitable<void> respondError(Exchange& exchange, std::string_view text);

  ProxyEnv env_;
  EngineOptions options_;
  TunnelDialer dialer_;
  Client client_;
  std::vector<RequestHook> requestHooks_;
  std::vector<ConnectHook> connectHooks_;
  std::atomic<std::uint64_t> requestNumber_{0};
};

// Relays bytes both ways between a client connection the handler has taken
// over and its upstream until both ends have ended, either side fails, no
// byte moves either way for the options' tunnelIdleTimeout, or one side has
// ended and the other stays silent for their halfOpenTunnelTimeout; the end
// of each side's bytes is passed on to the other. `pending` holds the
// client's bytes already read. A restart that closes the client closes the
// upstream too. The tunnel counts as idle for the server's connection cap.
asio::awaitable<void> relayTunnel(ServerConn& conn, ByteStream& upstream, boost::beast::flat_buffer& pending,
                                  const ProxyCtx& ctx, const EngineOptions& options);

}  // namespace http

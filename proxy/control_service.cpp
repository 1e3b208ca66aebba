// The control service: the VarnelProxy methods that change the block list,
// restart the serving loop and set the block page's user properties, and the
// accept loop on 127.0.0.1:9090 that serves them over the control protocol.
#include "proxy/control_service.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "control/transport.h"
#include "http/server.h"
#include "platform/duration.h"
#include "platform/log.h"
#include "proxy/blockpage/blockpage.h"
#include "proxy/blockrules.h"
#include "proxy/serving.h"

namespace proxy {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::string_view kControlAddress = "127.0.0.1";
constexpr unsigned short kControlPort = 9090;
// Pauses after a temporary accept error (no descriptors or buffers left):
// what frees them is other connections ending, so each pause doubles, from
// the first to the longest, until an accept succeeds.
constexpr std::chrono::milliseconds kFirstAcceptPause{5};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};

// Control calls run one at a time, each with its whole effect, restart
// included, done before its reply goes out. The block rules and the block
// page guard their own state, but the pair "update, then restart" is not one
// step: without this lock, a BlockSites with the list that a concurrent call
// has just put in force finds nothing changed and replies while connections
// accepted under the old list are still open. Calls are rare; nothing else
// takes this lock, and it is always taken before the locks of the block
// rules, the block page and the proxy listener.
std::mutex& controlMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

platform::Error BlockSites(VarnelProxy& vp, const std::vector<std::string>& sites, bool& reply) {
  std::lock_guard lock(controlMutex());
  if (updateBlockSites(sites)) closeServer(vp);
  reply = true;
  return {};
}

platform::Error ResetProxy(VarnelProxy& vp, const std::vector<std::string>& sites, bool& reply) {
  std::lock_guard lock(controlMutex());
  platform::printLine("Resetting Proxy");
  updateBlockSites(sites);
  closeServer(vp);
  reply = true;
  return {};
}

platform::Error UpdateProperties(VarnelProxy&, const std::map<std::string, std::string>& newProperties, bool& reply) {
  std::lock_guard lock(controlMutex());
  blockpage::updateUserProperties(newProperties);
  reply = true;
  return {};
}

control::Service makeVarnelProxyService(VarnelProxy& vp) {
  using Sites = std::vector<std::string>;
  using Properties = std::map<std::string, std::string>;
  control::Service service("VarnelProxy");
  service.addMethod<Sites, bool>("BlockSites",
                                 [&vp](const Sites& sites, bool& reply) { return BlockSites(vp, sites, reply); });
  service.addMethod<Sites, bool>("ResetProxy",
                                 [&vp](const Sites& sites, bool& reply) { return ResetProxy(vp, sites, reply); });
  service.addMethod<Properties, bool>("UpdateProperties", [&vp](const Properties& properties, bool& reply) {
    return UpdateProperties(vp, properties, reply);
  });
  // Public on VarnelProxy but not a remote method; its one input is the
  // object itself.
  service.addOtherOperation("CloseClientConnections", 1);
  return service;
}

void rpcLoop(VarnelProxy& vp) {
  // Both live as long as the process: the server's connection and call
  // threads keep using them.
  static control::Server server;
  static asio::io_context ioc;

  (void)server.registerService(makeVarnelProxyService(vp));

  tcp::acceptor acceptor(ioc);
  const tcp::endpoint endpoint(asio::ip::make_address_v4(kControlAddress), kControlPort);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Lets a restarted proxy listen while connections of the previous one
  // linger in TIME_WAIT; a port that another process listens on still fails.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    platform::logLine("listen error:listen tcp " + std::string(kControlAddress) + ":" +
                      std::to_string(kControlPort) + ": " + ec.message());
    platform::exitProcess(1);
  }

  std::chrono::milliseconds pause{0};
  for (;;) {
    tcp::socket socket(ioc);
    acceptor.accept(socket, ec);
    if (ec) {
      if (!http::isTemporaryAcceptError(ec)) {
        platform::logLine("accept error: " + ec.message());
        platform::exitProcess(1);
      }
      pause = pause.count() == 0 ? kFirstAcceptPause : std::min(pause * 2, kLongestAcceptPause);
      platform::logLine("rpc: accept error: " + ec.message() + "; retrying in " + platform::formatDuration(pause));
      std::this_thread::sleep_for(pause);
      continue;
    }
    pause = std::chrono::milliseconds{0};
    platform::logLine("new connection established");
    // The server owns the connection's thread; when none can be started the
    // connection is closed and the service goes on.
    if (auto e = server.serve(control::makeTcpTransport(std::move(socket)))) platform::logLine(e.message());
  }
}

}  // namespace proxy

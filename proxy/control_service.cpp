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
#include <boost/asio/post.hpp>

#include "control/bytes/transport.h"
#include "http/server.h"
#include "platform/duration.h"
#include "platform/log.h"
#include "platform/os_net.h"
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

asio::ip::tcp::endpoint controlEndpoint() {
  return {asio::ip::make_address_v4(kControlAddress), kControlPort};
}

ControlService::ControlService(VarnelProxy& vp, tcp::endpoint endpoint) {
  thread_ = std::thread([this, &vp, endpoint] {
    (void)server_.registerService(makeVarnelProxyService(vp));
    listen(endpoint);
    acceptNext();
    ioc_.run();
  });
}

ControlService::~ControlService() { stop(); }

unsigned short ControlService::port() { return port_.get(); }

void ControlService::stop() {
  if (!thread_.joinable()) return;
  // On the service's own executor, so that the listener is closed by the
  // thread that uses it; with the accept and the pause ended, run() returns.
  asio::post(ioc_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    pause_.cancel();
  });
  thread_.join();
}

void ControlService::listen(const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  // Lets a restarted proxy listen while connections of the previous one
  // linger in TIME_WAIT; a port that another process listens on still fails.
  if (!ec) ec = platform::prepareListener(acceptor_);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    platform::logLine("listen error:listen tcp " + endpoint.address().to_string() + ":" +
                      std::to_string(endpoint.port()) + ": " + ec.message());
    platform::exitProcess(1);
  }
  listening_.set_value(acceptor_.local_endpoint().port());
}

void ControlService::acceptNext() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;  // stopped
    if (ec) {
      if (!http::isTemporaryAcceptError(ec)) {
        platform::logLine("accept error: " + ec.message());
        platform::exitProcess(1);
      }
      delay_ = delay_.count() == 0 ? kFirstAcceptPause : std::min(delay_ * 2, kLongestAcceptPause);
      platform::logLine("rpc: accept error: " + ec.message() + "; retrying in " + platform::formatDuration(delay_));
      pause_.expires_after(delay_);
      pause_.async_wait([this](boost::system::error_code waited) {
        if (!waited) acceptNext();
      });
      return;
    }
    delay_ = std::chrono::milliseconds{0};
    platform::logLine("new connection established");
    // The server owns the connection's thread; when none can be started the
    // connection is closed and the service goes on.
    if (auto e = server_.serve(control::makeTcpTransport(std::move(socket)))) platform::logLine(e.message());
    acceptNext();
  });
}

}  // namespace proxy

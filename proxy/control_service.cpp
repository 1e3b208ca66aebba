// The control service: the VarnelProxy methods that change the block list,
// restart the serving loop and set the block page's user properties, and the
// accept loop on 127.0.0.1:9090 that serves them over the control protocol.
#include "proxy/control_service.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "control/calls/quota.h"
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
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kControlAddress = "127.0.0.1";
constexpr unsigned short kControlPort = 9090;
// Pauses after a temporary accept error (no descriptors or buffers left):
// what frees them is other connections ending, so each pause doubles, from
// the first to the longest, until an accept succeeds.
constexpr std::chrono::milliseconds kFirstAcceptPause{5};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};

// Runs `f` on a worker thread and resumes the caller on its own executor
// with what `f` returned.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> onWorkers(asio::any_io_executor workers, F f) {
  using R = std::invoke_result_t<F&>;
  co_return co_await asio::co_spawn(
      workers, [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); }, asio::use_awaitable);
}

}  // namespace

// The list's index and the restart's wait for its closes run on a worker
// thread, never on an I/O thread, which may be one that has to close a
// connection.
asio::awaitable<platform::Error> BlockSites(VarnelProxy& vp, control::TextList& sites, bool& reply,
                                            asio::any_io_executor workers) {
  auto turn = co_await vp.controlTurn().take(1);
  if (!turn) co_return turn.error();
  co_await onWorkers(workers, [&vp, &sites] {
    if (vp.rules().updateBlockSites(std::move(sites))) closeServer(vp);
  });
  reply = true;
  co_return platform::Error();
}

asio::awaitable<platform::Error> ResetProxy(VarnelProxy& vp, control::TextList& sites, bool& reply,
                                            asio::any_io_executor workers) {
  auto turn = co_await vp.controlTurn().take(1);
  if (!turn) co_return turn.error();
  platform::printLine("Resetting Proxy");
  co_await onWorkers(workers, [&vp, &sites] {
    vp.rules().updateBlockSites(std::move(sites));
    closeServer(vp);
  });
  reply = true;
  co_return platform::Error();
}

asio::awaitable<platform::Error> UpdateProperties(VarnelProxy& vp, control::TextMap& newProperties, bool& reply,
                                                  asio::any_io_executor workers) {
  auto turn = co_await vp.controlTurn().take(1);
  if (!turn) co_return turn.error();
  platform::Error e =
      co_await onWorkers(workers, [&vp, &newProperties] { return vp.page().updateUserProperties(newProperties); });
  if (e) co_return e;
  reply = true;
  co_return platform::Error();
}

control::Service makeVarnelProxyService(VarnelProxy& vp, asio::any_io_executor workers) {
  using control::TextList;
  using control::TextMap;
  control::Service service("VarnelProxy");
  service.addAsyncMethod<TextList, bool>(
      "BlockSites", [&vp, workers](TextList& sites, bool& reply) { return BlockSites(vp, sites, reply, workers); });
  service.addAsyncMethod<TextList, bool>(
      "ResetProxy", [&vp, workers](TextList& sites, bool& reply) { return ResetProxy(vp, sites, reply, workers); });
  service.addAsyncMethod<TextMap, bool>("UpdateProperties", [&vp, workers](TextMap& properties, bool& reply) {
    return UpdateProperties(vp, properties, reply, workers);
  });
  // Public on VarnelProxy but not a remote method; its one input is the
  // object itself.
  service.addOtherOperation("CloseClientConnections", 1);
  return service;
}

tcp::endpoint controlEndpoint() { return {asio::ip::make_address_v4(kControlAddress), kControlPort}; }

control::ServerOptions controlServerOptions() {
  control::ServerOptions options;
  options.callThreads = kControlWorkerThreads;
  return options;
}

ControlService::ControlService(VarnelProxy& vp, platform::IoThreads& io, tcp::endpoint endpoint,
                               control::ServerOptions options)
    : io_(io),
      server_(control::TypeRegistry::processWide(), options),
      acceptor_(io.first()),
      pause_(io.first()) {
  (void)server_.registerService(makeVarnelProxyService(vp, server_.workers()));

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
  port_ = acceptor_.local_endpoint().port();

  auto task = std::make_shared<http::TaskGroup::Task>(acceptor_.get_executor());
  // Closing the listener (on its own executor) ends the loop.
  task->onCancel([this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    pause_.cancel();
  });
  accepting_.spawn(std::move(task), acceptLoop());
}

ControlService::~ControlService() { stop(); }

void ControlService::stop() {
  if (stopped_) return;
  stopped_ = true;
  accepting_.cancelAll();
  accepting_.wait();
  server_.closeConnections();
}

asio::awaitable<void> ControlService::acceptLoop() {
  co_await asio::this_coro::throw_if_cancelled(false);
  platform::GrowingPause pauses(kFirstAcceptPause, kLongestAcceptPause);
  for (;;) {
    // Connections are spread over the I/O threads, each served on its own.
    auto [ec, socket] = co_await acceptor_.async_accept(io_.next().get_executor(), useTuple);
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;  // stopped
    if (ec) {
      if (!http::isTemporaryAcceptError(ec)) {
        platform::logLine("accept error: " + ec.message());
        platform::exitProcess(1);
      }
      auto delay = pauses.next();
      platform::logLine("rpc: accept error: " + ec.message() + "; retrying in " + platform::formatDuration(delay));
      pause_.expires_after(delay);
      auto [waited] = co_await pause_.async_wait(useTuple);
      if (waited || !acceptor_.is_open()) co_return;
      continue;
    }
    pauses.reset();
    // Beyond the server's bound the connection is closed at once, unlogged.
    if (server_.serve(control::tcpConnection(std::move(socket)))) platform::logLine("new connection established");
  }
}

}  // namespace proxy

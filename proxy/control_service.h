// The control service on 127.0.0.1:9090 that steers a running proxy: the
// remote methods of VarnelProxy and the accept loop that serves them, all on
// the proxy's I/O threads.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "control/calls/server.h"
#include "control/codec/texts.h"
#include "platform/task_group.h"
#include "platform/error.h"
#include "platform/io_threads.h"

namespace proxy {

class VarnelProxy;

// The methods below run on a control connection's I/O thread and hand what
// takes long (a list's index, a rendering, the wait for a restart's closes)
// to `workers`. Calls apply one at a time (each takes vp.controlTurn()),
// each with its whole effect done before its reply goes out; they change
// only the block state and page of `vp`.

// Replaces the block list and restarts the proxy only when the list changed.
// Returns once the restart's closes are done; always replies true.
boost::asio::awaitable<platform::Error> BlockSites(VarnelProxy& vp, control::TextList& sites, bool& reply,
                                                   boost::asio::any_io_executor workers);

// Prints "Resetting Proxy", replaces the block list and restarts the proxy
// whether or not the list changed; always replies true.
boost::asio::awaitable<platform::Error> ResetProxy(VarnelProxy& vp, control::TextList& sites, bool& reply,
                                                   boost::asio::any_io_executor workers);

// Merges the pairs into the user properties (adding or overwriting, never
// removing) and renders the block page once; replies true. Fails, changing
// nothing, when the properties would go past their bounds
// (blockpage::kMaxPropertyKeys, kMaxPropertyBytes).
boost::asio::awaitable<platform::Error> UpdateProperties(VarnelProxy& vp, control::TextMap& newProperties,
                                                         bool& reply, boost::asio::any_io_executor workers);

// The service "VarnelProxy": the three methods above bound to `vp`, and
// CloseClientConnections named as its one public operation that is not a
// remote method.
control::Service makeVarnelProxyService(VarnelProxy& vp, boost::asio::any_io_executor workers);

// The control port: 127.0.0.1:9090.
boost::asio::ip::tcp::endpoint controlEndpoint();

// Worker threads of the control service: calls apply one at a time, so one
// does their work; the second keeps the hand-back of memory that follows a
// large message or a burst of connections from waiting behind a long call.
inline constexpr std::size_t kControlWorkerThreads = 2;

// The server's bounds as the program uses them.
control::ServerOptions controlServerOptions();

// The control service: registers the VarnelProxy methods, listens on
// `endpoint` and serves every control connection as a task on one of `io`'s
// threads. The process ends with status 1 when the service cannot listen,
// or when an accept fails for good. Temporary accept failures (out of
// descriptors, buffers or memory, an aborted connection) are logged and
// retried after a growing pause.
class ControlService {
 public:
  // Throws std::system_error when the worker threads cannot be started.
  ControlService(VarnelProxy& vp, platform::IoThreads& io, boost::asio::ip::tcp::endpoint endpoint = controlEndpoint(),
                 control::ServerOptions options = controlServerOptions());
  // Stops the service and waits for its end.
  ~ControlService();
  ControlService(const ControlService&) = delete;
  ControlService& operator=(const ControlService&) = delete;

  // The port it listens on (tests listen on port 0).
  unsigned short port() const { return port_; }
  control::Server& server() { return server_; }

  // Closes the listener, ends every control connection and waits for their
  // tasks. Not from an I/O thread (checked). A second stop does nothing.
  void stop();

 private:
  boost::asio::awaitable<void> acceptLoop();

  platform::IoThreads& io_;
  control::Server server_;
  // On a context of `io_`, which runs its work on one thread.
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer pause_;
  unsigned short port_ = 0;
  platform::TaskGroup accepting_{"rpc: accept loop"};
  bool stopped_ = false;
};

}  // namespace proxy

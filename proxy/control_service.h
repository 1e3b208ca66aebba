// The control service on 127.0.0.1:9090 that steers a running proxy: the
// remote methods of VarnelProxy and the accept loop that serves them.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "control/calls/server.h"
#include "platform/error.h"

namespace proxy {

class VarnelProxy;

// Replaces the block list and restarts the proxy only when the list changed.
// Returns once the restart's closes are done; always replies true.
platform::Error BlockSites(VarnelProxy& vp, const std::vector<std::string>& sites, bool& reply);

// Prints "Resetting Proxy", replaces the block list and restarts the proxy
// whether or not the list changed; always replies true.
platform::Error ResetProxy(VarnelProxy& vp, const std::vector<std::string>& sites, bool& reply);

// Merges the pairs into the user properties (adding or overwriting, never
// removing) and renders the block page once; always replies true.
platform::Error UpdateProperties(VarnelProxy& vp, const std::map<std::string, std::string>& newProperties,
                                 bool& reply);

// The service "VarnelProxy": the three methods above bound to `vp`, and
// CloseClientConnections named as its one public operation that is not a
// remote method.
control::Service makeVarnelProxyService(VarnelProxy& vp);

// The control port: 127.0.0.1:9090.
boost::asio::ip::tcp::endpoint controlEndpoint();

// The control service, on a thread that it owns: registers the VarnelProxy
// methods, listens on `endpoint` and serves every control connection on a
// thread of the server's own. The process ends with status 1 when the
// service cannot listen, or when an accept fails for good. Temporary accept
// failures (out of descriptors, buffers or memory, an aborted connection) are
// logged and retried after a growing pause.
class ControlService {
 public:
  explicit ControlService(VarnelProxy& vp, boost::asio::ip::tcp::endpoint endpoint = controlEndpoint());
  // Stops the service and waits for its end.
  ~ControlService();
  ControlService(const ControlService&) = delete;
  ControlService& operator=(const ControlService&) = delete;

  // The port it listens on, once it does (tests listen on port 0).
  unsigned short port();

  // Closes the listener and waits for the service's thread to end; the
  // connections being served close when the service is destroyed. Not from
  // the service's own thread.
  void stop();

 private:
  void listen(const boost::asio::ip::tcp::endpoint& endpoint);
  void acceptNext();

  // Before the server: the served connections' sockets belong to it, and the
  // server closes them when it is destroyed.
  boost::asio::io_context ioc_;
  control::Server server_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  boost::asio::steady_timer pause_{ioc_};
  std::chrono::milliseconds delay_{0};
  std::promise<unsigned short> listening_;
  std::shared_future<unsigned short> port_ = listening_.get_future().share();
  std::thread thread_;  // last: it starts once everything it uses exists
};

}  // namespace proxy

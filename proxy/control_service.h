// The control service on 127.0.0.1:9090 that steers a running proxy: the
// remote methods of VarnelProxy and the accept loop that serves them.
#pragma once

#include <map>
#include <string>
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

// Registers the VarnelProxy methods, listens on 127.0.0.1:9090 and serves
// every control connection on a thread of its own. Never returns; ends the
// process with status 1 when it cannot listen, or when an accept fails for
// good. Temporary accept failures (out of descriptors, buffers or memory, an
// aborted connection) are logged and retried after a growing pause.
[[noreturn]] void rpcLoop(VarnelProxy& vp);

}  // namespace proxy

// The control service on 127.0.0.1:9090 that steers a running proxy.
#pragma once

namespace proxy {

class VarnelProxy;

// Registers the VarnelProxy methods, listens on 127.0.0.1:9090 and serves
// every control connection on a task of its own. Never returns; ends the
// process with status 1 when it cannot listen or accept.
[[noreturn]] void rpcLoop(VarnelProxy& vp);

}  // namespace proxy

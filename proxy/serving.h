// The serving loop of the proxy port and its restart.
#pragma once

#include <memory>

namespace platform::http {
class ProxyEngine;
}

namespace proxy {

// The one service object of the process: the current proxy engine and the
// current proxy listener.
class VarnelProxy;

// A fresh engine with handleHttp and handleHttps installed.
std::shared_ptr<platform::http::ProxyEngine> NewVarnelHttpProxy();

// Makes the service object around a first engine.
std::shared_ptr<VarnelProxy> makeVarnelProxy(std::shared_ptr<platform::http::ProxyEngine> engine);

// Serves the proxy port for ever on the calling thread; never returns.
[[noreturn]] void proxyLoop(VarnelProxy& vp);

// Restarts the proxy: closes the current listener and every connection it
// accepted, and returns once those closes are done.
void closeServer(VarnelProxy& vp);

}  // namespace proxy

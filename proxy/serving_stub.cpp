// Placeholder until the serving loop lands.
#include <chrono>
#include <thread>

#include "proxy/serving.h"

namespace proxy {
class VarnelProxy {};
std::shared_ptr<platform::http::ProxyEngine> NewVarnelHttpProxy() { return nullptr; }
std::shared_ptr<VarnelProxy> makeVarnelProxy(std::shared_ptr<platform::http::ProxyEngine>) {
  return std::make_shared<VarnelProxy>();
}
void proxyLoop(VarnelProxy&) {
  // The call never returns, so nothing placed after it in a caller runs; sleeping an hour at a
  // time keeps that thread from spinning.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
void closeServer(VarnelProxy&) {}
}  // namespace proxy

// Placeholder until the control service lands.
#include <chrono>
#include <thread>

#include "proxy/control_service.h"

namespace proxy {
void rpcLoop(VarnelProxy&) {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
}  // namespace proxy

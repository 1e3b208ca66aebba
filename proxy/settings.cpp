// Process-wide settings of `proxy`.
#include "proxy/settings.h"

#include <mutex>

namespace proxy {
namespace {
std::mutex settingsMutex;
std::string port = "8080";
}  // namespace

std::string proxyPort() {
  std::lock_guard lock(settingsMutex);
  return port;
}

void setProxyPort(std::string value) {
  std::lock_guard lock(settingsMutex);
  port = std::move(value);
}

}  // namespace proxy

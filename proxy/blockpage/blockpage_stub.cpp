// Placeholder until the page and its rendering land.
#include "proxy/blockpage/blockpage.h"

#include <atomic>
#include <mutex>

namespace blockpage {
namespace {
std::mutex mutex;
std::map<std::string, std::string> userProperties;
std::atomic<std::shared_ptr<const std::string>> page{std::make_shared<const std::string>()};
}  // namespace

void initBlockpage() {
  std::lock_guard lock(mutex);
  userProperties = {{"mixpanelToken", ""}, {"userID", ""}, {"deviceID", ""}, {"accountType", ""}};
}
std::shared_ptr<const std::string> currentBlockpage() { return page.load(); }
void mergeUserProperties(const std::map<std::string, std::string>& properties) {
  std::lock_guard lock(mutex);
  for (auto& [k, v] : properties) userProperties[k] = v;
}
std::map<std::string, std::string> userPropertiesSnapshot() {
  std::lock_guard lock(mutex);
  return userProperties;
}
void regenerateBlockpage() {}
}  // namespace blockpage

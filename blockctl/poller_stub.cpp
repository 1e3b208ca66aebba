// Stand-in for poll mode until the enabled-site poller is built: says so and
// ends the run with a failure status, so that no caller mistakes it for
// polling.
#include "blockctl/commands.h"
#include "blockctl/poller.h"
#include "platform/log.h"

namespace blockctl {

void pollServer(std::shared_ptr<control::Client>, std::string, std::chrono::nanoseconds, bool) {
  platform::logLine("poll mode is not available in this build");
  exitProcess(1);
}

}  // namespace blockctl

// Poll mode of the controller: keeps the proxy's block list equal to the
// web service's enabled-site list for as long as the process runs.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "control/calls/client.h"

namespace blockctl {

// Polls the enabled-site endpoint (production base address when `prod`,
// development otherwise) with the OAuth `token`, starting a poll at once and
// then every `pollDuration` (10 s when it is not positive), and pushes every changed list
// to the proxy over `client`. Never returns.
[[noreturn]] void pollServer(std::shared_ptr<control::Client> client, std::string token,
                             std::chrono::nanoseconds pollDuration, bool prod);

}  // namespace blockctl

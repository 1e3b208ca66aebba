// Start-up of `proxy`: the block state and page it owns, flags, first
// rendering, then the control service and the serving loop.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace platform {
class FlagSet;
}

namespace proxy {

// The values of the five command-line flags.
struct StartupSettings {
  std::string port;
  std::string mixpanelToken;
  std::string userID;
  std::string deviceID;
  std::string accountType;
};

// Declares the five flags on `flags`, bound to `settings`; -port defaults to
// kDefaultProxyPort ("8080").
void defineStartupFlags(platform::FlagSet& flags, StartupSettings& settings);

// The four user properties the flags set, every key present.
std::map<std::string, std::string> startupUserProperties(const StartupSettings& settings);

// Runs the program; returns only on a rejected command line (status 2) or a
// start-up failure, such as a thread it needs that cannot be started (status 1).
int run(int argc, char** argv);

}  // namespace proxy

// Start-up of the controller: connect to the control service (with retries),
// read the flags, then reset, replace the block list, and either poll or
// send the user properties.
#include "blockctl/manager.h"

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "blockctl/commands.h"
#include "blockctl/poller.h"
#include "control/calls/client.h"
#include "platform/duration.h"
#include "platform/flags.h"
#include "platform/io_threads.h"
#include "platform/log.h"

namespace blockctl {

namespace {

using namespace std::chrono_literals;

constexpr const char* kControlAddress = "127.0.0.1:9090";
constexpr int kDialAttempts = 10;
constexpr auto kDialPause = 2s;
// How long a control call may wait for its reply. The proxy answers a
// 1,000,000-entry list in about 2 s; a proxy that has said nothing for a
// minute is not going to, and the host application must not hang with us.
constexpr auto kCallTimeout = 60s;

struct Options {
  std::string blacklist;
  bool reset = false;
  std::string oauth;
  bool prod = false;
  std::string interval;
  std::string mixpanelToken;
  std::string userID;
  std::string deviceID;
  std::string accountType;
};

void defineFlags(platform::FlagSet& flags, Options& o) {
  flags.stringVar(&o.blacklist, "blacklist", "--",
                  "comma seperated list of sites to block (set to -- to keep current blacklist)");
  flags.boolVar(&o.reset, "reset", false, "boolean flag to reset proxy server");
  flags.stringVar(&o.oauth, "oauth", "", "OAuth token to use for requests");
  flags.boolVar(&o.prod, "prod", false, "boolean flag for production environment");
  flags.stringVar(&o.interval, "interval", "10s", "poll interval value followed by s, m, ms");
  flags.stringVar(&o.mixpanelToken, "mixpanel-token", "", "Mixpanel token");
  flags.stringVar(&o.userID, "user-id", "", "User ID");
  flags.stringVar(&o.deviceID, "device-id", "", "Device ID");
  flags.stringVar(&o.accountType, "account-type", "", "Varnel account type");
}

// The control client on `ex`, or null once every attempt has failed.
std::shared_ptr<control::Client> connect(const boost::asio::any_io_executor& ex) {
  for (int tries = kDialAttempts; tries > 0;) {
    auto client = control::Client::dial(ex, kControlAddress, {.callTimeout = kCallTimeout});
    if (client) return *client;
    platform::logLine("Make sure proxy is running...dialing:" + client.error().message());
    --tries;
    std::this_thread::sleep_for(kDialPause);
  }
  return nullptr;
}

}  // namespace

int run(int argc, char** argv) {
  // The one I/O thread: the control client's reader, writer and call
  // deadlines run there, and this thread waits for each call's reply.
  std::unique_ptr<platform::IoThreads> io;
  try {
    io = std::make_unique<platform::IoThreads>(1);
  } catch (const std::system_error& e) {
    platform::logLine(std::string("blockctl: cannot start its I/O thread: ") + e.what());
    return 1;
  }
  std::shared_ptr<control::Client> client = connect(io->first().get_executor());
  if (!client) return 0;

  // The flags are read only once connected: a run that cannot reach the
  // proxy ends quietly whatever its command line.
  Options o;
  platform::FlagSet flags(argc > 0 ? argv[0] : "blockctl");
  defineFlags(flags, o);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!flags.parse(args, std::cerr).ok()) return 2;

  if (o.reset) resetProxy(*client);
  if (o.blacklist != "--") blockSites(*client, parseString(o.blacklist));

  if (!o.oauth.empty()) {
    // Stays zero when the text does not parse; pollServer then takes its
    // default pace.
    auto parsed = platform::parseDuration(o.interval);
    handleErr("ParsingDuration", parsed.error());
    pollServer(client, o.oauth, parsed ? *parsed : std::chrono::nanoseconds{}, o.prod);
  }

  std::map<std::string, std::string> newProperties;
  if (!o.mixpanelToken.empty()) newProperties["mixpanelToken"] = o.mixpanelToken;
  if (!o.userID.empty()) newProperties["userID"] = o.userID;
  if (!o.deviceID.empty()) newProperties["deviceID"] = o.deviceID;
  if (!o.accountType.empty()) newProperties["accountType"] = o.accountType;
  if (!newProperties.empty()) updateProperties(*client, newProperties);
  return 0;
}

}  // namespace blockctl

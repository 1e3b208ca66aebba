// Start-up of `proxy`. The order of the steps matters to the rest of the
// program: the block rules exist before any request can be decided,
// the block page is rendered before any listener exists, every thread the
// proxy will run is started before either port opens, and the control
// service may take calls before the serving loop opens its first listener.
#include "proxy/startup.h"

#include <iostream>
#include <memory>
#include <system_error>

#include "http/resolver.h"
#include "platform/flags.h"
#include "platform/log.h"
#include "platform/os.h"
#include "proxy/blockpage/blockpage.h"
#include "proxy/blockrules.h"
#include "proxy/control_service.h"
#include "proxy/serving.h"

namespace proxy {

void defineStartupFlags(platform::FlagSet& flags, StartupSettings& settings) {
  flags.stringVar(&settings.port, "port", std::string(kDefaultProxyPort), "Port to run proxy on");
  flags.stringVar(&settings.mixpanelToken, "mixpanel-token", "", "Mixpanel token");
  flags.stringVar(&settings.userID, "user-id", "", "User ID");
  flags.stringVar(&settings.deviceID, "device-id", "", "Device ID");
  flags.stringVar(&settings.accountType, "account-type", "", "Varnel account type");
}

std::map<std::string, std::string> startupUserProperties(const StartupSettings& settings) {
  // Set unconditionally: an absent flag writes the empty text.
  return {{"mixpanelToken", settings.mixpanelToken},
          {"userID", settings.userID},
          {"deviceID", settings.deviceID},
          {"accountType", settings.accountType}};
}

int run(int argc, char** argv) {
  // Every client and upstream connection takes a descriptor; take all the
  // OS allows before anything opens one.
  std::uint64_t openFileLimit = platform::raiseOpenFileLimit();

  // 1. The block page (template and properties) and the block rules
  // (exceptions, empty list): the state that the hooks and the control
  // service share, owned here for the life of the process.
  auto loaded = blockpage::Blockpage::load();
  if (!loaded) {
    platform::logLine("Block page: " + loaded.error().message());
    return 1;
  }
  std::unique_ptr<blockpage::Blockpage> page = std::move(*loaded);
  BlockRules rules;

  // The lookup threads start now, never on a request's path, and every
  // engine shares the one host cache.
  auto resolver = http::Resolver::start();
  if (!resolver) {
    platform::logLine(resolver.error().message());
    return 1;
  }

  // 2. The service object around a first engine; nothing in it depends on
  // the flags.
  VarnelProxy vp(rules, *page, *resolver);

  // 3. Flags.
  StartupSettings settings;
  platform::FlagSet flags(argc > 0 ? argv[0] : "proxy");
  defineStartupFlags(flags, settings);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!flags.parse(args, std::cerr).ok()) return 2;
  vp.setProxyPort(settings.port);

  // 4. and 5. User properties from the flags, and the first rendering. Flag
  // values too long to keep are left out, but a page is rendered all the
  // same: the raw template is never served.
  if (platform::Error err = page->updateUserProperties(startupUserProperties(settings))) {
    platform::logLine("Block page: " + err.message());
    page->regenerateBlockpage();
  }

  // 6. Every thread the proxy will run, here and now: the I/O threads that
  // serve both ports, and the control service's worker threads. Nothing
  // later starts one, so a process short of threads fails here, with a
  // line that says so, and never in the middle of a request or a call.
  http::ServerOptions serving;
  serving.maxConnections = maxClientConnections(openFileLimit);
  std::unique_ptr<platform::IoThreads> io;
  try {
    io = startIoThreads(serving);
  } catch (const std::system_error& e) {
    platform::logLine(std::string("proxy: cannot start the I/O threads: ") + e.what());
    return 1;
  }

  // 7. The control service on those threads. The serving loop below never
  // returns, so the service runs for the life of the process; leaving this
  // scope would stop it and wait for its end.
  std::unique_ptr<ControlService> control;
  try {
    control = std::make_unique<ControlService>(vp, *io);
  } catch (const std::system_error& e) {
    platform::logLine(std::string("proxy: cannot start the control service's threads: ") + e.what());
    return 1;
  }

  // 8. The serving loop keeps the main thread for the life of the process,
  // serving as many client connections as the descriptors allow.
  proxyLoop(vp, *io, serving);
}

}  // namespace proxy

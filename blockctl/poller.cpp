// Poll mode: keeps the proxy's block list equal to the web service's list of
// enabled sites, asking the service once per interval for as long as the
// process runs.
#include "blockctl/poller.h"

#include <optional>
#include <thread>

#include "blockctl/commands.h"
#include "blockctl/poll_driver.h"
#include "blockctl/poll_query.h"
#include "http/resolver.h"
#include "platform/log.h"

namespace blockctl {

namespace {

// The pause when the interval did not parse or is not positive: starting
// polls without any pause would only flood the service.
constexpr std::chrono::seconds kDefaultPollInterval{10};
// Lookup threads of poll mode: a poll names the web service and perhaps one
// upstream proxy, and overlapping polls wait for the same lookup.
constexpr std::size_t kPollLookupThreads = 2;

boost::asio::awaitable<std::optional<SiteList>> pollOnce(std::string token, bool prod,
                                                         http::ClientOptions options) {
  auto uris = co_await queryUris(std::move(token), prod, std::move(options));
  if (!uris) co_return std::nullopt;
  auto sites = sitesFromUris(*uris);
  if (!sites) {
    handleErr("JsonDecode", sites.error());
    co_return std::nullopt;
  }
  co_return std::move(*sites);
}

}  // namespace

void pollServer(std::shared_ptr<control::Client> client, std::string token, std::chrono::nanoseconds pollDuration,
                bool prod) {
  if (pollDuration <= std::chrono::nanoseconds::zero()) pollDuration = kDefaultPollInterval;
  // The lookup threads start with poll mode, and the polls share their
  // host cache, so that a poll every few seconds asks the system's resolver
  // about once a minute.
  http::ResolverOptions lookups;
  lookups.threads = kPollLookupThreads;
  auto resolver = http::Resolver::start(lookups);
  if (!resolver) {
    platform::logLine(resolver.error().message());
    platform::exitProcess(1);
  }
  // The environment is read once: it cannot change under a running process.
  http::ClientOptions options = pollClientOptions();
  options.resolver = *resolver;

  PollDriver driver(
      [token, prod, options](std::uint64_t) { return pollOnce(token, prod, options); },
      [client](const SiteList& sites) { blockSites(*client, sites); });

  // Each poll starts one interval after the start of the one before, however
  // long the polls take. After a stall (a suspended machine) the schedule
  // starts afresh rather than firing the missed polls in a burst.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    driver.startPoll();
    next += pollDuration;
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + pollDuration;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace blockctl

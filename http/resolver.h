// Name lookups for every upstream connection of a program: the system's own
// resolver (the one that knows the hosts file, a VPN's split DNS and the
// local names) run on a fixed pool of threads started with the program, so
// that lookups go on side by side and a slow name holds up only the requests
// that want it; one lookup per name at a time, however many requests wait for
// it; and a host cache, shared by everything that dials, that keeps answers
// for a minute and failures for a few seconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "platform/error.h"

namespace http {

// A name's addresses, in the order the system's resolver gave them (its
// preference among them, RFC 6724), each once.
using Addresses = std::vector<boost::asio::ip::address>;

// Lookups in flight at once: one thread each, since the system's resolver
// blocks. More than the 64 names that may hang at once at their DNS server's
// time-out while the rest of the machine's browsing goes on; a busy page
// names a few dozen hosts.
inline constexpr std::size_t kLookupThreads = 96;
// Names waiting for a free lookup thread. Beyond it a request fails at once
// rather than wait behind a queue that long: waiting costs the waiter's
// connection, and names arriving that fast are not a browser's.
inline constexpr std::size_t kWaitingNames = 1024;
// Names kept in the cache, the least recently used going first: many times
// the names one machine's browsing uses within a minute, in about 1 MB.
inline constexpr std::size_t kCachedNames = 4096;
// How long an answer is used: as browsers keep the answers of the system's
// resolver (it tells no TTL).
inline constexpr std::chrono::milliseconds kAnswerLifetime = std::chrono::seconds(60);
// How long a failure is kept: a page's many requests for a name that just
// failed do not ask again one by one, and a name that comes back (a VPN
// reconnecting) works within seconds.
inline constexpr std::chrono::milliseconds kFailureLifetime = std::chrono::seconds(5);
// Stack of a lookup thread: the system's resolver needs a few tens of KiB
// (glibc bounds its stack buffers to a quarter of the stack), and 96 threads
// of the default 8 MiB would take most of a tight address-space limit.
inline constexpr std::size_t kLookupThreadStack = 256 * 1024;

struct ResolverOptions {
  std::size_t threads = kLookupThreads;
  std::size_t waitingNames = kWaitingNames;
  std::size_t cachedNames = kCachedNames;
  std::chrono::milliseconds answerLifetime = kAnswerLifetime;
  std::chrono::milliseconds failureLifetime = kFailureLifetime;
  std::size_t threadStack = kLookupThreadStack;
  // The blocking lookup of one name, run on a lookup thread; empty: the
  // system's resolver (getaddrinfo). Tests put their own.
  std::function<platform::Result<Addresses>(const std::string& host)> lookup;
  // The clock the cache's times are read on; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

class Resolver {
 public:
  // Starts every lookup thread now, so that no lookup ever has to start one.
  // Fails, leaving none running, when one cannot be started.
  static platform::Result<std::shared_ptr<Resolver>> start(ResolverOptions options = {});
  // Waits for the lookups under way (a system lookup cannot be cut short);
  // requests still waiting get a failure.
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The addresses of `host`: an IP address as it is, a name from the cache,
  // or from the lookup under way for it, or from a new one. Waits at most
  // `limit` (0: no limit) for a lookup; a waiter that gives up or is
  // cancelled stops waiting at once, and the lookup goes on and fills the
  // cache. The error's message is the resolver's own text (or "timed out
  // after 30s", or that too many names are waiting).
  boost::asio::awaitable<platform::Result<std::shared_ptr<const Addresses>>> resolve(
      std::string host, std::chrono::milliseconds limit = {});

  // What the resolver has done so far.
  struct Counts {
    std::uint64_t lookups = 0;  // names handed to the lookup threads
    std::uint64_t cached = 0;   // answered from the cache (failures included)
    std::uint64_t joined = 0;   // waited for a lookup that another request started
    std::uint64_t refused = 0;  // failed at once: too many names waiting
  };
  Counts counts() const;
  std::size_t cachedNames() const;

  struct Impl;

 private:
  explicit Resolver(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// `addresses` in the order to try them (RFC 8305): the first address's family
// first, then the two families in turn, each in the resolver's order.
Addresses interleaveFamilies(const Addresses& addresses);

}  // namespace http

// Block rules: the block state that control calls replace, the exception
// pattern, and the decision the request and tunnel hooks make on a host.
//
// The block state is one immutable object replaced whole, so a decision never
// takes a lock and always sees one whole list. Instead of one regular
// expression per entry, each accepted list gets a hash index of its entries
// that answers exactly as those per-entry patterns would, so a decision costs
// the same at ten entries or a million.
#include "proxy/blockrules.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "platform/console.h"
#include "platform/log.h"
#include "platform/os.h"
#include "platform/published.h"

namespace proxy {
namespace {

constexpr std::string_view kExceptionList =
    "varnel.com|varnel.co|mixpanel.com|mxpnl.com|google-analytics.com|intercom.io|"
    "intercomcdn.com|stripe.com|stripe.network|optimizely.com|googletagmanager.com";

constexpr std::string_view kTlsPort = ":443";

bool isBlockEverything(const std::string& entry) { return entry.empty() || entry == "*"; }

// Length of the character that "." of the site pattern consumes at s[i], or 0
// where "." cannot match. The patterns are UTF-8 patterns, and in them "."
// takes any byte but a line feed below 0x80, and otherwise only a lead byte
// C2-DF, E0-EF or F0-F4 followed by one, two or three continuation bytes
// (overlong three- and four-byte forms and code points past U+10FFFF
// included). Because the lead byte fixes the length, a prefix matches ".*"
// exactly when walking it character by character reaches its end.
std::size_t dotLength(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return b == '\n' ? 0 : 1;
  std::size_t len;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return len;
}

// The entries of one list, answering whether any entry's site pattern
// matches a host. Holds views into the list it was built from.
class SiteIndex {
 public:
  void build(const std::vector<std::string>& sites, std::size_t count) {
    entries_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      entries_.insert(sites[i]);
      maxLength_ = std::max(maxLength_, sites[i].size());
    }
  }

  // The pattern "^(.*\.|)S(|:443)$" matches when host = P + S + T with T empty
  // or ":443", and P empty or a run of "."-characters followed by a literal
  // ".". So try the host and the host without ":443" as S, then the same
  // after every "." that the walk over P reaches.
  bool covers(std::string_view host) const {
    if (entries_.empty()) return false;
    const bool tls = host.ends_with(kTlsPort);
    const std::size_t bareSize = tls ? host.size() - kTlsPort.size() : 0;
    auto hit = [&](std::size_t start) {
      // Suffixes longer than every entry cannot be one; skipping them keeps
      // a long host with many dots cheap.
      std::size_t rest = host.size() - start;
      if (rest <= maxLength_ && entries_.contains(host.substr(start))) return true;
      return tls && start < bareSize && bareSize - start <= maxLength_ &&
             entries_.contains(host.substr(start, bareSize - start));
    };
    if (hit(0)) return true;
    for (std::size_t i = 0; i < host.size();) {
      if (host[i] == '.' && hit(i + 1)) return true;
      std::size_t n = dotLength(host, i);
      if (n == 0) break;  // no longer prefix can match ".*"
      i += n;
    }
    return false;
  }

 private:
  std::unordered_set<std::string_view> entries_;
  std::size_t maxLength_ = 0;
};

struct BlockState {
  std::vector<std::string> sitesBlocking;
  // How many leading entries have a site pattern (blocklistMatches): all of
  // them, or those before the first block-everything entry.
  std::size_t patterned = 0;
  bool blockEverything = false;
  SiteIndex index;  // over sitesBlocking[0, patterned)
};

// The state in force; a decision reads it without a lock.
platform::Published<BlockState>& published() {
  static platform::Published<BlockState> state(std::make_shared<const BlockState>());
  return state;
}

platform::Published<BlockState>::Reader currentState() { return published().read(); }

// A replaced state of at least this many entries leaves megabytes with the
// allocator once freed; it is asked to hand them back to the OS.
constexpr std::size_t kReturnMemoryAfter = 16384;

// Serialises updates so that two control calls cannot interleave their
// compare-and-replace.
std::mutex& updateMutex() {
  static std::mutex m;
  return m;
}

const RE2& reExceptions() {
  static const RE2 re(exceptionPattern());
  return re;
}

}  // namespace

std::string_view exceptionList() { return kExceptionList; }

std::string exceptionPattern() { return "^(.*\\.|)(" + std::string(kExceptionList) + ")(:.*|)$"; }

std::string sitePattern(std::string_view site) {
  return "^(.*\\.|)" + RE2::QuoteMeta(re2::StringPiece(site.data(), site.size())) + "(|:443)$";
}

void initExceptions() {
  if (!reExceptions().ok()) {
    // The list is fixed at build time; a pattern that does not compile is a bug.
    std::fprintf(stderr, "exception pattern: %s\n", reExceptions().error().c_str());
    std::abort();
  }
}

bool matchExceptions(std::string_view host) {
  return RE2::PartialMatch(re2::StringPiece(host.data(), host.size()), reExceptions());
}

bool blocklistsEqual(const std::vector<std::string>& currentBlocklist,
                     const std::vector<std::string>& newBlocklist) {
  if (currentBlocklist.size() != newBlocklist.size()) return false;
  for (std::size_t i = 0; i < currentBlocklist.size(); ++i) {
    if (currentBlocklist[i] != newBlocklist[i]) return false;
  }
  return true;
}

bool updateBlockSites(const std::vector<std::string>& sites) {
  std::lock_guard lock(updateMutex());
  if (blocklistsEqual(currentState()->sitesBlocking, sites)) return false;

  auto next = std::make_shared<BlockState>();
  next->sitesBlocking = sites;
  auto stop = std::find_if(sites.begin(), sites.end(), isBlockEverything);
  next->patterned = static_cast<std::size_t>(stop - sites.begin());
  next->blockEverything = stop != sites.end();
  next->index.build(next->sitesBlocking, next->patterned);
  const bool everything = next->blockEverything;
  std::shared_ptr<const BlockState> replaced = published().store(std::move(next));

  // Logged under the update lock so that the log shows updates in the order
  // in which they took effect.
  if (everything) {
    platform::logLine("Updated blocks: (Block Everything)");
  } else {
    platform::logLine("Updated blocks: " + platform::formatList(sites));
  }
  const bool large = replaced->sitesBlocking.size() >= kReturnMemoryAfter;
  replaced.reset();  // freed here, unless a snapshot still holds it
  if (large) platform::returnFreeMemory();
  return true;
}

bool isBlocked(std::string_view hostOrTarget) {
  if (matchExceptions(hostOrTarget)) return false;
  auto state = currentState();
  if (state->blockEverything) return true;
  return state->index.covers(hostOrTarget);
}

BlockStateSnapshot blockState() {
  std::shared_ptr<const BlockState> state = published().load();
  BlockStateSnapshot snapshot;
  snapshot.sitesBlocking = state->sitesBlocking;
  snapshot.blockEverything = state->blockEverything;
  for (std::size_t i = 0; i < state->patterned; ++i) {
    snapshot.blocklistMatches.push_back(sitePattern(state->sitesBlocking[i]));
  }
  return snapshot;
}

}  // namespace proxy

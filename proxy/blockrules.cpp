// Block rules: the block state that control calls replace, the exception
// pattern, and the decision the request and tunnel hooks make on a host.
//
// The block state is one immutable object replaced whole, so a decision never
// takes a lock and always sees one whole list. Instead of one regular
// expression per entry, each accepted list gets a hash index of its entries'
// canonical hosts that answers exactly as those per-entry patterns would, so
// a decision costs the same at ten entries or a million.
#include "proxy/blockrules.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "platform/log.h"
#include "platform/os.h"
#include "platform/published.h"

namespace proxy {
namespace {

constexpr std::string_view kExceptionList =
    "varnel.com|varnel.co|mixpanel.com|mxpnl.com|google-analytics.com|intercom.io|"
    "intercomcdn.com|stripe.com|stripe.network|optimizely.com|googletagmanager.com";

// The pattern of an entry that names no valid host: a character class that
// excludes every character, so it matches no text.
constexpr std::string_view kMatchesNothing = "[^\\x00-\\x{10FFFF}]";

bool isBlockEverything(std::string_view entry) { return entry.empty() || entry == "*"; }

// A list's entries never take more index buckets up front than this: a list
// of millions of copies of a few names must not cost a bucket per copy.
constexpr std::size_t kReserveAtMost = std::size_t{1} << 20;

// The entries of one list, answering whether any entry covers a host and
// port. Holds views into the list it was built from where an entry's host is
// already canonical, and owns the canonical text of the others.
class SiteIndex {
 public:
  void build(const control::TextList& sites, std::size_t count) {
    anyPort_.reserve(std::min(count, kReserveAtMost));
    auto site = sites.begin();
    for (std::size_t i = 0; i < count; ++i, ++site) {
      const std::string_view written = *site;
      // Most entries are plain names, canonical as written: viewed in
      // place, without a copy.
      if (http::isCanonicalName(written)) {
        maxLength_ = std::max(maxLength_, written.size());
        anyPort_.insert(written);
        continue;
      }
      auto entry = canonicalEntry(written);
      if (!entry) continue;  // names no valid host: covers nothing
      std::string_view host = keep(written, std::move(entry->host));
      maxLength_ = std::max(maxLength_, host.size());
      if (entry->port) {
        onPort_.insert(OnPort{host, *entry->port});
      } else {
        anyPort_.insert(host);
      }
    }
  }

  // An entry covers the host when it is the host or the host ends with "."
  // and it, so look up the host and every suffix that follows a ".".
  bool covers(const http::HostPort& target) const {
    if (anyPort_.empty() && onPort_.empty()) return false;
    std::string_view host = target.host;
    auto hit = [&](std::string_view suffix) {
      // Suffixes longer than every entry cannot be one; skipping them keeps
      // a long host with many dots cheap.
      if (suffix.size() > maxLength_) return false;
      return anyPort_.contains(suffix) || (!onPort_.empty() && onPort_.contains(OnPort{suffix, target.port}));
    };
    if (hit(host)) return true;
    for (auto dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', dot + 1)) {
      if (hit(host.substr(dot + 1))) return true;
    }
    return false;
  }

 private:
  struct OnPort {
    std::string_view host;
    std::uint16_t port;
    bool operator==(const OnPort&) const = default;
  };
  struct OnPortHash {
    std::size_t operator()(const OnPort& k) const noexcept {
      return std::hash<std::string_view>()(k.host) ^ (std::size_t{k.port} * 0x9E3779B97F4A7C15ull);
    }
  };

  // An entry's host that is canonical as written is viewed in place; only
  // the others cost a copy.
  std::string_view keep(std::string_view written, std::string canonical) {
    if (written.starts_with(canonical) && (written.size() == canonical.size() || written[canonical.size()] == ':')) {
      return written.substr(0, canonical.size());
    }
    return owned_.emplace_back(std::move(canonical));
  }

  std::unordered_set<std::string_view> anyPort_;
  std::unordered_set<OnPort, OnPortHash> onPort_;
  std::deque<std::string> owned_;  // a deque: its strings never move
  std::size_t maxLength_ = 0;
};

struct BlockState {
  control::TextList sitesBlocking;
  // How many leading entries have a site pattern (blocklistMatches): all of
  // them, or those before the first block-everything entry.
  std::size_t patterned = 0;
  bool blockEverything = false;
  SiteIndex index;  // over sitesBlocking[0, patterned)
};

// A state of at least this many entries leaves megabytes with the allocator
// once freed; it is asked to hand them back to the OS.
constexpr std::size_t kReturnMemoryAfter = 16384;

}  // namespace

std::string_view exceptionList() { return kExceptionList; }

std::string exceptionPattern() { return "^(.*\\.|)(" + std::string(kExceptionList) + ")(:.*|)$"; }

std::optional<http::Authority> canonicalEntry(std::string_view site) {
  if (auto entry = http::parseAuthority(site)) return entry;
  // An IPv6 address written without brackets (and so without a port).
  if (site.find(':') != std::string_view::npos) {
    if (auto host = http::canonicalHost(site)) return http::Authority{std::move(*host), {}};
  }
  return std::nullopt;
}

std::string sitePattern(std::string_view site) {
  auto entry = canonicalEntry(site);
  if (!entry) return std::string(kMatchesNothing);
  std::string host = http::HostPort{entry->host, 0}.hostText();
  std::string port = entry->port ? std::to_string(*entry->port) : "[0-9]+";
  return "^(.*\\.|)" + RE2::QuoteMeta(re2::StringPiece(host.data(), host.size())) + ":" + port + "$";
}

bool blocklistsEqual(const control::TextList& currentBlocklist, const control::TextList& newBlocklist) {
  return currentBlocklist == newBlocklist;
}

namespace {

// "Updated blocks: [a b c]", built at its size: the line of a long list is
// as long as the list.
std::string updatedBlocksLine(const control::TextList& sites) {
  std::string line = "Updated blocks: [";
  line.reserve(line.size() + sites.blockSize() + 1);
  bool first = true;
  for (std::string_view entry : sites) {
    if (!first) line.push_back(' ');
    first = false;
    line.append(entry);
  }
  line.push_back(']');
  return line;
}

// The exception pattern, "^(.*\\.|)(" + the list + ")(:.*|)$", answered
// without running it: the host is the name or ends with "." and the name,
// and is followed by nothing or by ":" and anything, where a "." of a name
// stands for any one character: a few comparisons on every request, where
// the regular expression cost most of a microsecond. Text the pattern would
// read otherwise (a byte outside printable ASCII, which "." takes as part of
// a character or not at all) or whose many ":" would make the tries many is
// left to the pattern itself: nullopt.
class ExceptionNames {
 public:
  explicit ExceptionNames(std::string_view list) {
    for (std::size_t start = 0;;) {
      std::size_t bar = list.find('|', start);
      names_.push_back(list.substr(start, bar - start));
      if (bar == std::string_view::npos) break;
      start = bar + 1;
    }
  }

  std::optional<bool> match(std::string_view host) const {
    std::size_t colons = 0;
    for (char c : host) {
      if (c < 0x20 || c > 0x7E) return std::nullopt;
      if (c == ':' && ++colons > kMostColons) return std::nullopt;
    }
    // Where a name may end: the end of the host, or a ":".
    for (std::size_t end = host.size();;) {
      for (std::string_view name : names_) {
        if (name.size() > end) continue;
        std::size_t start = end - name.size();
        if (start > 0 && host[start - 1] != '.') continue;
        bool same = true;
        for (std::size_t i = 0; same && i < name.size(); ++i) same = name[i] == '.' || name[i] == host[start + i];
        if (same) return true;
      }
      if (end == 0) return false;
      end = host.rfind(':', end - 1);
      if (end == std::string_view::npos) return false;
    }
  }

 private:
  // A host holds at most seven (an IPv6 address).
  static constexpr std::size_t kMostColons = 8;
  std::vector<std::string_view> names_;
};

}  // namespace

struct BlockRules::Impl {
  // The state in force; a decision reads it without a lock.
  platform::Published<BlockState> state{std::make_shared<const BlockState>()};
  // Serialises updates so that two control calls cannot interleave their
  // compare-and-replace.
  std::mutex updateMutex;
  const RE2 exceptions{exceptionPattern()};
  const ExceptionNames exceptionNames{kExceptionList};
};

BlockRules::BlockRules() : impl_(std::make_unique<Impl>()) {
  if (!impl_->exceptions.ok()) {
    // The list is fixed at build time; a pattern that does not compile is a bug.
    std::fprintf(stderr, "exception pattern: %s\n", impl_->exceptions.error().c_str());
    std::abort();
  }
}

BlockRules::~BlockRules() = default;

bool BlockRules::matchExceptions(std::string_view host) const {
  if (auto matched = impl_->exceptionNames.match(host)) return *matched;
  return RE2::PartialMatch(re2::StringPiece(host.data(), host.size()), impl_->exceptions);
}

bool BlockRules::updateBlockSites(control::TextList sites) {
  std::lock_guard lock(impl_->updateMutex);
  if (blocklistsEqual(impl_->state.read()->sitesBlocking, sites)) return false;

  auto next = std::make_shared<BlockState>();
  // Moved in first: the index views the entries where they stay.
  next->sitesBlocking = std::move(sites);
  const control::TextList& kept = next->sitesBlocking;
  std::size_t patterned = 0;
  for (std::string_view entry : kept) {
    if (isBlockEverything(entry)) {
      next->blockEverything = true;
      break;
    }
    ++patterned;
  }
  next->patterned = patterned;
  next->index.build(kept, next->patterned);
  const bool everything = next->blockEverything;
  const std::size_t entries = kept.size();
  std::string line = everything ? std::string("Updated blocks: (Block Everything)") : updatedBlocksLine(kept);
  std::shared_ptr<const BlockState> replaced = impl_->state.store(std::move(next));

  // Logged under the update lock so that the log shows updates in the order
  // in which they took effect.
  platform::logLine(line);
  line = std::string();
  // Also when a large state arrives: from then on the allocator hands back
  // what frees leave at the top of its heaps, which is where most of that
  // state will be once it is replaced in turn.
  const bool large = replaced->sitesBlocking.size() >= kReturnMemoryAfter || entries >= kReturnMemoryAfter;
  replaced.reset();  // freed here, unless a snapshot still holds it
  if (large) platform::returnFreeMemory();
  return true;
}

bool BlockRules::isBlocked(const http::HostPort& target) const {
  // The exceptions hold on any port, so they are tested on the host alone.
  if (matchExceptions(target.host)) return false;
  auto state = impl_->state.read();
  if (state->blockEverything) return true;
  return state->index.covers(target);
}

BlockStateSnapshot BlockRules::blockState() const {
  std::shared_ptr<const BlockState> state = impl_->state.load();
  BlockStateSnapshot snapshot;
  snapshot.sitesBlocking = state->sitesBlocking.toVector();
  snapshot.blockEverything = state->blockEverything;
  auto site = state->sitesBlocking.begin();
  for (std::size_t i = 0; i < state->patterned; ++i, ++site) snapshot.blocklistMatches.push_back(sitePattern(*site));
  return snapshot;
}

}  // namespace proxy

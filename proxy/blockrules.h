// Block rules: the current block list, the fixed exception pattern, and the
// decision that the request and tunnel hooks make on a host and port.
//
// Decisions are made on the canonical host (http/host.h): every entry is
// brought to the same form when a list is accepted, so letter case, a
// trailing dot, the spelling of an address or a port's leading zeros never
// let a listed site through.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/codec/texts.h"
#include "http/host.h"

namespace proxy {

// Same entries at the same positions.
bool blocklistsEqual(const control::TextList& currentBlocklist, const control::TextList& newBlocklist);

// The always-allowed domains, joined by "|" (a pattern fragment: each "."
// matches any character), and the exception pattern built from them.
std::string_view exceptionList();
std::string exceptionPattern();

// One block-list entry read as "host[:port]" (brackets around an IPv6
// address; a bare IPv6 address is read as one) and canonicalised; nullopt
// for an entry that names no valid host, which covers nothing.
std::optional<http::Authority> canonicalEntry(std::string_view site);

// What an entry covers, as a pattern over "host:port" (the canonical host,
// in brackets when it is an IPv6 address, and the port in decimal): the
// host is the entry's host or ends with "." and it, on the entry's port when
// it names one, else on any port. An entry that names no valid host gets a
// pattern that matches nothing. Decisions do not run these patterns (an
// index answers the same); they define what an entry covers.
std::string sitePattern(std::string_view site);

// A consistent copy of the block state, for inspection.
struct BlockStateSnapshot {
  std::vector<std::string> sitesBlocking;     // the accepted list, all entries
  std::vector<std::string> blocklistMatches;  // site patterns of the entries before
                                              // the first block-everything entry
  bool blockEverything = false;
};

// The block state of one proxy: the list in force with its index, and the
// compiled exception pattern. Start-up makes one and hands it by reference
// to the engine's hooks and the control service, which must not outlive it;
// two proxies in one process each have their own. Decisions take no lock;
// updates run one at a time.
class BlockRules {
 public:
  // The empty state (nothing blocked) and the exception pattern, compiled
  // here: it is fixed at build time, so one that does not compile is a bug
  // and ends the process.
  BlockRules();
  ~BlockRules();
  BlockRules(const BlockRules&) = delete;
  BlockRules& operator=(const BlockRules&) = delete;

  // Replaces the block state with one built from `sites`, which it keeps as
  // received (one block of text: the list takes about its bytes on the
  // wire); true when the list differs from the current one (nothing is
  // touched when it is equal). The comparison and the log line use the
  // entries as received. Takes long for a long list (700 ms for a million
  // entries): not for an I/O thread.
  bool updateBlockSites(control::TextList sites);

  // True when the exception pattern matches the host.
  bool matchExceptions(std::string_view host) const;

  // The hooks' three tests on a parsed target (canonical host, port):
  // excepted host → false; block-everything → true; an entry that covers the
  // host and port → true; else false.
  bool isBlocked(const http::HostPort& target) const;

  BlockStateSnapshot blockState() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace proxy

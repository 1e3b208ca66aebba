// Block rules: the current block list, the fixed exception pattern, and the
// decision that the request and tunnel hooks make on a host.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace proxy {

// Compiles the exception pattern; start-up calls it once before anything else
// runs.
void initExceptions();

// Replaces the block state with one built from `sites`; true when the list
// differs from the current one (nothing is touched when it is equal).
bool updateBlockSites(const std::vector<std::string>& sites);

// Same entries at the same positions.
bool blocklistsEqual(const std::vector<std::string>& currentBlocklist,
                     const std::vector<std::string>& newBlocklist);

// True when the exception pattern matches the host.
bool matchExceptions(std::string_view host);

// The hooks' three tests on a host text (the authority of a plain request's
// URL) or a CONNECT target: excepted → false; block-everything → true; an
// entry that covers it → true; else false.
bool isBlocked(std::string_view hostOrTarget);

// The always-allowed domains, joined by "|" (a pattern fragment: each "."
// matches any character), and the exception pattern built from them.
std::string_view exceptionList();
std::string exceptionPattern();

// The pattern of one block-list entry: the host is the entry or ends with "."
// and the entry, optionally followed by ":443". Decisions do not run these
// patterns (an index answers the same); they define what an entry covers.
std::string sitePattern(std::string_view site);

// A consistent copy of the block state, for inspection.
struct BlockStateSnapshot {
  std::vector<std::string> sitesBlocking;     // the accepted list, all entries
  std::vector<std::string> blocklistMatches;  // site patterns of the entries before
                                              // the first block-everything entry
  bool blockEverything = false;
};
BlockStateSnapshot blockState();

}  // namespace proxy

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

}  // namespace proxy

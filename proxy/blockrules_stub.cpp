// Placeholder until the block rules land.
#include "proxy/blockrules.h"

namespace proxy {
void initExceptions() {}
bool updateBlockSites(const std::vector<std::string>&) { return false; }
bool blocklistsEqual(const std::vector<std::string>& a, const std::vector<std::string>& b) { return a == b; }
bool matchExceptions(std::string_view) { return false; }
bool isBlocked(std::string_view) { return false; }
}  // namespace proxy

// Placeholder until the controller lands.
#include "blockctl/manager.h"

namespace blockctl {
int run(int, char**) { return 0; }
}  // namespace blockctl

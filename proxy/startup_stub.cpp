// Placeholder until start-up lands.
#include "proxy/startup.h"

namespace proxy {
int run(int, char**) { return 0; }
}  // namespace proxy

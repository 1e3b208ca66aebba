// Start-up of `proxy`: process-wide values, flags, first rendering, then the
// control service and the serving loop.
#pragma once

namespace proxy {

// Runs the program; returns only on a rejected command line (status 2).
int run(int argc, char** argv);

}  // namespace proxy

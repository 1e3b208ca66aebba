// Entry point of `proxy`.
#include "platform/os.h"
#include "proxy/startup.h"

// Runs the proxy on startProgram's arguments; run's result is the exit status.
int main(int argc, char** argv) {
  platform::Arguments args = platform::startProgram(argc, argv);
  return proxy::run(args.argc(), args.argv());
}

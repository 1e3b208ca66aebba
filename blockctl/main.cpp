// Entry point of `blockctl`.
#include "blockctl/manager.h"
#include "platform/os.h"

int main(int argc, char** argv) {
  platform::Arguments args = platform::startProgram(argc, argv);
  // `args` stays in scope until run() returns, as argv comes from it.
  return blockctl::run(args.argc(), args.argv());
}

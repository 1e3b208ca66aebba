// A child program for the start-up test: prints the arguments that the
// programs' start-up hands to the flag parser, one per line, then a line on
// standard error, and ends with status 3.
#include <cstdio>

#include "platform/os.h"

int main(int argc, char** argv) {
  platform::Arguments args = platform::startProgram(argc, argv);
  for (int i = 1; i < args.argc(); ++i) {
    std::fputs(args.argv()[i], stdout);
    std::fputc('\n', stdout);
  }
  std::fputs("end\n", stderr);
  return 3;
}

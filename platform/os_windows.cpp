// Windows side of the OS facilities.
#include "platform/os.h"

#include <malloc.h>

namespace platform {

// Windows sets no per-process limit on open sockets and files to raise.
std::uint64_t raiseOpenFileLimit() { return 0; }

void returnFreeMemory() { ::_heapmin(); }

std::tm utcTime(std::time_t time) {
  std::tm fields{};
  ::gmtime_s(&fields, &time);
  return fields;
}

std::tm localTime(std::time_t time) {
  std::tm fields{};
  ::localtime_s(&fields, &time);
  return fields;
}

}  // namespace platform

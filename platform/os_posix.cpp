// POSIX side of the OS facilities (Linux and other Unix systems).
#include "platform/os.h"

#include <sys/resource.h>

#if defined(__GLIBC__)
#include <malloc.h>

#include <mutex>
#endif

namespace platform {

std::uint64_t raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

#if defined(__GLIBC__)
namespace {
// Free space at the top of a heap beyond this goes back to the OS as frees
// make it: glibc's own starting value, which it raises for good once a large
// block has been freed.
constexpr int kTrimThreshold = 128 * 1024;
}  // namespace
#endif

void returnFreeMemory() {
#if defined(__GLIBC__)
  // malloc_trim gives back the free pages inside every heap but the free top
  // of the heaps of threads other than the main one only through later frees,
  // and only when that top passes the trim threshold; after a large block has
  // been freed that threshold has grown to tens of megabytes. Fixed once at
  // its starting value, the top comes back as soon as it is freed.
  static std::once_flag thresholdFixed;
  std::call_once(thresholdFixed, [] { ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold); });
  ::malloc_trim(0);
#endif
}

std::tm utcTime(std::time_t time) {
  std::tm fields{};
  ::gmtime_r(&time, &fields);
  return fields;
}

std::tm localTime(std::time_t time) {
  std::tm fields{};
  ::localtime_r(&time, &fields);
  return fields;
}

}  // namespace platform

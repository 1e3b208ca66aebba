// The few operating-system facilities that differ between Windows and POSIX
// systems, behind one small header; each OS has its own source file
// (os_posix.cpp, os_windows.cpp) and the build picks the one that applies.
// Socket and TLS differences are in os_net.h.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace platform {

// The command line as the flag parser takes it: argc/argv over UTF-8 texts
// that this object owns.
class Arguments {
 public:
  explicit Arguments(std::vector<std::string> values);
  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;

  int argc() const { return static_cast<int>(values_.size()); }
  char** argv() { return pointers_.data(); }
  const std::vector<std::string>& values() const { return values_; }

 private:
  std::vector<std::string> values_;
  std::vector<char*> pointers_;  // into values_, then a null pointer
};

// What both programs do first: standard output and error carry exactly the
// bytes written to them (no line-end translation), and the command line is
// read in UTF-8 whatever the system's code page (on Windows argv holds the
// ANSI code page's rendering, which loses characters outside it).
Arguments startProgram(int argc, char** argv);

// Raises this process's soft limit on open files to its hard limit, where the
// OS has such a limit. Returns the limit in force afterwards, or 0 when the
// OS sets none.
std::uint64_t raiseOpenFileLimit();

// Asks the C library to hand memory it keeps after frees back to the OS,
// where it offers a way to (after a large value has been freed), and from
// the first call on to hand back what later frees leave at the top of its
// heaps.
void returnFreeMemory();

// Whether the C library's allocator keeps freed blocks in a cache per thread
// that only the thread's end empties (glibc does), so that renewing
// long-lived threads after a burst gives memory back.
bool allocatorCachesPerThread();

// A point in time as calendar fields, in UTC or in the local time zone; each
// OS names its thread-safe C library call for this differently.
std::tm utcTime(std::time_t time);
std::tm localTime(std::time_t time);

}  // namespace platform

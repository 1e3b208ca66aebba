// The few operating-system facilities that differ between Windows and POSIX
// systems, behind one small header; each OS has its own source file
// (os_posix.cpp, os_windows.cpp) and the build picks the one that applies.
// Socket and TLS differences are in os_net.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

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

// How many cores this process may run on: those its affinity allows (a
// container's CPU set, `taskset`, a job object's mask), else the machine's;
// at least 1.
unsigned usableCores();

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

// A thread whose stack size the program chooses, for pools of many threads
// that each need little stack: with the default (8 MiB on Linux) a hundred
// of them would take most of a tight address-space limit. On Windows a
// stack only reserves address space, of which a 64-bit process has plenty,
// so there the system's default stands.
class Thread {
 public:
  Thread();
  Thread(Thread&&) noexcept;
  Thread& operator=(Thread&&) noexcept;
  // A thread still running must have been joined first (checked).
  ~Thread();

  // Runs `body` on a new thread with at least `stackBytes` of stack (the OS
  // rounds it up to what it needs). Fails, starting nothing, when the OS
  // cannot start a thread (too many tasks, no memory or address space).
  static Result<Thread> start(std::size_t stackBytes, std::function<void()> body);

  bool joinable() const { return state_ != nullptr; }
  // Waits for the thread's end.
  void join();

  struct State;  // the OS's handle (os_*.cpp)

 private:
  std::unique_ptr<State> state_;
};

}  // namespace platform

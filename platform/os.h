// The few operating-system facilities that differ between Windows and POSIX
// systems, behind one small header; each OS has its own source file
// (os_posix.cpp, os_windows.cpp) and the build picks the one that applies.
#pragma once

#include <cstdint>
#include <ctime>

namespace platform {

// Raises this process's soft limit on open files to its hard limit, where the
// OS has such a limit. Returns the limit in force afterwards, or 0 when the
// OS sets none.
std::uint64_t raiseOpenFileLimit();

// Asks the C library to hand memory it keeps after frees back to the OS,
// where it offers a way to (after a large value has been freed), and from
// the first call on to hand back what later frees leave at the top of its
// heaps.
void returnFreeMemory();

// A point in time as calendar fields, in UTC or in the local time zone; each
// OS names its thread-safe C library call for this differently.
std::tm utcTime(std::time_t time);
std::tm localTime(std::time_t time);

}  // namespace platform

// How many threads a process runs now, for tests that check that a path
// starts none. The OS's own count: threads that a library starts behind our
// back count too. -1 when it cannot be read.
#pragma once

#include <cstdint>

namespace testsupport {

int threadsOfThisProcess();
// Another process, by the id that Process::pid() gives.
int threadsOfProcess(std::int64_t pid);

}  // namespace testsupport

// How many threads a process runs now, for tests that check that a path
// starts none, and how many descriptors (handles on Windows) it holds. The
// OS's own counts: what a library opens behind our back counts too. -1 when
// it cannot be read.
#pragma once

#include <cstdint>

namespace testsupport {

int threadsOfThisProcess();
// Another process, by the id that Process::pid() gives.
int threadsOfProcess(std::int64_t pid);
int openDescriptorsOfProcess(std::int64_t pid);

}  // namespace testsupport

// What the child-process runner asks of the OS; process.cpp holds the rest.
// Implemented in os_posix.cpp and os_windows.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testsupport::childos {

// Starts the child with its standard input empty and its output and error
// going to two pipes; throws std::runtime_error when it cannot.
Process::Child* start(const std::string& path, const std::vector<std::string>& args,
                      const std::map<std::string, std::optional<std::string>>& env);
// Reads the child's output (stream 1) or error (stream 2) into `sink` until
// the pipe ends (every inheritor has exited); run on a thread of its own.
void readAll(Process::Child& child, int stream, std::mutex& mutex, std::string& sink);
// The exit status if the child has ended (never blocks).
std::optional<int> exited(Process::Child& child);
void kill(Process::Child& child, int signal);
std::int64_t id(const Process::Child& child);

}  // namespace testsupport::childos

// Console output: the timestamped logger (standard error) and printed lines
// (standard output). Each line is written whole, also when many threads write
// at once.
#pragma once

#include <iosfwd>
#include <string_view>

namespace platform {

// Writes "YYYY/MM/DD HH:MM:SS " (local time), the text and a line feed to the
// log sink (standard error unless redirected).
void logLine(std::string_view text);

// Writes the text and a line feed to the print sink (standard output unless
// redirected), without a prefix, and flushes.
void printLine(std::string_view text);

// The local-time prefix that logLine puts in front of a line.
std::string logPrefix();

// Ends the process with `status` at once, from any thread, after flushing
// the console. Other threads may still be running, so no static destructors
// run under them.
[[noreturn]] void exitProcess(int status);

// Redirects the two sinks; a null stream restores the default. Meant for
// tests; not to be called while other threads write.
void setLogStream(std::ostream* out);
void setPrintStream(std::ostream* out);

}  // namespace platform

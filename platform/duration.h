// Time spans as text: parsing "10s", "250ms", "1m30s" or "-1.5h", and the
// short form that log lines and error texts show.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// Grammar: an optional sign, then "0" alone or one or more decimal numbers,
// each with an optional fraction and a unit out of ns, us, µs (U+00B5 or
// U+03BC), ms, s, m, h. A value outside the range of nanoseconds is an error.
// An error's message names the input, e.g. `time: invalid duration "abc"`.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

// The short form of a delay or a time limit in log lines and error texts:
// under a second in milliseconds ("5ms", "640ms"), else in seconds with the
// fraction's trailing zeros dropped ("1s", "1.5s", "1.005s"). parseDuration
// reads every such text back.
std::string formatDuration(std::chrono::milliseconds d);

}  // namespace platform

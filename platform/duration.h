// Parsing of time spans such as "10s", "250ms", "1m30s" or "-1.5h".
#pragma once

#include <chrono>
#include <string_view>

#include "platform/error.h"

namespace platform {

// Grammar: an optional sign, then "0" alone or one or more decimal numbers,
// each with an optional fraction and a unit out of ns, us, µs (U+00B5 or
// U+03BC), ms, s, m, h. A value outside the range of nanoseconds is an error.
// On error `out` is left unchanged and the message names the input, e.g.
// `time: invalid duration "abc"`.
Error parseDuration(std::string_view text, std::chrono::nanoseconds& out);

}  // namespace platform

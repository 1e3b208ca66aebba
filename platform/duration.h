// Time spans: parsing "10s", "250ms", "1m30s" or "-1.5h", the short form
// that log lines and error texts show, and the growing pause between the
// tries of something that keeps failing.
#pragma once

#include <algorithm>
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

// Whether a span of a minute or more shows its minutes ("15m0s") or stays in
// seconds ("900s"): each text keeps the form its readers have always seen.
enum class Minutes { inSeconds, shown };

// The short form of a delay or a time limit in log lines and error texts:
// under a second in milliseconds ("5ms", "640ms"), else in seconds with the
// fraction's trailing zeros dropped ("1s", "1.5s", "1.005s", "90s"), after
// the whole minutes when they are shown ("1m30s", "15m0s"). parseDuration
// reads every such text back.
std::string formatDuration(std::chrono::milliseconds d, Minutes minutes = Minutes::inSeconds);

// The pauses between the tries of something that fails for as long as its
// cause lasts (a port taken, descriptors run out): the first is short, so
// that the work goes on soon after the cause has gone, and each next one
// doubles up to the longest, so that a lasting cause neither spins nor
// fills the log.
class GrowingPause {
 public:
  constexpr GrowingPause(std::chrono::milliseconds first, std::chrono::milliseconds longest) noexcept
      : first_(first), longest_(longest), next_(std::min(first, longest)) {}

  // The pause to wait now; the next call gives twice as long, up to the longest.
  constexpr std::chrono::milliseconds next() noexcept {
    auto now = next_;
    next_ = std::min(next_ * 2, longest_);
    return now;
  }
  // After a success, the next failure waits the first pause again.
  constexpr void reset() noexcept { next_ = std::min(first_, longest_); }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds longest_;
  std::chrono::milliseconds next_;
};

}  // namespace platform

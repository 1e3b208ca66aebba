// Durations as text: parsing and the short form.
#include "platform/duration.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "platform/console.h"
#include "platform/text.h"

namespace platform {
namespace {

constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |INT64_MIN|

// Takes the leading digits off `s` and returns their value; nothing on
// overflow past kLimit.
std::optional<std::uint64_t> leadingInt(std::string_view& s) {
  std::size_t i = 0;
  std::uint64_t x = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (x > kLimit / 10) return std::nullopt;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kLimit) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// The digits of a fraction, taken off `s`: their value and the power of ten
// that divides it. Digits beyond what fits are consumed but ignored: they
// cannot change the result by a whole nanosecond.
struct Fraction {
  std::uint64_t value = 0;
  double scale = 1;
};
Fraction leadingFraction(std::string_view& s) {
  std::size_t i = 0;
  std::uint64_t x = 0;
  double sc = 1;
  bool overflow = false;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (overflow) continue;
    if (x > (kLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kLimit) {
      overflow = true;
      continue;
    }
    x = y;
    sc *= 10;
  }
  s.remove_prefix(i);
  return Fraction{x, sc};
}

// Nanoseconds per `unit`; nothing for a unit we do not know.
std::optional<std::uint64_t> unitValue(std::string_view unit) {
  struct Unit {
    std::string_view name;
    std::uint64_t ns;
  };
  static constexpr Unit units[] = {
      {"ns", 1},
      {"us", 1000},
      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1000},  // U+03BC Greek small letter mu
      {"ms", 1000000},
      {"s", 1000000000},
      {"m", 60ull * 1000000000},
      {"h", 3600ull * 1000000000},
  };
  for (const Unit& u : units) {
    if (u.name == unit) return u.ns;
  }
  return std::nullopt;
}

}  // namespace

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  auto invalid = [&] { return Error("time: invalid duration " + quote(text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    std::size_t before = s.size();
    auto leading = leadingInt(s);
    if (!leading) return invalid();
    std::uint64_t whole = *leading;
    bool hasWhole = s.size() != before;

    Fraction fraction;
    bool hasFraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t beforeFraction = s.size();
      fraction = leadingFraction(s);
      hasFraction = s.size() != beforeFraction;
    }
    if (!hasWhole && !hasFraction) return invalid();  // "." or ".s"

    std::size_t unitLength = 0;
    while (unitLength < s.size() && s[unitLength] != '.' && !isDigit(s[unitLength])) ++unitLength;
    if (unitLength == 0) return Error("time: missing unit in duration " + quote(text));
    std::string_view unitText = s.substr(0, unitLength);
    s.remove_prefix(unitLength);
    auto unitNs = unitValue(unitText);
    if (!unitNs) return Error("time: unknown unit " + quote(unitText) + " in duration " + quote(text));
    std::uint64_t unit = *unitNs;

    if (whole > kLimit / unit) return invalid();
    std::uint64_t value = whole * unit;
    if (fraction.value > 0) {
      value += static_cast<std::uint64_t>(static_cast<double>(fraction.value) *
                                          (static_cast<double>(unit) / fraction.scale));
      if (value > kLimit) return invalid();
    }
    if (value > kLimit - total) return invalid();  // also guards the sum's wrap-around
    total += value;
  }

  if (negative) {
    // -2^63 is representable; negate in unsigned arithmetic to reach it.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(~total + 1));
  }
  if (total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

std::string formatDuration(std::chrono::milliseconds d, Minutes minutes) {
  auto ms = d.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string s;
  if (minutes == Minutes::shown && ms >= 60'000) {
    s = std::to_string(ms / 60'000) + "m";
    ms %= 60'000;
  }
  s += std::to_string(ms / 1000);
  if (auto frac = ms % 1000; frac != 0) {
    std::string f = std::to_string(frac);
    f.insert(0, 3 - f.size(), '0');
    while (f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s + "s";
}

}  // namespace platform

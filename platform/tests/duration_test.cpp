// Tests of the duration parser (every unit, signs, fractions, overflow and
// the error texts), the short form, and the growing pause between retries.
#include "platform/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using std::chrono::nanoseconds;

struct Good {
  const char* text;
  // The expected value is an exact count in a signed 64-bit integer, so rows can state both ends
  // of the range without rounding.
  std::int64_t ns;
};

TEST(Duration, Accepts) {
  // The units are built from one another so that an expected value mirrors its text: "1h2m3.5s" is
  // h + 2 * m + 3 * s + s / 2, or 3,723,500,000,000 ns.
  constexpr std::int64_t s = 1'000'000'000, m = 60 * s, h = 60 * m;
  // The last rows sit exactly on the limits. 2562047h47m16.854775807s adds up to
  // 9223372036.854775807 seconds, the largest count that fits. The lowest count has a magnitude
  // one greater than the largest, so a parser that summed into a positive signed 64-bit value and
  // negated it afterwards would fail that row.
  const Good cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"10s", 10 * s},
      {"250ms", 250'000'000},
      {"1m30s", 90 * s},
      {"1h2m3.5s", h + 2 * m + 3 * s + s / 2},
      {"5ns", 5},
      {"7us", 7'000},
      {"7\xC2\xB5s", 7'000},  // micro sign
      {"7\xCE\xBCs", 7'000},  // Greek mu
      {"2h", 2 * h},
      {"-1.5h", -(h + h / 2)},
      {"+10s", 10 * s},
      {".5s", s / 2},
      {"1.s", s},
      {"1.0001s", s + 100'000},
      {"3m3m", 6 * m},
      {"100ms5ns", 100'000'005},
      {"0.000000001s", 1},
      {"0.0000000009s", 0},  // below one nanosecond truncates
      {"1.00000000000000000000000000001s", s},  // long fractions are fine
      {"9223372036854775807ns", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<std::int64_t>::min()},
      {"2562047h47m16.854775807s", std::numeric_limits<std::int64_t>::max()},
  };
  for (const Good& c : cases) {
    auto out = platform::parseDuration(c.text);
    // This has to be an ASSERT because the next line dereferences the result; a failure ends the
    // test and leaves the later rows unchecked.
    ASSERT_TRUE(out) << c.text << ": " << out.error().message();
    EXPECT_EQ(out->count(), c.ns) << c.text;
  }
}

struct Bad {
  const char* text;
  // The whole message is compared, including the input echoed in quotes.
  const char* message;
};

TEST(Duration, Rejects) {
  // A unit runs on to the next digit or dot, which is why "1s-1s" reports the unit "s-": a sign
  // counts only at the very front. A bare "0" needs no unit, yet "00" and "0.0" do. 2562048h is
  // 9223372800 seconds, just past the limit of about 9223372036.85.
  const Bad cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"abc", "time: invalid duration \"abc\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1s ", "time: unknown unit \"s \" in duration \"1s \""},
      {" 1s", "time: invalid duration \" 1s\""},
      {"--1s", "time: invalid duration \"--1s\""},
      {"1s-1s", "time: unknown unit \"s-\" in duration \"1s-1s\""},
      {"10", "time: missing unit in duration \"10\""},
      {"0.0", "time: missing unit in duration \"0.0\""},
      {"00", "time: missing unit in duration \"00\""},
      {"1h30", "time: missing unit in duration \"1h30\""},
      {"10x", "time: unknown unit \"x\" in duration \"10x\""},
      {"10S", "time: unknown unit \"S\" in duration \"10S\""},
      {"1sec", "time: unknown unit \"sec\" in duration \"1sec\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      {"9223372036854775807ns1ns", "time: invalid duration \"9223372036854775807ns1ns\""},
      // Two halves of the negative limit add up to 2^64, which must not wrap.
      {"-9223372036854775808ns9223372036854775808ns",
       "time: invalid duration \"-9223372036854775808ns9223372036854775808ns\""},
  };
  for (const Bad& c : cases) {
    auto out = platform::parseDuration(c.text);
    // The streamed count is evaluated only when the assertion fails, which is exactly when a value
    // exists to print.
    ASSERT_FALSE(out) << c.text << " read as " << out->count() << "ns";
    EXPECT_EQ(out.error().message(), c.message) << c.text;
  }
}

// Delays in log lines and limits in error texts share this form, and some
// of those texts are compared byte for byte.
TEST(FormatDuration, ShortFormReadsBackAsTheSameSpan) {
  // Below 1000 ms the form stays in milliseconds; from there on it is seconds with trailing zeros
  // dropped, so 1050 gives "1.05s" while 1005 keeps all three decimals. Minutes are not used: 90
  // seconds stays "90s".
  const std::pair<std::chrono::milliseconds, std::string_view> cases[] = {
      {std::chrono::milliseconds(0), "0ms"},     {std::chrono::milliseconds(5), "5ms"},
      {std::chrono::milliseconds(999), "999ms"}, {std::chrono::milliseconds(1000), "1s"},
      {std::chrono::milliseconds(1005), "1.005s"}, {std::chrono::milliseconds(1050), "1.05s"},
      {std::chrono::milliseconds(1500), "1.5s"}, {std::chrono::seconds(30), "30s"},
      {std::chrono::seconds(90), "90s"},
  };
  for (const auto& [d, want] : cases) {
    EXPECT_EQ(platform::formatDuration(d), want);
    auto back = platform::parseDuration(want);
    ASSERT_TRUE(back) << want;
    // The chrono comparison converts both sides to their common finer unit, so no rounding can
    // hide a difference.
    EXPECT_EQ(*back, d) << want;
  }
}

// Texts that show minutes: the upstream's silence reads "15m0s", as it
// always has, while the same span elsewhere reads "900s".
TEST(FormatDuration, MinutesShownWhereTheTextHasThem) {
  using std::chrono::milliseconds;
  // Spans under a minute look the same as in the short form. From 60'000 ms on, the seconds part
  // is kept even when zero, and hours are not split off: 90 minutes is "90m0s".
  const std::pair<milliseconds, std::string_view> cases[] = {
      {milliseconds(250), "250ms"},      {milliseconds(59'999), "59.999s"},   {milliseconds(60'000), "1m0s"},
      {milliseconds(90'500), "1m30.5s"}, {std::chrono::minutes(15), "15m0s"}, {std::chrono::minutes(90), "90m0s"},
  };
  for (const auto& [d, want] : cases) {
    EXPECT_EQ(platform::formatDuration(d, platform::Minutes::shown), want);
    auto back = platform::parseDuration(want);
    ASSERT_TRUE(back) << want;
    EXPECT_EQ(*back, d) << want;
  }
  EXPECT_EQ(platform::formatDuration(std::chrono::minutes(15)), "900s");
}

TEST(GrowingPause, DoublesUpToTheLongestAndStartsOverAfterASuccess) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds first, longest;
    // Each list ends with its longest pause twice, to show that the value stays there once
    // reached.
    std::vector<long> pauses;  // in milliseconds, one a failure in a row
  };
  // In the first row 640 would double to 1280 and is held to 1000; in the second, 3200 would
  // become 6400 and is held to 5000.
  const Case cases[] = {
      {milliseconds(5), milliseconds(1000), {5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}},
      {milliseconds(100), milliseconds(5000), {100, 200, 400, 800, 1600, 3200, 5000, 5000}},
      {milliseconds(300), milliseconds(300), {300, 300}},
      {milliseconds(900), milliseconds(500), {500, 500}},  // never past the longest, the first included
  };
  for (const Case& c : cases) {
    platform::GrowingPause pause(c.first, c.longest);
    // The second round uses the same object, so it passes only if reset() brings back the first
    // pause; otherwise the first row would go on with 1000 instead of 5.
    for (int round = 0; round < 2; ++round) {
      for (long want : c.pauses) EXPECT_EQ(pause.next().count(), want) << c.first.count() << " round " << round;
      pause.reset();
    }
  }
}

}  // namespace

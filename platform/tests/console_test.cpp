// Tests of the console forms: "%v" of lists and maps, "%q" quoting, "%03d".
#include "platform/console.h"

#include <gtest/gtest.h>

namespace {

TEST(Console, FormatList) {
  EXPECT_EQ(platform::formatList({}), "[]");
  EXPECT_EQ(platform::formatList({"a.com"}), "[a.com]");
  EXPECT_EQ(platform::formatList({"a", "", "b"}), "[a  b]");  // an empty entry is one more space
  EXPECT_EQ(platform::formatList({"a b", "\"c\""}), "[a b \"c\"]");  // no quoting
  EXPECT_EQ(platform::formatList({""}), "[]");
}

TEST(Console, FormatMap) {
  EXPECT_EQ(platform::formatMap({}), "map[]");
  EXPECT_EQ(platform::formatMap({{"userID", "42"}}), "map[userID:42]");
  EXPECT_EQ(platform::formatMap({{"userID", "42"}, {"accountType", ""}, {"deviceID", "d 1"}}),
            "map[accountType: deviceID:d 1 userID:42]");
}

TEST(Console, Pad3) {
  EXPECT_EQ(platform::pad3(0), "000");
  EXPECT_EQ(platform::pad3(7), "007");
  EXPECT_EQ(platform::pad3(42), "042");
  EXPECT_EQ(platform::pad3(999), "999");
  EXPECT_EQ(platform::pad3(1234), "1234");
}

TEST(Console, Quote) {
  struct {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"8080", R"("8080")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("a\0b", 3), R"("a\x00b")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE6\x97\xA5\xF0\x9F\x98\x80\""},  // printable UTF-8 kept
      {"\xC2\x85", R"("\u0085")"},  // C1 control
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xE2\x80\xAE", R"("\u202e")"},  // right-to-left override
      {"\xE2\x80\x8B", R"("\u200b")"},  // zero-width space
      {"\xC2\xA0", R"("\u00a0")"},      // no-break space: only U+0020 prints as a space
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xEF\xBF\xBE", R"("\ufffe")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},  // private use
      {"\xFF", R"("\xff")"},                     // invalid bytes, one escape each
      {"\xC3", R"("\xc3")"},                     // truncated sequence
      {"\xC0\x80", R"("\xc0\x80")"},             // overlong
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},     // surrogate
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(platform::quote(c.in), c.out) << c.out;
}

}  // namespace

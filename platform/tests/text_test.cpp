#include "platform/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Lower, FoldsAsciiLettersOnly) {
  // The bytes either side of 'A'..'Z' and bytes above 0x7F stay as they are,
  // whatever the locale.
  EXPECT_EQ(platform::lower("@AZ[`az{"), "@az[`az{");
  EXPECT_EQ(platform::lower("\xC3\x89X\xC4"), "\xC3\x89x\xC4");
  EXPECT_EQ(platform::lower('Q'), 'q');
}

TEST(SplitHostPort, SplitsAtThePortColon) {
  struct Case {
    std::string_view text, host, port;
    bool hasPort;
  };
  const Case cases[] = {
      {"example.com:80", "example.com", "80", true},
      {"example.com", "example.com", "", false},
      {"example.com:", "example.com", "", true},
      {":9090", "", "9090", true},
      {"[::1]:8080", "::1", "8080", true},
      {"[::1]", "::1", "", false},
      {"[::1]:", "::1", "", true},
      {"a:b:c", "a:b", "c", true},  // the last colon
      {"[::1", "[:", "1", true},     // no closing bracket: no IPv6 literal
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = platform::splitHostPort(c.text);
    EXPECT_EQ(got.host, c.host);
    EXPECT_EQ(got.port, c.port);
    EXPECT_EQ(got.hasPort, c.hasPort);
  }
}

TEST(CharacterClasses, AsciiOnlyWhateverTheLocale) {
  for (int i = 0; i < 256; ++i) {
    char c = static_cast<char>(i);
    EXPECT_EQ(platform::isDigit(c), i >= '0' && i <= '9') << i;
    EXPECT_EQ(platform::isLetter(c), (i >= 'a' && i <= 'z') || (i >= 'A' && i <= 'Z')) << i;
  }
}

TEST(DecodeUtf8, LengthAndCodePointOfValidSequencesOnly) {
  struct Case {
    std::string_view text;
    std::size_t at, length;
    char32_t codePoint;
  };
  const Case cases[] = {
      {"a", 0, 1, U'a'},
      {std::string_view("\0", 1), 0, 1, 0},
      {"\x7F", 0, 1, 0x7F},
      {"\xC2\x80", 0, 2, 0x80},                  // the first two-byte code point
      {"\xDF\xBF", 0, 2, 0x7FF},
      {"x\xE0\xA0\x80", 1, 3, 0x800},            // the first three-byte one, not at the start
      {"\xE2\x80\xA8", 0, 3, 0x2028},
      {"\xED\x9F\xBF", 0, 3, 0xD7FF},            // just below the surrogates
      {"\xEF\xBF\xBF", 0, 3, 0xFFFF},
      {"\xF0\x90\x80\x80", 0, 4, 0x10000},
      {"\xF0\x9F\x98\x80", 0, 4, 0x1F600},
      {"\xF4\x8F\xBF\xBF", 0, 4, 0x10FFFF},
      {"\x80", 0, 0, 0},                          // a stray continuation byte
      {"\xC0\x80", 0, 0, 0},                      // overlong forms
      {"\xC1\xBF", 0, 0, 0},
      {"\xE0\x9F\xBF", 0, 0, 0},
      {"\xF0\x8F\xBF\xBF", 0, 0, 0},
      {"\xED\xA0\x80", 0, 0, 0},                  // a surrogate
      {"\xF4\x90\x80\x80", 0, 0, 0},              // past U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0, 0},
      {"\xFF", 0, 0, 0},
      {"\xE2\x80", 0, 0, 0},                      // cut short by the end
      {"\xE2\x80\xA8", 1, 0, 0},                  // read from inside a sequence
      {"\xC3" "a", 0, 0, 0},                       // a continuation that is not one
  };
  for (const Case& c : cases) {
    auto got = platform::decodeUtf8(c.text, c.at);
    EXPECT_EQ(got.length, c.length) << ::testing::PrintToString(std::string(c.text)) << " at " << c.at;
    if (c.length != 0) {
      EXPECT_EQ(got.codePoint, c.codePoint) << ::testing::PrintToString(std::string(c.text));
    }
  }
}

}  // namespace

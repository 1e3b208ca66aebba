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

}  // namespace

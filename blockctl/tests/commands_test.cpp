// Unit tests of the controller's list parser and error reporter.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "blockctl/commands.h"
#include "platform/log.h"

namespace blockctl {
namespace {

using Sites = std::vector<std::string>;

TEST(ParseString, CutsAtEveryCommaAndKeepsPiecesUntrimmed) {
  struct Case {
    std::string in;
    Sites want;
  } cases[] = {
      {"", {}},
      {"abc", {"abc"}},
      {"a.com,b.com", {"a.com", "b.com"}},
      {"a,,b", {"a", "", "b"}},
      {"a.com,", {"a.com", ""}},
      {",a.com", {"", "a.com"}},
      {",", {"", ""}},
      {"a, b ", {"a", " b "}},
      {"*", {"*"}},
      {"--", {"--"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseString(c.in), c.want) << '"' << c.in << '"';
}

class HandleErr : public ::testing::Test {
 protected:
  HandleErr() { platform::setLogStream(&log_); }
  ~HandleErr() override { platform::setLogStream(nullptr); }
  std::ostringstream log_;
};

TEST_F(HandleErr, LogsTagAndMessageOnlyWhenSet) {
  handleErr("Request", platform::Error());
  EXPECT_EQ(log_.str(), "");

  handleErr("ParsingDuration", platform::Error("time: invalid duration \"x\""));
  EXPECT_TRUE(std::regex_match(log_.str(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"
                                                      R"(ParsingDuration Error: time: invalid duration "x"\n)")))
      << log_.str();
}

}  // namespace
}  // namespace blockctl

// Tests of the start-up command line of `proxy`: the five flags, the user
// properties they set, and the rejections, without opening any socket.
#include "proxy/startup.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/flags.h"
#include "tests/support/no_new_threads.h"

namespace {

const char* const kUsage =
    "Usage of proxy:\n"
    "  -account-type string\n"
    "    \tVarnel account type\n"
    "  -device-id string\n"
    "    \tDevice ID\n"
    "  -mixpanel-token string\n"
    "    \tMixpanel token\n"
    "  -port string\n"
    "    \tPort to run proxy on (default \"8080\")\n"
    "  -user-id string\n"
    "    \tUser ID\n";

struct Case {
  const char* name;
  std::vector<std::string> args = {};
  std::string message = {};  // the rejection message; empty when accepted
  std::string port = "8080";
  std::map<std::string, std::string> properties = {
      {"mixpanelToken", ""}, {"userID", ""}, {"deviceID", ""}, {"accountType", ""}};
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StartupFlags : public ::testing::TestWithParam<Case> {};

TEST_P(StartupFlags, Parse) {
  const Case& c = GetParam();
  proxy::StartupSettings settings;
  platform::FlagSet flags("proxy");
  proxy::defineStartupFlags(flags, settings);
  std::ostringstream err;
  platform::ParseResult r = flags.parse(c.args, err);
  if (!c.message.empty()) {
    EXPECT_EQ(r.status, platform::ParseResult::Status::rejected);
    EXPECT_EQ(err.str(), c.message + "\n" + kUsage);
    return;
  }
  ASSERT_TRUE(r.ok()) << err.str();
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(settings.port, c.port);
  EXPECT_EQ(proxy::startupUserProperties(settings), c.properties);
}

std::map<std::string, std::string> props(std::string token, std::string user, std::string device,
                                         std::string account) {
  return {{"mixpanelToken", token}, {"userID", user}, {"deviceID", device}, {"accountType", account}};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFlags,
    ::testing::Values(
        Case{.name = "none"},
        Case{.name = "port_next", .args = {"-port", "9000"}, .port = "9000"},
        Case{.name = "port_equals", .args = {"-port=9000"}, .port = "9000"},
        Case{.name = "port_two_dashes", .args = {"--port", "9000"}, .port = "9000"},
        Case{.name = "port_not_validated", .args = {"-port", "http"}, .port = "http"},
        Case{.name = "all", .args = {"-mixpanel-token", "tok", "--user-id=u", "-device-id", "d",
                                     "-account-type", "pro", "-port", "1"},
             .port = "1", .properties = props("tok", "u", "d", "pro")},
        Case{.name = "user_twice", .args = {"-user-id", "first", "-user-id", "second"},
             .properties = props("", "second", "", "")},
        Case{.name = "account_type_empty", .args = {"-account-type", ""}},
        Case{.name = "words_after_flags_ignored", .args = {"-user-id", "u", "word", "-port", "1"},
             .properties = props("", "u", "", "")},
        Case{.name = "undefined", .args = {"-v"}, .message = "flag provided but not defined: -v"},
        Case{.name = "port_without_value", .args = {"-user-id", "u", "-port"},
             .message = "flag needs an argument: -port"},
        Case{.name = "bad_syntax", .args = {"---port=1"}, .message = "bad flag syntax: ---port=1"}),
    [](const auto& info) { return std::string(info.param.name); });

// run() itself rejects a bad command line with status 2 before it starts any
// service; each case runs in a fresh process of its own.
TEST(StartupRun, RejectsBeforeServing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct {
    std::vector<std::string> args;
    std::string stderrPattern;
  } cases[] = {
      {{"proxy", "-verbose"}, "flag provided but not defined: -verbose\nUsage of proxy:\n"},
      {{"proxy", "-port"}, "flag needs an argument: -port\nUsage of proxy:\n"},
      {{"proxy", "-h"}, "^Usage of proxy:\n  -account-type string\n"},
  };
  for (auto& c : cases) {
    std::vector<char*> argv;
    for (auto& a : c.args) argv.push_back(a.data());
    EXPECT_EXIT(std::exit(proxy::run(static_cast<int>(argv.size()), argv.data())),
                ::testing::ExitedWithCode(2), c.stderrPattern)
        << c.args[1];
  }
}

// Every thread the proxy runs is started at start-up: when they cannot be,
// the start fails there, with a line that says why and status 1, before
// either port is open.
TEST(StartupRun, ThreadsThatCannotBeStartedEndTheStartWithStatusOne) {
#if !VP_CAN_STOP_NEW_THREADS
  GTEST_SKIP() << "only glibc lets a test make the start of new threads fail";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto startShortOfThreads = [] {
    testsupport::NoNewThreads noThreads;
    std::string name = "proxy", flag = "-port", port = "0";
    char* argv[] = {name.data(), flag.data(), port.data()};
    std::exit(proxy::run(3, argv));
  };
  EXPECT_EXIT(startShortOfThreads(), ::testing::ExitedWithCode(1), "proxy: cannot start the I/O threads: ");
#endif
}

}  // namespace

// Tests of the command-line flag parser: the accepted forms, the three
// rejection messages, -h/-help and the usage listing.
#include "platform/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

// The flags of the controller: text and boolean flags, text defaults that
// look like flags ("--") and durations.
struct ClientFlags {
  // The flag set writes parsed values through the addresses given in the constructor. A copied
  // ClientFlags would have a set that still refers to the fields of the original, so each test
  // builds its own and uses it in place.
  std::string blacklist, oauth, interval, token, userId;
  bool reset = false, prod = false;
  platform::FlagSet set{"blockctl"};

  // The names, help texts and defaults here reappear byte for byte in kClientUsage, so a change to
  // one needs the same change in the other.
  ClientFlags() {
    set.stringVar(&blacklist, "blacklist", "--", "comma seperated list of sites to block");
    set.boolVar(&reset, "reset", false, "boolean flag to reset proxy server");
    set.stringVar(&oauth, "oauth", "", "OAuth token to use for requests");
    set.boolVar(&prod, "prod", false, "boolean flag for production environment");
    // The interval is registered as plain text, so the parser does not check that it is a
    // duration; "-interval=" is accepted and leaves it empty.
    set.stringVar(&interval, "interval", "10s", "poll interval value followed by s, m, ms");
    set.stringVar(&token, "mixpanel-token", "", "Mixpanel token");
    set.stringVar(&userId, "user-id", "", "User ID");
  }
};

// Flags are listed by name, not in the order they were defined: -interval comes before -oauth
// although it was added later. An empty text default and a false boolean default show no "(default
// ...)" part, and boolean flags carry no type word.
const char* const kClientUsage =
    "Usage of blockctl:\n"
    "  -blacklist string\n"
    "    \tcomma seperated list of sites to block (default \"--\")\n"
    "  -interval string\n"
    "    \tpoll interval value followed by s, m, ms (default \"10s\")\n"
    "  -mixpanel-token string\n"
    "    \tMixpanel token\n"
    "  -oauth string\n"
    "    \tOAuth token to use for requests\n"
    "  -prod\n"
    "    \tboolean flag for production environment\n"
    "  -reset\n"
    "    \tboolean flag to reset proxy server\n"
    "  -user-id string\n"
    "    \tUser ID\n";

// The member defaults describe the outcome of an empty command line, so a row states only what
// differs from it. The rows use designated initializers, which must follow declaration order, so
// moving a member can stop the table from compiling.
struct Case {
  const char* name;
  std::vector<std::string> args;
  // Expected outcome.
  platform::ParseResult::Status status = platform::ParseResult::Status::ok;
  // Compared for every status: it stays empty for ok and help, and holds the text without its
  // trailing newline for a rejection.
  std::string message = {};
  std::string blacklist = "--";
  std::string oauth = "";
  std::string interval = "10s";
  std::string userId = "";
  bool reset = false;
  bool prod = false;
  // What args() must return: the arguments left over after parsing stops, in their order.
  std::vector<std::string> rest = {};
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

using S = platform::ParseResult::Status;

class FlagsTable : public ::testing::TestWithParam<Case> {};

TEST_P(FlagsTable, Parses) {
  const Case& c = GetParam();
  // A fresh set for each case keeps values parsed by one row from reaching another.
  ClientFlags f;
  std::ostringstream err;
  platform::ParseResult r = f.set.parse(c.args, err);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.message, c.message);
  // Field values are compared only after a successful parse. For help and rejections the row
  // checks just the status, the message and the printed text, so nothing is promised here about
  // flags read before the stop.
  switch (c.status) {
    case S::ok:
      EXPECT_EQ(err.str(), "");
      EXPECT_EQ(f.blacklist, c.blacklist);
      EXPECT_EQ(f.oauth, c.oauth);
      EXPECT_EQ(f.interval, c.interval);
      EXPECT_EQ(f.userId, c.userId);
      EXPECT_EQ(f.reset, c.reset);
      EXPECT_EQ(f.prod, c.prod);
      EXPECT_EQ(f.set.args(), c.rest);
      break;
    case S::help:
      EXPECT_EQ(err.str(), kClientUsage);
      break;
    case S::rejected:
      // The order matters: the message comes first on its own line, then the full usage listing.
      EXPECT_EQ(err.str(), c.message + "\n" + kClientUsage);
      break;
  }
}

// The rows for false words first set the flag to true, as in "-reset=1" then "-reset=f"; since
// false is also the default, a word that was ignored would otherwise pass unnoticed. Messages
// about a known or undefined flag name it with one dash however it was typed, so "--verbose=3"
// yields "-verbose", while a syntax error repeats the argument as given. Each case name becomes
// part of a test name, so it must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlagsTable,
    ::testing::Values(
        Case{.name = "none", .args = {}},
        Case{.name = "next_argument", .args = {"-user-id", "42"}, .userId = "42"},
        Case{.name = "equals", .args = {"-user-id=42"}, .userId = "42"},
        Case{.name = "two_dashes", .args = {"--user-id", "42"}, .userId = "42"},
        Case{.name = "two_dashes_equals", .args = {"--user-id=42"}, .userId = "42"},
        Case{.name = "equals_in_value", .args = {"-user-id=a=b"}, .userId = "a=b"},
        Case{.name = "empty_after_equals", .args = {"-interval="}, .interval = ""},
        Case{.name = "empty_next_argument", .args = {"-blacklist", ""}, .blacklist = ""},
        Case{.name = "last_one_wins", .args = {"-user-id", "1", "-user-id", "2"}, .userId = "2"},
        // A text flag takes the next argument even when it starts with a dash.
        Case{.name = "value_is_double_dash", .args = {"-blacklist", "--"}, .blacklist = "--"},
        Case{.name = "value_looks_like_flag", .args = {"-oauth", "-reset"}, .oauth = "-reset"},
        Case{.name = "bool_alone", .args = {"-reset", "--prod"}, .reset = true, .prod = true},
        Case{.name = "bool_does_not_take_next", .args = {"-reset", "false"}, .reset = true,
             .rest = {"false"}},
        Case{.name = "bool_words_true", .args = {"-reset=T", "-prod=True"}, .reset = true, .prod = true},
        Case{.name = "bool_words_one", .args = {"-reset=1", "-prod=TRUE"}, .reset = true, .prod = true},
        Case{.name = "bool_words_false", .args = {"-reset=1", "-reset=f", "-prod=t", "-prod=FALSE"}},
        Case{.name = "bool_words_zero", .args = {"-reset=t", "-reset=0", "-prod=true", "-prod=False"}},
        Case{.name = "bool_word_F", .args = {"-prod", "-prod=F"}},
        Case{.name = "bool_word_false", .args = {"-prod", "--prod=false"}},
        Case{.name = "stops_at_non_flag", .args = {"-user-id", "1", "word", "-reset"}, .userId = "1",
             .rest = {"word", "-reset"}},
        Case{.name = "stops_at_lone_dash", .args = {"-", "-reset"}, .rest = {"-", "-reset"}},
        Case{.name = "double_dash_consumed", .args = {"-prod", "--", "-reset"}, .prod = true,
             .rest = {"-reset"}},
        Case{.name = "undefined_after_stop_ignored", .args = {"x", "-v"}, .rest = {"x", "-v"}},
        Case{.name = "help", .args = {"-h"}, .status = S::help},
        Case{.name = "help_long", .args = {"--help"}, .status = S::help},
        Case{.name = "help_with_value", .args = {"-help=1"}, .status = S::help},
        Case{.name = "help_after_flags", .args = {"-reset", "-h", "-v"}, .status = S::help},
        Case{.name = "undefined", .args = {"-v"}, .status = S::rejected,
             .message = "flag provided but not defined: -v"},
        Case{.name = "undefined_two_dashes_value", .args = {"--verbose=3"}, .status = S::rejected,
             .message = "flag provided but not defined: -verbose"},
        Case{.name = "undefined_after_good", .args = {"-reset", "-x"}, .status = S::rejected,
             .message = "flag provided but not defined: -x"},
        Case{.name = "missing_value", .args = {"-reset", "-interval"}, .status = S::rejected,
             .message = "flag needs an argument: -interval"},
        Case{.name = "missing_value_two_dashes", .args = {"--oauth"}, .status = S::rejected,
             .message = "flag needs an argument: -oauth"},
        Case{.name = "three_dashes", .args = {"---reset"}, .status = S::rejected,
             .message = "bad flag syntax: ---reset"},
        Case{.name = "dash_equals", .args = {"-=x"}, .status = S::rejected, .message = "bad flag syntax: -=x"},
        Case{.name = "double_dash_equals", .args = {"--=x"}, .status = S::rejected,
             .message = "bad flag syntax: --=x"},
        Case{.name = "bad_bool", .args = {"-reset=yes"}, .status = S::rejected,
             .message = "invalid boolean value \"yes\" for -reset: parse error"},
        Case{.name = "empty_bool", .args = {"--prod="}, .status = S::rejected,
             .message = "invalid boolean value \"\" for -prod: parse error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Flags, DefaultsAreSetAtDefinition) {
  ClientFlags f;
  // Nothing has been parsed yet, so this value can only have been stored by stringVar() itself.
  EXPECT_EQ(f.blacklist, "--");
  EXPECT_EQ(f.interval, "10s");
  EXPECT_FALSE(f.reset);
}

TEST(Flags, UsageQuotesDefaultsAndIndentsContinuationLines) {
  std::string a, b;
  bool on = false;
  // The name is printed whole in the heading, directory included.
  platform::FlagSet set("/usr/bin/prog");
  // The quotes and the tab in the default must come out escaped, and the line break in the help
  // text must be followed by the same indent as the first line. Defining zeta first also shows
  // that the listing is sorted.
  set.stringVar(&a, "zeta", "say \"hi\"\t", "two\nlines");
  // A true default is shown, and without quotes, unlike a text default.
  set.boolVar(&on, "alpha", true, "on by default");
  set.stringVar(&b, "port", "8080", "Port to run proxy on");
  std::ostringstream out;
  set.printUsage(out);
  EXPECT_EQ(out.str(),
            "Usage of /usr/bin/prog:\n"
            "  -alpha\n"
            "    \ton by default (default true)\n"
            "  -port string\n"
            "    \tPort to run proxy on (default \"8080\")\n"
            "  -zeta string\n"
            "    \ttwo\n"
            "    \tlines (default \"say \\\"hi\\\"\\t\")\n");
}

TEST(Flags, ParseOrExitExitsWithStatusTwo) {
  // In this style the child process runs the test program afresh instead of continuing from a bare
  // fork, which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Asking for help exits with status 2 just as the two rejections do. The first element spells
  // out its type because the bare braces after it give the loop nothing to deduce from. The loop
  // copies each vector so that data() yields the writable char* that argv needs.
  for (std::vector<std::string> args : {std::vector<std::string>{"-nope"}, {"-h"}, {"-reset=maybe"}}) {
    // The pointers refer to the buffers of program and args, which must stay alive and unchanged
    // until the call. No null pointer ends the array, so the count passed along marks its end.
    std::vector<char*> argv;
    std::string program = "blockctl";
    argv.push_back(program.data());
    for (auto& a : args) argv.push_back(a.data());
    // The flags are built inside the statement, so parsing and exiting happen in the child
    // process. The pattern is searched for in the child's standard error, so a rejection message
    // ahead of the usage does not disturb the match.
    EXPECT_EXIT(
        {
          ClientFlags f;
          f.set.parseOrExit(static_cast<int>(argv.size()), argv.data());
        },
        ::testing::ExitedWithCode(2), "Usage of blockctl:")
        << args[0];
  }
}

TEST(Flags, ParseOrExitReturnsOnGoodCommandLine) {
  ClientFlags f;
  std::string program = "blockctl", a = "--user-id=7", b = "rest";
  char* argv[] = {program.data(), a.data(), b.data()};
  // The count includes the program name, which must be skipped: read as an argument, "blockctl"
  // would stop the parse as a non-flag word, leaving userId empty and all three entries in args().
  f.set.parseOrExit(3, argv);
  EXPECT_EQ(f.userId, "7");
  EXPECT_EQ(f.set.args(), std::vector<std::string>{"rest"});
}

}  // namespace

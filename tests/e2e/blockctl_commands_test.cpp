// blockctl against a fake control service on 127.0.0.1:9090: the bytes it
// sends, the calls its flags make and in which order, its console lines and
// its exit status for true, false, failed and cut-off replies.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/control_golden.h"
#include "tests/support/fake_control_server.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ControlAnswer;
using testsupport::ControlCall;
using testsupport::FakeControlServer;
using Sites = std::vector<std::string>;
using Properties = std::map<std::string, std::string>;

std::string hex(std::string_view s) {
  std::string out;
  for (char c : s) {
    int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (c == ' ') continue;
    out.push_back(static_cast<char>(v));
  }
  std::string bytes;
  for (std::size_t i = 0; i + 1 < out.size(); i += 2) bytes.push_back(static_cast<char>(out[i] * 16 + out[i + 1]));
  return bytes;
}

// The definition of the request header, the first message of every run.
const std::string kRequestDefinition(testsupport::kRequestDefinition);

// Matches one whole logged line: date, time, then exactly `text`.
std::regex logged(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" + std::regex_replace(text, special, R"(\$&)") + "\n");
}

testsupport::RunResult blockctl(std::vector<std::string> args) {
  return testsupport::run(VP_BLOCKCTL_BIN, std::move(args), {}, 60s);
}

std::string describe(const std::vector<ControlCall>& calls) {
  std::string out;
  for (const auto& c : calls) {
    out += c.serviceMethod + " sites=" + std::to_string(c.sites.size()) + " props=" +
           std::to_string(c.properties.size()) + "\n";
  }
  return out;
}

// Each case: the command line, the calls the server must see in order, the
// whole standard output and, where given, every byte that the server receives
// on the connection. The first is the worked example of the wire format (98
// bytes); with properties as the only call, the map is defined under id 66.
TEST(BlockctlCommands, FlagsMakeTheirCallsInOrder) {
  struct Expected {
    std::string method;
    Sites sites;
    Properties properties;
  };
  struct Case {
    std::vector<std::string> args;
    std::vector<Expected> calls;
    std::string out;
    std::string bytes = {};
  } cases[] = {
      {{"-blacklist", "abc"},
       {{"VarnelProxy.BlockSites", {"abc"}, {}}},
       "Calling method: VarnelProxy.BlockSites with sites: [abc]\nSuccess\n",
       kRequestDefinition +
           hex("1B FF 82 01 16 56 61 72 6E 65 6C 50 72 6F 78 79 2E 42 6C 6F 63 6B 53 69 74 65 73 00") +
           hex("0C FF 83 02 01 02 FF 84 00 01 0C 00 00") + hex("08 FF 84 00 01 03 61 62 63")},
      {{"-user-id", "42"},
       {{"VarnelProxy.UpdateProperties", {}, {{"userID", "42"}}}},
       "Calling method: VarnelProxy.UpdateProperties with properties: map[userID:42]\nSuccess\n",
       kRequestDefinition + hex("21 FF 82 01 1C") + "VarnelProxy.UpdateProperties" + hex("00") +
           hex("0E FF 83 04 01 02 FF 84 00 01 0C 01 0C 00 00") + hex("0E FF 84 00 01 06") + "userID" + hex("02") +
           "42"},
      {{}, {}, ""},
      {{"-blacklist", "a,,b"},
       {{"VarnelProxy.BlockSites", {"a", "", "b"}, {}}},
       "Calling method: VarnelProxy.BlockSites with sites: [a  b]\nSuccess\n"},
      {{"-blacklist="}, {{"VarnelProxy.BlockSites", {}, {}}}, "Calling method: VarnelProxy.BlockSites with sites: []\nSuccess\n"},
      {{"--blacklist", "a.com, b.com,"},
       {{"VarnelProxy.BlockSites", {"a.com", " b.com", ""}, {}}},
       "Calling method: VarnelProxy.BlockSites with sites: [a.com  b.com ]\nSuccess\n"},
      {{"-blacklist", "--"}, {}, ""},
      {{"-blacklist=--", "-user-id", ""}, {}, ""},
      {{"-reset", "-blacklist", "x.com"},
       {{"VarnelProxy.ResetProxy", {}, {}}, {"VarnelProxy.BlockSites", {"x.com"}, {}}},
       "Calling method: VarnelProxy.ResetProxy with sites: []\nSuccess\n"
       "Calling method: VarnelProxy.BlockSites with sites: [x.com]\nSuccess\n"},
      // Properties come last whatever the order of the flags.
      {{"-account-type", "pro", "-mixpanel-token", "tok", "-blacklist", "y.com", "-device-id", "d1", "-reset"},
       {{"VarnelProxy.ResetProxy", {}, {}},
        {"VarnelProxy.BlockSites", {"y.com"}, {}},
        {"VarnelProxy.UpdateProperties", {}, {{"accountType", "pro"}, {"deviceID", "d1"}, {"mixpanelToken", "tok"}}}},
       "Calling method: VarnelProxy.ResetProxy with sites: []\nSuccess\n"
       "Calling method: VarnelProxy.BlockSites with sites: [y.com]\nSuccess\n"
       "Calling method: VarnelProxy.UpdateProperties with properties: map[accountType:pro deviceID:d1 "
       "mixpanelToken:tok]\nSuccess\n"},
      // An empty -oauth is one-shot mode.
      {{"-oauth=", "-user-id", "7"},
       {{"VarnelProxy.UpdateProperties", {}, {{"userID", "7"}}}},
       "Calling method: VarnelProxy.UpdateProperties with properties: map[userID:7]\nSuccess\n"},
      // Parsing stops at the first argument that is not a flag.
      {{"-blacklist", "a", "stop", "-user-id", "42"},
       {{"VarnelProxy.BlockSites", {"a"}, {}}},
       "Calling method: VarnelProxy.BlockSites with sites: [a]\nSuccess\n"},
      {{"-user-id", "1", "--", "-reset"},
       {{"VarnelProxy.UpdateProperties", {}, {{"userID", "1"}}}},
       "Calling method: VarnelProxy.UpdateProperties with properties: map[userID:1]\nSuccess\n"},
  };
  ASSERT_EQ(cases[0].bytes.size(), 98u);
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += "'" + a + "' ";
    SCOPED_TRACE(name);
    FakeControlServer server;
    ASSERT_EQ(server.listenError(), "");
    auto r = blockctl(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    auto calls = server.calls();
    ASSERT_EQ(calls.size(), c.calls.size()) << describe(calls);
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].serviceMethod, c.calls[i].method);
      EXPECT_EQ(calls[i].sites, c.calls[i].sites);
      EXPECT_EQ(calls[i].properties, c.calls[i].properties);
      EXPECT_EQ(calls[i].seq, i);
      EXPECT_EQ(calls[i].connection, 1u);
    }
    if (!c.bytes.empty()) {
      EXPECT_EQ(server.received(1), c.bytes);
    }
  }
}

TEST(BlockctlCommands, FalseReplyPrintsNoSuccessAndTheRunGoesOn) {
  FakeControlServer server([](const ControlCall&) { return ControlAnswer::reply(false); });
  ASSERT_EQ(server.listenError(), "");
  auto r = blockctl({"-reset", "-blacklist", "a", "-user-id", "42"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Calling method: VarnelProxy.ResetProxy with sites: []\n"
            "Calling method: VarnelProxy.BlockSites with sites: [a]\n"
            "Calling method: VarnelProxy.UpdateProperties with properties: map[userID:42]\n");
  EXPECT_EQ(server.calls().size(), 3u);
}

// A failed call ends the run at once with status 1: no later call is made,
// and what succeeded before it has printed its "Success".
TEST(BlockctlCommands, FailedCallLogsProxyErrorAndStopsWithStatus1) {
  struct Case {
    const char* what;
    std::function<ControlAnswer(const ControlCall&)> answer;
    std::string out;
    std::string message;
    std::vector<std::string> methods;  // the calls the server sees, in order
  } cases[] = {
      {"error text",
       [](const ControlCall&) { return ControlAnswer::failure("rpc: can't find method VarnelProxy.ResetProxy"); },
       "Calling method: VarnelProxy.ResetProxy with sites: []\n", "rpc: can't find method VarnelProxy.ResetProxy",
       {"VarnelProxy.ResetProxy"}},
      {"closed connection", [](const ControlCall&) { return ControlAnswer::closeConnection(); },
       "Calling method: VarnelProxy.ResetProxy with sites: []\n", "unexpected EOF", {"VarnelProxy.ResetProxy"}},
      {"BlockSites failing after the reset",
       [](const ControlCall& call) {
         return call.serviceMethod == "VarnelProxy.BlockSites" ? ControlAnswer::failure("boom")
                                                               : ControlAnswer::reply(true);
       },
       "Calling method: VarnelProxy.ResetProxy with sites: []\nSuccess\n"
       "Calling method: VarnelProxy.BlockSites with sites: [a]\n",
       "boom", {"VarnelProxy.ResetProxy", "VarnelProxy.BlockSites"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeControlServer server(c.answer);
    ASSERT_EQ(server.listenError(), "");
    auto r = blockctl({"-reset", "-blacklist", "a", "-user-id", "42"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_TRUE(std::regex_match(r.err, logged("proxy error:" + c.message))) << r.err;
    auto calls = server.calls();
    ASSERT_EQ(calls.size(), c.methods.size()) << describe(calls);
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].serviceMethod, c.methods[i]);
  }
}

TEST(BlockctlCommands, UsageRequestWithAReachableServerEndsWithStatus2) {
  for (const char* flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    FakeControlServer server;
    ASSERT_EQ(server.listenError(), "");
    auto r = blockctl({"-reset", flag, "-blacklist", "a"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    for (const char* usage :
         {"Usage of ", "-blacklist string", "comma seperated list of sites to block (set to -- to keep current "
          "blacklist) (default \"--\")",
          "-reset", "boolean flag to reset proxy server", "-oauth string", "OAuth token to use for requests", "-prod",
          "boolean flag for production environment", "-interval string",
          "poll interval value followed by s, m, ms (default \"10s\")", "-mixpanel-token string", "Mixpanel token",
          "-user-id string", "User ID", "-device-id string", "Device ID", "-account-type string",
          "Varnel account type"}) {
      EXPECT_NE(r.err.find(usage), std::string::npos) << usage << "\n" << r.err;
    }
    // Connected first, then read the flags: the connection was made, no call.
    EXPECT_EQ(server.connections(), 1u);
    EXPECT_TRUE(server.calls().empty());
  }
}

TEST(BlockctlCommands, RejectedCommandLineEndsWithStatus2AndNoCall) {
  FakeControlServer server;
  ASSERT_EQ(server.listenError(), "");
  auto r = blockctl({"-reset", "-verbose"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("flag provided but not defined: -verbose"), std::string::npos) << r.err;
  EXPECT_TRUE(server.calls().empty());
}

// Poll mode takes over after the reset and the list; the property flags are
// never sent, and a bad interval is reported with its tag.
TEST(BlockctlCommands, OAuthHandsOverToPollModeWithoutProperties) {
  FakeControlServer server;
  ASSERT_EQ(server.listenError(), "");
  testsupport::Process p(VP_BLOCKCTL_BIN, {"-blacklist", "a", "-oauth", "token", "-interval", "abc", "-user-id", "42"});
  ASSERT_TRUE(p.waitForErr("ParsingDuration Error: ", 30s)) << p.err();
  EXPECT_TRUE(std::regex_search(p.err(), std::regex(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ParsingDuration Error: )"
                                                    R"(.*abc.*\n)")))
      << p.err();
  // Whatever poll mode does next, it never comes back to the properties.
  if (!p.wait(3s)) p.kill();
  p.wait();
  auto calls = server.calls();
  ASSERT_GE(calls.size(), 1u);
  EXPECT_EQ(calls[0].serviceMethod, "VarnelProxy.BlockSites");
  for (const auto& c : calls) EXPECT_NE(c.serviceMethod, "VarnelProxy.UpdateProperties");
  EXPECT_EQ(p.out().find("UpdateProperties"), std::string::npos) << p.out();
}

}  // namespace

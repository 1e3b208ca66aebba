// Tests of the block rules: decisions on hosts and CONNECT targets, list
// updates and their log lines, readers racing an update, and the site index
// against the per-entry patterns it replaces.
#include "proxy/blockrules.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/log.h"

namespace {

using Sites = std::vector<std::string>;

// Captures the log for the life of a test.
class BlockRules : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy::initExceptions();
    platform::setLogStream(&log_);
  }
  void TearDown() override { platform::setLogStream(nullptr); }

  // The logged lines without their time prefix; checks the prefix form.
  std::vector<std::string> takeLog() {
    static const std::regex line(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) (.*))");
    std::vector<std::string> out;
    std::istringstream in(log_.str());
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(l, m, line)) << l;
      out.push_back(m.size() == 3 ? m[2].str() : l);
    }
    log_.str("");
    return out;
  }

  std::ostringstream log_;
};

// The state before any list has arrived. Checked in a fresh process (the
// thread-safe death-test style re-runs this program), so test order does not
// matter.
TEST(BlockRulesStart, NothingBlockedBeforeFirstList) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        proxy::initExceptions();
        std::ostringstream log;
        platform::setLogStream(&log);
        proxy::BlockStateSnapshot s = proxy::blockState();
        bool ok = !proxy::isBlocked("example.com") && !proxy::isBlocked("example.com:443") &&
                  s.sitesBlocking.empty() && !s.blockEverything && s.blocklistMatches.empty() &&
                  !proxy::updateBlockSites({}) &&  // the empty list equals the initial one
                  log.str().empty();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

struct Decision {
  Sites list;
  std::string host;  // a plain request's host text or a CONNECT target
  bool blocked;
};

TEST_F(BlockRules, Decisions) {
  const std::string S = "example.com";
  const Decision cases[] = {
      {{S}, "example.com", true},
      {{S}, "a.example.com", true},
      {{S}, "a.b.example.com", true},
      {{S}, ".example.com", true},
      {{S}, "example.com:443", true},  // URL with :443 written out, or a tunnel
      {{S}, "a.example.com:443", true},
      {{S}, "example.com:80", false},
      {{S}, "example.com:8443", false},
      {{S}, "example.com:4430", false},
      {{S}, "example.com:", false},
      {{S}, "a.example.com:80", false},
      {{S}, "example.com:443:443", false},
      {{S}, "xexample.com", false},
      {{S}, "a.xexample.com", false},
      {{S}, "example.com.evil.org", false},
      {{S}, "example.co", false},
      {{S}, "EXAMPLE.COM", false},
      {{S}, "Example.com:443", false},
      {{S}, "", false},
      // Several entries: any of them.
      {{"a.org", S, "b.net"}, "x.b.net", true},
      {{"a.org", S, "b.net"}, "c.org", false},
      // Entries are literal: "." and "*" stand for themselves.
      {{"*.example.com"}, "x.example.com", false},
      {{"*.example.com"}, "example.com", false},
      {{"*.example.com"}, "*.example.com", true},
      {{"*.example.com"}, "a.*.example.com:443", true},
      {{"example.c.m"}, "example.com", false},
      {{"**"}, "**", true},
      {{"**"}, "a", false},
      {{" *"}, "x. *", true},
      {{" *"}, "x", false},
      // An entry with a port covers that host and port only.
      {{"example.com:8080"}, "example.com:8080", true},
      {{"example.com:8080"}, "a.example.com:8080", true},
      {{"example.com:8080"}, "example.com:8080:443", true},
      {{"example.com:8080"}, "example.com", false},
      {{"example.com:8080"}, "example.com:443", false},
      {{"example.com:443"}, "example.com:443", true},
      {{"example.com:443"}, "example.com:443:443", true},
      {{"example.com:443"}, "example.com", false},
      // Block everything at the first empty or "*" entry.
      {{"a.org", "*", "b.net"}, "unrelated.org", true},
      {{"a.org", "*", "b.net"}, "b.net:8080", true},
      {{"a.org", "", "b.net"}, "unrelated.org:22", true},
      {{""}, "x", true},
      // Exceptions win over the list and over block-everything, any port.
      {{"varnel.com"}, "varnel.com", false},
      {{"*"}, "assets.varnel.com:443", false},
      {{"*"}, "varnel.co", false},
      {{"*"}, "cdn.mxpnl.com", false},
      {{"*"}, "api-js.mixpanel.com:8443", false},
      {{"*"}, "www.google-analytics.com", false},
      {{"*"}, "js.intercomcdn.com", false},
      {{"*"}, "m.stripe.network:443", false},
      {{"*"}, "www.googletagmanager.com:", false},
      {{"*"}, "varnel.com:anything", false},
      // The exception alternatives are pattern text: "." is any character.
      {{"*"}, "varnelxcom", false},
      {{"*"}, "a.stripe-com", false},
      {{"*"}, "notvarnel.com", true},
      {{"*"}, "varnel.community", true},
      {{"*"}, "varnel.com.evil.org", true},
      {{"*"}, "VARNEL.COM", true},
  };
  for (const Decision& c : cases) {
    proxy::updateBlockSites(c.list);
    EXPECT_EQ(proxy::isBlocked(c.host), c.blocked)
        << "host \"" << c.host << "\" with list " << ::testing::PrintToString(c.list);
  }
}

TEST_F(BlockRules, UpdatesAndLogLines) {
  const Sites ab = {"a.com", "b.com"};
  const Sites ba = {"b.com", "a.com"};
  const Sites withStar = {"a.com", "*", "b.com"};
  const Sites withEmpty = {"a.com", "", "b.com"};
  const Sites justB = {"b.com"};

  ASSERT_TRUE(proxy::updateBlockSites(ab));
  EXPECT_EQ(takeLog(), Sites{"Updated blocks: [a.com b.com]"});
  EXPECT_FALSE(proxy::updateBlockSites(ab));
  EXPECT_TRUE(takeLog().empty());
  EXPECT_TRUE(proxy::updateBlockSites(ba));
  EXPECT_EQ(takeLog(), Sites{"Updated blocks: [b.com a.com]"});

  EXPECT_TRUE(proxy::updateBlockSites({}));
  EXPECT_EQ(takeLog(), Sites{"Updated blocks: []"});
  EXPECT_FALSE(proxy::isBlocked("a.com"));

  EXPECT_TRUE(proxy::updateBlockSites(withStar));
  EXPECT_EQ(takeLog(), Sites{"Updated blocks: (Block Everything)"});
  proxy::BlockStateSnapshot s = proxy::blockState();
  EXPECT_EQ(s.sitesBlocking, withStar);  // entries after "*" are kept
  EXPECT_TRUE(s.blockEverything);
  EXPECT_EQ(s.blocklistMatches, Sites{proxy::sitePattern("a.com")});
  EXPECT_FALSE(proxy::updateBlockSites(withStar));
  EXPECT_TRUE(takeLog().empty());
  EXPECT_TRUE(proxy::isBlocked("neither.org"));

  // An empty entry in the same place is a different list, with the same effect.
  EXPECT_TRUE(proxy::updateBlockSites(withEmpty));
  EXPECT_EQ(takeLog(), Sites{"Updated blocks: (Block Everything)"});
  EXPECT_EQ(proxy::blockState().sitesBlocking, withEmpty);

  EXPECT_TRUE(proxy::updateBlockSites(justB));
  EXPECT_EQ(takeLog(), Sites{"Updated blocks: [b.com]"});
  s = proxy::blockState();
  EXPECT_FALSE(s.blockEverything);
  EXPECT_EQ(s.blocklistMatches, Sites{proxy::sitePattern("b.com")});
  EXPECT_TRUE(proxy::isBlocked("x.b.com"));
  EXPECT_FALSE(proxy::isBlocked("a.com"));
  EXPECT_FALSE(proxy::isBlocked("neither.org"));

  // Empty entries print as nothing between the separating spaces.
  EXPECT_TRUE(proxy::updateBlockSites({"a b", "c"}));
  EXPECT_EQ(takeLog(), Sites{"Updated blocks: [a b c]"});
}

TEST(BlocklistsEqual, ComparesPositionByPosition) {
  EXPECT_TRUE(proxy::blocklistsEqual({}, {}));
  EXPECT_TRUE(proxy::blocklistsEqual({"a", ""}, {"a", ""}));
  EXPECT_FALSE(proxy::blocklistsEqual({"a"}, {"a", "a"}));
  EXPECT_FALSE(proxy::blocklistsEqual({"a", "b"}, {"b", "a"}));
  EXPECT_FALSE(proxy::blocklistsEqual({"a"}, {"A"}));
  EXPECT_FALSE(proxy::blocklistsEqual({""}, {}));
  EXPECT_FALSE(proxy::blocklistsEqual({std::string("a\0b", 3)}, {std::string("a\0c", 3)}));
}

TEST(Patterns, Texts) {
  EXPECT_EQ(proxy::sitePattern("a.b*c:443"), R"(^(.*\.|)a\.b\*c\:443(|:443)$)");
  EXPECT_EQ(proxy::exceptionPattern(),
            "^(.*\\.|)(varnel.com|varnel.co|mixpanel.com|mxpnl.com|google-analytics.com|"
            "intercom.io|intercomcdn.com|stripe.com|stripe.network|optimizely.com|"
            "googletagmanager.com)(:.*|)$");
}

// Readers racing updates see one whole list or the other: the host y.com is
// blocked by both lists, so it must never pass, and a snapshot always pairs
// a list with its own flag.
TEST_F(BlockRules, ReadersSeeWholeStates) {
  const Sites everything = {"x.com", "*"};
  const Sites justY = {"y.com"};
  proxy::updateBlockSites(justY);
  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (!proxy::isBlocked("a.y.com")) ++faults;
        proxy::BlockStateSnapshot s = proxy::blockState();
        bool consistent = s.blockEverything ? s.sitesBlocking == everything : s.sitesBlocking == justY;
        if (!consistent) ++faults;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 2000; ++i) proxy::updateBlockSites((i + w) % 2 ? everything : justY);
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(faults.load(), 0);
}

// The index against the per-entry patterns it replaces, compiled with RE2,
// over entries and hosts built from pieces that exercise the pattern's
// corners: dots, stars, colons and ports, letter case, empty labels, a line
// feed (which "." does not match) and bytes that are not valid UTF-8 (which
// "." matches only in some forms).
TEST_F(BlockRules, IndexAgreesWithPerEntryPatterns) {
  const std::vector<std::string> entryPieces = {
      "a", "b", "ab", "A", ".", "..", "*", ":", "443", ":443", "4", "-", " ", "\n",
      "\xC3\xA9",  // é
      std::string(1, '\0')};
  const std::vector<std::string> hostOnlyPieces = {
      "\xFF", "\x80", "\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
      "\xF5\x80\x80\x80", "\xE2\x82", "\xC3"};
  const std::vector<std::string> suffixes = {"", "", ":443", ":443", ":80", ":443:443", ":", "443", "."};

  std::mt19937 rng(20261215);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  auto randomText = [&](int maxPieces, bool hostPieces) {
    std::string s;
    int n = 1 + static_cast<int>(rng() % static_cast<unsigned>(maxPieces));
    for (int i = 0; i < n; ++i) s += (hostPieces && rng() % 4 == 0) ? pick(hostOnlyPieces) : pick(entryPieces);
    return s;
  };

  long compared = 0, blocked = 0;
  for (int round = 0; round < 300; ++round) {
    Sites list;
    std::vector<std::unique_ptr<RE2>> patterns;
    int n = 1 + static_cast<int>(rng() % 6);
    while (static_cast<int>(list.size()) < n) {
      std::string e = randomText(4, false);
      if (e == "*") continue;  // block-everything entries are tested elsewhere
      list.push_back(e);
      patterns.push_back(std::make_unique<RE2>(proxy::sitePattern(e)));
      ASSERT_TRUE(patterns.back()->ok()) << patterns.back()->error();
    }
    proxy::updateBlockSites(list);
    ASSERT_FALSE(proxy::blockState().blockEverything);

    for (int h = 0; h < 200; ++h) {
      std::string host;
      if (rng() % 3 != 0) host += randomText(3, true);
      if (rng() % 2 == 0) host += ".";
      host += rng() % 4 != 0 ? pick(list) : randomText(3, true);
      host += pick(suffixes);

      bool expected = false;
      for (const auto& p : patterns) expected = expected || RE2::PartialMatch(host, *p);
      expected = expected && !proxy::matchExceptions(host);
      ASSERT_EQ(proxy::isBlocked(host), expected)
          << "host " << ::testing::PrintToString(host) << " list " << ::testing::PrintToString(list);
      ++compared;
      blocked += expected;
    }
  }
  // The generator must produce both outcomes in quantity to prove anything.
  EXPECT_GT(blocked, compared / 10);
  EXPECT_LT(blocked, compared * 9 / 10);
}

// An entry that is not valid UTF-8 has no compilable pattern; it is matched
// literally by bytes like any other entry.
TEST_F(BlockRules, InvalidUtf8EntryIsLiteral) {
  ASSERT_FALSE(RE2(proxy::sitePattern("\xFF")).ok());
  proxy::updateBlockSites({"\xFF"});
  EXPECT_TRUE(proxy::isBlocked("\xFF"));
  EXPECT_TRUE(proxy::isBlocked("a.\xFF:443"));
  EXPECT_FALSE(proxy::isBlocked("a\xFF"));
}

}  // namespace

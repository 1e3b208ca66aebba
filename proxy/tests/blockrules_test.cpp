// Tests of the block rules: decisions on requests and tunnels as clients
// spell them, list updates and their log lines, readers racing an update,
// and the site index against the per-entry patterns that define it.
#include "proxy/blockrules.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "http/host.h"
#include "platform/log.h"

namespace {

using Sites = std::vector<std::string>;

// Captures the log for the life of a test.
class BlockRules : public ::testing::Test {
 protected:
  void SetUp() override { platform::setLogStream(&log_); }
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
  proxy::BlockRules rules_;
};

// The state before any list has arrived.
TEST(BlockRulesStart, NothingBlockedBeforeFirstList) {
  proxy::BlockRules rules;
  std::ostringstream log;
  platform::setLogStream(&log);
  proxy::BlockStateSnapshot s = rules.blockState();
  EXPECT_FALSE(rules.isBlocked({"example.com", 80}));
  EXPECT_FALSE(rules.isBlocked({"example.com", 443}));
  EXPECT_TRUE(s.sitesBlocking.empty());
  EXPECT_FALSE(s.blockEverything);
  EXPECT_TRUE(s.blocklistMatches.empty());
  EXPECT_FALSE(rules.updateBlockSites({}));  // the empty list equals the initial one
  EXPECT_TRUE(log.str().empty());
  platform::setLogStream(nullptr);
}

// A request as a client sends it: "GET <absolute URL>" or "CONNECT
// <authority>", read by the engine's own parser. True when it passes (an
// unparsable CONNECT is refused and an unparsable URL answered 400, so
// neither passes).
bool passes(const proxy::BlockRules& rules, const std::string& sent) {
  std::optional<http::HostPort> target;
  if (sent.starts_with("CONNECT ")) {
    target = http::parseConnectTarget(sent.substr(8));
  } else if (sent.starts_with("GET ")) {
    auto parsed = http::parseRequestTarget(sent.substr(4));
    if (parsed) target = parsed->hostPort;
  } else {
    ADD_FAILURE() << "not a request: " << sent;
  }
  return target && !rules.isBlocked(*target);
}

// A target as the engine parses a CONNECT authority; the text must parse.
http::HostPort at(std::string_view authority) {
  auto target = http::parseConnectTarget(authority);
  EXPECT_TRUE(target) << authority;
  return target.value_or(http::HostPort{});
}

struct Decision {
  Sites list;
  std::string sent;
  bool blocked;
};

// Every spelling of a listed site is blocked, on any port; a port in an
// entry narrows it to that port.
TEST_F(BlockRules, Decisions) {
  const Sites S = {"example.com"};
  const Sites ip = {"127.0.0.1"};
  const Decision cases[] = {
      // Letter case, a trailing dot.
      {S, "GET http://EXAMPLE.COM/", true},
      {S, "GET http://Example.com/", true},
      {S, "GET http://example.com./", true},
      // Any port, however written.
      {S, "GET http://example.com:80/", true},
      {S, "GET http://example.com:8080/", true},
      {S, "GET http://example.com:080/", true},
      {S, "GET http://example.com:/", true},
      // Percent-encoding: decided on the decoded host, the one dialled.
      {S, "GET http://%65xample.com/", true},
      {S, "GET http://example%2Ecom/", true},
      // Tunnels on any port, however written.
      {S, "CONNECT example.com:8443", true},
      {S, "CONNECT example.com:80", true},
      {S, "CONNECT example.com:0443", true},
      {S, "CONNECT example.com", true},
      {S, "CONNECT EXAMPLE.COM:443", true},
      {S, "CONNECT example.com.:443", true},
      {S, "CONNECT [example.com]:443", true},  // does not parse: refused
      // An address in every form the resolver reads.
      {ip, "GET http://2130706433/", true},
      {ip, "GET http://127.1/", true},
      {ip, "GET http://0x7f.0.0.1/", true},
      {ip, "GET http://127.0.0.01/", true},
      {ip, "GET http://[::ffff:127.0.0.1]/", true},
      {ip, "CONNECT 2130706433:443", true},
      {ip, "CONNECT [::ffff:7f00:1]:443", true},
      {{"0x7F.1"}, "GET http://127.0.0.1/", true},  // the entry is canonicalised too
      {{"[::1]"}, "GET http://[0:0:0:0:0:0:0:1]:8080/", true},
      {{"::1"}, "CONNECT [::1]:443", true},
      // Entries in capitals or with a trailing dot.
      {{"Example.com"}, "GET http://example.com/", true},
      {{"EXAMPLE.COM."}, "CONNECT www.example.com:443", true},
      // Subdomains.
      {S, "GET http://a.example.com/", true},
      {S, "GET https://A.B.Example.Com:8443/", true},
      // Still passing: a letter before S, more labels after S, a near name.
      {S, "GET http://xexample.com/", false},
      {S, "CONNECT a.xexample.com:443", false},
      {S, "GET http://example.com.evil.org/", false},
      {S, "GET http://example.co/", false},
      {S, "GET http://other.test/", false},
      {ip, "GET http://127.0.0.2/", false},
      {ip, "GET http://localhost/", false},  // a name, not the address
      // An entry with a port covers that port only (and its subdomains).
      {{"example.com:8080"}, "GET http://example.com:8080/", true},
      {{"example.com:08080"}, "CONNECT a.example.com:8080", true},
      {{"Example.com.:8080"}, "GET http://EXAMPLE.com:08080/", true},
      {{"example.com:8080"}, "GET http://example.com:8081/", false},
      {{"example.com:8080"}, "GET http://example.com/", false},
      {{"example.com:8080"}, "CONNECT example.com:443", false},
      {{"example.com:443"}, "GET https://example.com/", true},
      {{"example.com:443"}, "GET http://example.com/", false},
      {{"example.com:8080", "example.com:8081"}, "GET http://example.com:8081/", true},
      // Entries are literal: "*" stands for itself, and an entry that names
      // no valid host covers nothing.
      {{"*.example.com"}, "GET http://example.com/", false},
      {{"*.example.com"}, "GET http://a.example.com/", false},
      {{"example.c.m"}, "GET http://example.com/", false},
      {{"**", " *", "exa mple.com", "example.com:0", "[example.com]"}, "GET http://example.com/", false},
      // Several entries: any of them.
      {{"a.org", "example.com", "b.net"}, "GET http://x.b.net/", true},
      {{"a.org", "example.com", "b.net"}, "GET http://c.org/", false},
      // Block everything at the first empty or "*" entry.
      {{"a.org", "*", "b.net"}, "GET http://unrelated.org/", true},
      {{"a.org", "*", "b.net"}, "CONNECT b.net:8080", true},
      {{"a.org", "", "b.net"}, "CONNECT unrelated.org:22", true},
      {{""}, "GET http://x/", true},
      // Exceptions win over the list and over block-everything, on any port
      // and in any spelling.
      {{"varnel.com"}, "GET http://varnel.com/", false},
      {{"*"}, "CONNECT assets.varnel.com:443", false},
      {{"*"}, "GET http://VARNEL.COM./", false},
      {{"*"}, "GET http://varnel.co/", false},
      {{"*"}, "GET http://cdn.mxpnl.com/", false},
      {{"*"}, "CONNECT api-js.mixpanel.com:8443", false},
      {{"*"}, "GET http://www.google-analytics.com/", false},
      {{"*"}, "GET http://js.intercomcdn.com/", false},
      {{"*"}, "CONNECT m.stripe.network:443", false},
      {{"*"}, "GET http://www.googletagmanager.com:/", false},
      // The exception alternatives are pattern text: "." is any character.
      {{"*"}, "GET http://varnelxcom/", false},
      {{"*"}, "GET http://a.stripe-com/", false},
      {{"*"}, "GET http://notvarnel.com/", true},
      {{"*"}, "GET http://varnel.community/", true},
      {{"*"}, "GET http://varnel.com.evil.org/", true},
  };
  for (const Decision& c : cases) {
    rules_.updateBlockSites(c.list);
    EXPECT_EQ(!passes(rules_, c.sent), c.blocked) << c.sent << " with list " << ::testing::PrintToString(c.list);
  }
}

TEST_F(BlockRules, UpdatesAndLogLines) {
  const Sites ab = {"a.com", "b.com"};
  const Sites ba = {"b.com", "a.com"};
  const Sites withStar = {"a.com", "*", "b.com"};
  const Sites withEmpty = {"a.com", "", "b.com"};
  const Sites justB = {"b.com"};

  ASSERT_TRUE(rules_.updateBlockSites(ab));
  EXPECT_EQ(takeLog(), Sites{"Updated blocks: [a.com b.com]"});
  EXPECT_FALSE(rules_.updateBlockSites(ab));
  EXPECT_TRUE(takeLog().empty());
  EXPECT_TRUE(rules_.updateBlockSites(ba));
  EXPECT_EQ(takeLog(), Sites{"Updated blocks: [b.com a.com]"});

  EXPECT_TRUE(rules_.updateBlockSites({}));
  EXPECT_EQ(takeLog(), Sites{"Updated blocks: []"});
  EXPECT_FALSE(rules_.isBlocked(at("a.com:443")));

  EXPECT_TRUE(rules_.updateBlockSites(withStar));
  EXPECT_EQ(takeLog(), Sites{"Updated blocks: (Block Everything)"});
  proxy::BlockStateSnapshot s = rules_.blockState();
  EXPECT_EQ(s.sitesBlocking, withStar);  // entries after "*" are kept
  EXPECT_TRUE(s.blockEverything);
  EXPECT_EQ(s.blocklistMatches, Sites{proxy::sitePattern("a.com")});
  EXPECT_FALSE(rules_.updateBlockSites(withStar));
  EXPECT_TRUE(takeLog().empty());
  EXPECT_TRUE(rules_.isBlocked(at("neither.org:443")));

  // An empty entry in the same place is a different list, with the same effect.
  EXPECT_TRUE(rules_.updateBlockSites(withEmpty));
  EXPECT_EQ(takeLog(), Sites{"Updated blocks: (Block Everything)"});
  EXPECT_EQ(rules_.blockState().sitesBlocking, withEmpty);

  EXPECT_TRUE(rules_.updateBlockSites(justB));
  EXPECT_EQ(takeLog(), Sites{"Updated blocks: [b.com]"});
  s = rules_.blockState();
  EXPECT_FALSE(s.blockEverything);
  EXPECT_EQ(s.blocklistMatches, Sites{proxy::sitePattern("b.com")});
  EXPECT_TRUE(rules_.isBlocked(at("x.b.com:443")));
  EXPECT_FALSE(rules_.isBlocked(at("a.com:443")));
  EXPECT_FALSE(rules_.isBlocked(at("neither.org:443")));

  // Empty entries print as nothing between the separating spaces.
  EXPECT_TRUE(rules_.updateBlockSites({"a b", "c"}));
  EXPECT_EQ(takeLog(), Sites{"Updated blocks: [a b c]"});

  // The list is compared and logged as received: another spelling of the
  // same site is a change, though it blocks the same hosts.
  EXPECT_TRUE(rules_.updateBlockSites({"Example.COM."}));
  EXPECT_EQ(takeLog(), Sites{"Updated blocks: [Example.COM.]"});
  EXPECT_TRUE(rules_.updateBlockSites({"example.com"}));
  EXPECT_EQ(takeLog(), Sites{"Updated blocks: [example.com]"});
  EXPECT_EQ(rules_.blockState().sitesBlocking, Sites{"example.com"});
  EXPECT_TRUE(rules_.isBlocked(at("www.example.com:80")));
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
  // Over "host:port", the host canonical (an IPv6 address in brackets).
  EXPECT_EQ(proxy::sitePattern("a.b-c"), R"(^(.*\.|)a\.b\-c:[0-9]+$)");
  EXPECT_EQ(proxy::sitePattern("Example.COM.:0443"), R"(^(.*\.|)example\.com:443$)");
  EXPECT_EQ(proxy::sitePattern("0x7f.1"), R"(^(.*\.|)127\.0\.0\.1:[0-9]+$)");
  EXPECT_EQ(proxy::sitePattern("[::FFFF:7f00:1]:80"), R"(^(.*\.|)127\.0\.0\.1:80$)");
  EXPECT_EQ(proxy::sitePattern("0:0::1"), R"(^(.*\.|)\[\:\:1\]:[0-9]+$)");
  // An entry that names no valid host has a pattern that matches nothing.
  for (std::string entry : {"a.b*c", "a b", "\xFF", "a:0", "a:443:443", "[a]"}) {
    RE2 nothing(proxy::sitePattern(entry));
    ASSERT_TRUE(nothing.ok()) << entry;
    for (std::string text : {std::string(), std::string("a:443"), entry, entry + ":80"}) {
      EXPECT_FALSE(RE2::PartialMatch(text, nothing)) << entry;
    }
  }
  EXPECT_EQ(proxy::exceptionPattern(),
            "^(.*\\.|)(varnel.com|varnel.co|mixpanel.com|mxpnl.com|google-analytics.com|"
            "intercom.io|intercomcdn.com|stripe.com|stripe.network|optimizely.com|"
            "googletagmanager.com)(:.*|)$");
}

// The exceptions are answered as their pattern answers, on hosts as
// decisions see them and on any other text: a table of near misses, then
// texts built at random from the names, pieces of them and separators.
TEST(Exceptions, AnsweredAsThePatternAnswers) {
  const proxy::BlockRules rules;
  const RE2 pattern(proxy::exceptionPattern());
  ASSERT_TRUE(pattern.ok());
  auto check = [&](const std::string& text) {
    ASSERT_EQ(rules.matchExceptions(text), RE2::PartialMatch(text, pattern)) << ::testing::PrintToString(text);
  };
  for (std::string text :
       {"varnel.com", "a.varnel.com", ".varnel.com", "varnelxcom", "a.varnelxcom", "xvarnel.com", "varnel.com.",
        "varnel.co", "varnel.co.uk", "varnel.com:443", "varnel.com:", "varnel.com:a:b", "a:varnel.com",
        "varnel.com.evil", "evil-varnel.com", "a..varnel.com", "stripe.networks", "stripe.network:1", "VARNEL.COM",
        "", ":", ".", "varnel.co\nm", "caf\xC3\xA9.varnel.com", "\xFF.varnel.com", "varnel\xC3\xA9" "com",
        "a:b:c:d:e:f:g:h:i:varnel.com", "varnel.com:a:b:c:d:e:f:g:h:i"}) {
    check(text);
  }
  const std::vector<std::string> pieces = {"varnel.com", "varnel.co", "mixpanel.com", "mxpnl", "stripe.network",
                                           "google-analytics", "intercom.io", "varnelXcom", "com", ".", ".", ":",
                                           "a", "x", "443", "\xC3\xA9", "\n", "-"};
  std::mt19937 rng(20270104);
  int matched = 0;
  const int texts = 50000;
  for (int i = 0; i < texts; ++i) {
    std::string text;
    for (int n = static_cast<int>(rng() % 5); n >= 0; --n) text += pieces[rng() % pieces.size()];
    check(text);
    matched += rules.matchExceptions(text);
  }
  // Both answers in quantity, or the comparison proves little.
  EXPECT_GT(matched, texts / 20);
  EXPECT_LT(matched, texts / 2);
}

// Readers racing updates see one whole list or the other: the host y.com is
// blocked by both lists, so it must never pass, and a snapshot always pairs
// a list with its own flag.
TEST_F(BlockRules, ReadersSeeWholeStates) {
  const Sites everything = {"x.com", "*"};
  const Sites justY = {"y.com"};
  rules_.updateBlockSites(justY);
  const http::HostPort target = at("a.y.com:443");
  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (!rules_.isBlocked(target)) ++faults;
        proxy::BlockStateSnapshot s = rules_.blockState();
        bool consistent = s.blockEverything ? s.sitesBlocking == everything : s.sitesBlocking == justY;
        if (!consistent) ++faults;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 2000; ++i) rules_.updateBlockSites((i + w) % 2 ? everything : justY);
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(faults.load(), 0);
}

// The index against the per-entry patterns that define it, compiled with RE2
// and run on "host:port" of the canonical target. Entries and requests name
// the same few sites in many spellings (letter case, trailing dots, IPv4
// forms, IPv6 literals, ports with leading zeros), with subdomains, other
// ports and entries that name no valid host, so that a spelling the index
// fails to canonicalise on either side shows up as a disagreement.
TEST_F(BlockRules, IndexAgreesWithPerEntryPatterns) {
  std::mt19937 rng(20261215);
  auto chance = [&](unsigned n) { return rng() % n == 0; };
  auto pick = [&](const auto& v) { return v[rng() % v.size()]; };

  // A site: a name (labels), an IPv6 address (a group of ipv6 below) or
  // else an IPv4 address.
  struct Site {
    std::vector<std::string> labels;
    int v6 = -1;
    std::uint32_t v4 = 0;
  };
  const std::vector<std::string> labels = {"a", "b", "ab", "xn--d", "a-b", "b_c", "1", "0x1"};
  const std::vector<std::uint32_t> addresses = {0x7F000001, 0x0A000001, 0x01020304, 0x00000001, 0xC0A80001};
  // Each group spells one address.
  const std::vector<std::vector<std::string>> ipv6 = {
      {"::1", "0:0:0:0:0:0:0:1", "0000::0001"},
      {"2001:db8::1", "2001:DB8:0:0:0:0:0:1", "2001:0db8::0:1"},
      {"::ffff:127.0.0.1", "::FFFF:7F00:1", "0:0:0:0:0:ffff:7f00:0001"},  // maps to 127.0.0.1
      {"::102:304", "::1.2.3.4"},
  };
  const std::vector<unsigned> ports = {80, 443, 8080, 8081};

  auto randomSite = [&] {
    Site site;
    unsigned kind = rng() % 4;
    if (kind == 0) {
      site.v4 = pick(addresses);
    } else if (kind == 1) {
      site.v6 = static_cast<int>(rng() % ipv6.size());
    } else {
      for (int n = 1 + static_cast<int>(rng() % 2); n > 0; --n) site.labels.push_back(pick(labels));
    }
    return site;
  };
  auto number = [&](std::uint32_t v) {
    char buf[32];
    switch (rng() % 3) {
      case 0: std::snprintf(buf, sizeof buf, "%u", v); break;
      case 1: std::snprintf(buf, sizeof buf, "0%o", v); break;
      default: std::snprintf(buf, sizeof buf, chance(2) ? "0x%x" : "0X%X", v); break;
    }
    return std::string(buf);
  };
  // One spelling of the site's host, as an authority's host part.
  auto spell = [&](const Site& site) {
    std::string out;
    if (site.v6 >= 0) return "[" + pick(ipv6[static_cast<std::size_t>(site.v6)]) + "]";
    if (site.labels.empty()) {
      std::uint32_t a = site.v4;
      switch (rng() % 4) {
        case 0: out = number(a); break;
        case 1: out = number(a >> 24) + "." + number(a & 0xFFFFFF); break;
        case 2: out = number(a >> 24) + "." + number((a >> 16) & 0xFF) + "." + number(a & 0xFFFF); break;
        default:
          out = number(a >> 24) + "." + number((a >> 16) & 0xFF) + "." + number((a >> 8) & 0xFF) + "." +
                number(a & 0xFF);
      }
    } else {
      for (const auto& l : site.labels) out += (out.empty() ? "" : ".") + l;
    }
    for (char& c : out) {
      if (chance(3)) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (chance(4)) out += ".";
    return out;
  };
  auto spellPort = [&](unsigned port) { return ":" + std::string(rng() % 3, '0') + std::to_string(port); };

  long compared = 0, blocked = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<Site> sites;
    Sites list;
    std::vector<std::unique_ptr<RE2>> patterns;
    for (int n = 1 + static_cast<int>(rng() % 5); n > 0; --n) {
      std::string entry;
      if (chance(8)) {
        entry = pick(std::vector<std::string>{" a", "a..b", "*.a", "a:0", "b:99999", "[a]", "a:", "\xFF", "a b"});
      } else {
        sites.push_back(randomSite());
        entry = spell(sites.back());
        // A bare IPv6 address is an entry too (it can have no port then).
        if (sites.back().v6 >= 0 && chance(3)) {
          entry = entry.substr(1, entry.size() - 2);
        } else if (chance(3)) {
          entry += spellPort(pick(ports));
        }
      }
      list.push_back(entry);
      patterns.push_back(std::make_unique<RE2>(proxy::sitePattern(entry)));
      ASSERT_TRUE(patterns.back()->ok()) << patterns.back()->error();
    }
    rules_.updateBlockSites(list);
    ASSERT_FALSE(rules_.blockState().blockEverything);

    for (int h = 0; h < 200; ++h) {
      Site site = !sites.empty() && !chance(4) ? pick(sites) : randomSite();
      std::string host = spell(site);
      if (host.front() != '[' && chance(3)) host = pick(labels) + "." + host;  // a subdomain
      if (!chance(4)) host += spellPort(pick(ports));
      auto target = http::parseConnectTarget(host);
      ASSERT_TRUE(target) << host;

      const std::string subject = target->text();
      bool expected = false;
      for (const auto& p : patterns) expected = expected || RE2::PartialMatch(subject, *p);
      expected = expected && !rules_.matchExceptions(target->host);
      ASSERT_EQ(rules_.isBlocked(*target), expected)
          << "host " << host << " (" << subject << ") list " << ::testing::PrintToString(list);
      ++compared;
      blocked += expected;
    }
  }
  // The generator must produce both outcomes in quantity to prove anything.
  EXPECT_GT(blocked, compared / 10);
  EXPECT_LT(blocked, compared * 9 / 10);
}

}  // namespace

// Parsing request targets and CONNECT authorities, and the canonical form of
// hosts: every spelling of one host must come out the same, and whatever a
// resolver could read differently from the decision must be refused.
#include "http/host.h"

#include <gtest/gtest.h>

#include <random>

#ifndef _WIN32
#include <arpa/inet.h>
#endif

namespace http {
namespace {

// Tables of inputs and expected results drive the host parsing and formatting functions, one table
// to a test. canonicalHost takes a bare host, while parseConnectTarget and parseRequestTarget take
// an authority or a URL and must give that same canonical host along with a port. A random
// comparison with the C library backs the IPv4 cases where inet_aton exists. The last test goes
// the other way, from a parsed target to its text, and parses that text again to close the loop.
std::string show(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "(invalid)"; }

TEST(CanonicalHost, EverySpellingOfAHostComesOutTheSame) {
  struct Case {
    // A std::string rather than a C string, because one case holds a NUL byte inside the host. It
    // is built with its length, 16, and would otherwise end at "example.com" and pass as valid.
    std::string host;
    // Empty means the host is refused. That differs from a failed number, which is kept as a name
    // and comes out as its own text.
    std::optional<std::string> canonical;
  } cases[] = {
      // Names: lower-case, one trailing dot dropped.
      {"example.com", "example.com"},
      {"EXAMPLE.COM", "example.com"},
      {"Example.com.", "example.com"},
      {"xn--bcher-kva.Example", "xn--bcher-kva.example"},
      {"under_score-1.test", "under_score-1.test"},
      {"localhost", "localhost"},
      // IPv4 in every form the resolver reads as one.
      {"127.0.0.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"127.0.1", "127.0.0.1"},
      {"0x7f.0.0.1", "127.0.0.1"},
      {"0X7F.0.0.0X1", "127.0.0.1"},
      {"0x7F000001", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"127.0.0.01", "127.0.0.1"},
      {"127.000.000.001", "127.0.0.1"},
      {"127.0.0.1.", "127.0.0.1"},
      {"0000000000000000000000000000000177.1", "127.0.0.1"},
      {"1.16777215", "1.255.255.255"},
      {"1.2.65535", "1.2.255.255"},
      {"4294967295", "255.255.255.255"},
      {"0", "0.0.0.0"},
      // Not addresses, so names (as the resolver would also take them).
      {"4294967296", "4294967296"},
      {"1.2.65536", "1.2.65536"},
      {"256.0.0.1", "256.0.0.1"},
      {"1.2.3.4.5", "1.2.3.4.5"},
      {"08.0.0.1", "08.0.0.1"},
      {"0x", "0x"},
      {"0x.1", "0x.1"},
      {"1e3", "1e3"},
      {"0xffffffffff", "0xffffffffff"},
      // IPv6: RFC 5952 text; IPv4-mapped as the IPv4 address.
      {"::1", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"::", "::"},
      {"1::", "1::"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // of equal runs, the first
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},          // the longest run
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"::FFFF:7F00:1", "127.0.0.1"},
      {"::1.2.3.4", "::102:304"},
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304"},
      // Refused.
      {"", std::nullopt},
      {".", std::nullopt},
      {"example.com..", std::nullopt},
      {".example.com", std::nullopt},
      {"a..b", std::nullopt},
      {"exa mple.com", std::nullopt},
      {std::string("example.com\0evil", 16), std::nullopt},
      {"example.com\n", std::nullopt},
      {"a/b", std::nullopt},
      {"a%41", std::nullopt},
      {"user@a", std::nullopt},
      {"*.example.com", std::nullopt},
      {"a\\b", std::nullopt},
      {"caf\xC3\xA9.test", std::nullopt},
      {"[::1]", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {":::1", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
  };
  for (const Case& c : cases) {
    // Comparing through show makes a failure print the text or "(invalid)". The two cannot be
    // confused, since a real value is put in quotes. PrintToString makes the NUL and newline cases
    // readable in the message.
    EXPECT_EQ(show(canonicalHost(c.host)), show(c.canonical)) << ::testing::PrintToString(c.host);
  }
}

#ifndef _WIN32
// The IPv4 reader must accept exactly what the C library's inet_aton accepts
// (without trailing spaces, which both refuse where the whole text must be
// the address), and read the same address from it.
TEST(ParseIpv4, AgreesWithInetAton) {
  // Letters on both sides of the hexadecimal limit: a and f are digits after 0x, g never is. The
  // dot lets a random piece add parts of its own.
  const std::string alphabet = "0123456789xXaAfFgG.";
  // Values on each side of a limit: 255 and 256 for one byte, 65535 and 65536 for two, 16777215
  // and 16777216 for three, 4294967295 and 4294967296 for four. 0377 and 0400 are 255 and 256 in
  // octal. The last value does not fit 64 bits either, so a reader that lets its sum wrap round is
  // caught.
  const std::vector<std::string> pieces = {"0", "00", "0x", "0X", "255", "256", "65535", "65536", "16777215",
                                           "16777216", "4294967295", "4294967296", "077", "0377", "0400", "08",
                                           "0xff", "0x100", "0xffffffff", "0x100000000", "99999999999999999999"};
  // The fixed seed gives the same texts on every run, so a failure can be repeated. Taking
  // remainders of rng() keeps that true across standard libraries, whose distributions may differ.
  std::mt19937 rng(5952);
  long accepted = 0, total = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string text;
    // One to five parts, five being one more than an address can have.
    int parts = 1 + static_cast<int>(rng() % 5);
    for (int p = 0; p < parts; ++p) {
      if (p > 0) text += '.';
      // Half the parts come from the list, since random characters alone would seldom land on a
      // limit.
      if (rng() % 2 == 0) {
        text += pieces[rng() % pieces.size()];
      } else {
        // Zero to four characters. Zero leaves the part empty, which yields texts such as "1..2",
        // a dot at either end, or nothing at all.
        int n = static_cast<int>(rng() % 5);
        for (int k = 0; k < n; ++k) text += alphabet[rng() % alphabet.size()];
      }
    }
    in_addr expected{};
    // Neither the alphabet nor the pieces contain a NUL, so c_str() hands inet_aton the same text
    // that parseIpv4 reads.
    bool libc = ::inet_aton(text.c_str(), &expected) != 0;
    auto ours = parseIpv4(text);
    // The assertion stops at the first disagreement. Past it, a value in ours means inet_aton
    // accepted too, so expected has been filled in.
    ASSERT_EQ(ours.has_value(), libc) << text;
    if (ours) {
      std::uint32_t word = ntohl(expected.s_addr);
      std::array<std::uint8_t, 4> bytes = {static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
                                           static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
      ASSERT_EQ(*ours, bytes) << text;
    }
    accepted += libc;
    ++total;
  }
  // Both outcomes in quantity, or the comparison proves little.
  EXPECT_GT(accepted, total / 20);
  // With 200,000 rounds the limits are 10,000 and 190,000. The multiplication has to come first,
  // as 19 / 20 in integers is 0.
  EXPECT_LT(accepted, total * 19 / 20);
}
#endif

// The host follows the same rules as canonicalHost, but nothing is percent-decoded here:
// "%65xample.com:443" is refused, while a URL with that host is accepted. Leading zeros in a port
// are dropped however many there are. A missing port means 80, yet a colon with nothing after it
// is refused.
TEST(ParseConnectTarget, ReadsHostAndPortOnceOrRefuses) {
  struct Case {
    std::string authority;
    std::optional<HostPort> target;
  } cases[] = {
      {"example.com:443", HostPort{"example.com", 443}},
      {"EXAMPLE.COM:443", HostPort{"example.com", 443}},
      {"example.com.:443", HostPort{"example.com", 443}},
      {"example.com:0443", HostPort{"example.com", 443}},
      {"example.com:000000000000080", HostPort{"example.com", 80}},
      {"example.com:65535", HostPort{"example.com", 65535}},
      {"example.com", HostPort{"example.com", 80}},  // no port: 80
      {"2130706433:443", HostPort{"127.0.0.1", 443}},
      {"[::1]:8443", HostPort{"::1", 8443}},
      {"[::1]", HostPort{"::1", 80}},
      {"[::FFFF:127.0.0.1]:443", HostPort{"127.0.0.1", 443}},
      // Brackets only around an IPv6 address; a port of decimal digits 1-65535.
      {"[example.com]:443", std::nullopt},
      {"[127.0.0.1]:443", std::nullopt},
      {"[::1]443", std::nullopt},
      {"[::1:443", std::nullopt},
      {"::1:443", std::nullopt},
      {"example.com:", std::nullopt},
      {"example.com:0", std::nullopt},
      {"example.com:65536", std::nullopt},
      {"example.com:99999999999999999999", std::nullopt},
      {"example.com:+443", std::nullopt},
      {"example.com:0x1bb", std::nullopt},
      {"example.com:443 ", std::nullopt},
      {"example.com:443:443", std::nullopt},
      {"user@example.com:443", std::nullopt},
      {"%65xample.com:443", std::nullopt},
      {":443", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parseConnectTarget(c.authority);
    EXPECT_EQ(got.has_value(), c.target.has_value()) << c.authority;
    // The check above does not stop the test, so both sides must hold a value before they are
    // dereferenced.
    if (got && c.target) {
      EXPECT_EQ(*got, *c.target) << c.authority << " gave " << got->text();
    }
  }
}

TEST(ParseRequestTarget, DecodesAndCanonicalisesTheHostOnce) {
  struct Case {
    std::string url;
    // Set by the scheme alone. An https URL with port 80 still uses TLS, and an http URL with port
    // 443 does not.
    bool tls;
    std::string host;
    std::uint16_t port;
    // Path and query are neither decoded nor tidied, so "%20" and ".." stay. An empty path becomes
    // "/", which turns "?q" into "/?q".
    std::string originForm;
  } cases[] = {
      {"http://example.com/", false, "example.com", 80, "/"},
      {"http://EXAMPLE.COM/", false, "example.com", 80, "/"},
      {"http://Example.com./a", false, "example.com", 80, "/a"},
      {"http://example.com:80/", false, "example.com", 80, "/"},
      {"http://example.com:080/", false, "example.com", 80, "/"},
      {"http://example.com:8080/", false, "example.com", 8080, "/"},
      {"http://example.com:/", false, "example.com", 80, "/"},  // empty port: the default
      {"http://%65xample.com/", false, "example.com", 80, "/"},
      {"http://example%2Ecom/", false, "example.com", 80, "/"},
      {"http://%45XAMPLE%2ecom:0443/", false, "example.com", 443, "/"},
      {"HTTPS://example.com", true, "example.com", 443, "/"},
      {"https://example.com:80/x", true, "example.com", 80, "/x"},
      {"http://user:pw@example.com/", false, "example.com", 80, "/"},
      {"http://example.com@other.test/", false, "other.test", 80, "/"},
      {"http://2130706433/", false, "127.0.0.1", 80, "/"},
      {"http://127.1/", false, "127.0.0.1", 80, "/"},
      {"http://0x7f.0.0.1/", false, "127.0.0.1", 80, "/"},
      {"http://127.0.0.01/", false, "127.0.0.1", 80, "/"},
      {"http://%31%32%37.0.0.1/", false, "127.0.0.1", 80, "/"},
      {"http://[::ffff:127.0.0.1]/", false, "127.0.0.1", 80, "/"},
      {"http://[0:0::1]:8080/x?y=1", false, "::1", 8080, "/x?y=1"},
      // The path and query go on as written; a fragment does not.
      {"http://a.test/p%20q/../r?x=%41&y#frag", false, "a.test", 80, "/p%20q/../r?x=%41&y"},
      {"http://a.test?q", false, "a.test", 80, "/?q"},
  };
  for (const Case& c : cases) {
    auto parsed = parseRequestTarget(c.url);
    // Has to be an assertion, since the next line dereferences the result.
    ASSERT_TRUE(parsed) << c.url << ": " << parsed.error().message();
    const RequestTarget& target = *parsed;
    EXPECT_EQ(target.tls, c.tls) << c.url;
    // The parentheses keep the macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(target.hostPort, (HostPort{c.host, c.port})) << c.url << " gave " << target.hostPort.text();
    EXPECT_EQ(target.originForm, c.originForm) << c.url;
  }
}

// The scheme is judged before the host. "http:x" has a supported scheme and so counts as an
// invalid target, not as one that is not absolute.
TEST(ParseRequestTarget, SaysWhyATargetIsNotForwarded) {
  struct Case {
    std::string target;
    // The engine answers by this kind: its tests expect 400 for URLs without a valid host and 500
    // for the ftp scheme.
    TargetError code;
  } cases[] = {
      // Not meant for a proxy.
      {"/", kNotAbsolute},
      {"*", kNotAbsolute},
      {"//a.test/", kNotAbsolute},
      {"", kNotAbsolute},
      // Nothing here fetches these.
      {"ftp://a.test/", kUnsupportedScheme},
      {"a.test:443", kUnsupportedScheme},  // reads as scheme "a.test"
      // http(s) URLs that name no valid host or port.
      {"http://%00evil/", kInvalidTarget},
      {"http://example.com%00.evil.test/", kInvalidTarget},
      {"http://a%20b/", kInvalidTarget},
      {"http://a%2Fb/", kInvalidTarget},
      {"http://a%zz/", kInvalidTarget},
      {"http://%3A%3A1/", kInvalidTarget},  // an IPv6 address only in brackets
      {"http://a%C3%A9.test/", kInvalidTarget},
      {"http://a..b/", kInvalidTarget},
      {"http:///x", kInvalidTarget},
      {"http://:80/", kInvalidTarget},
      {"http:/x", kInvalidTarget},
      {"http:x", kInvalidTarget},
      {"http://[v1.x]/", kInvalidTarget},
      {"http://[example.com]/", kInvalidTarget},
      {"http://a.test:0/", kInvalidTarget},
      {"http://a.test:65536/", kInvalidTarget},
      {"http://a.test\\@b.test/", kInvalidTarget},
  };
  for (const Case& c : cases) {
    auto parsed = parseRequestTarget(c.target);
    ASSERT_FALSE(parsed) << c.target;
    const platform::Error& error = parsed.error();
    EXPECT_TRUE(error.is(c.code)) << c.target << ": code " << error.code() << " " << error.message();
  }
  // The wording is pinned because the engine sends this message to the client as the body of its
  // reply.
  EXPECT_EQ(parseRequestTarget("ftp://a.test/").error().message(), "unsupported protocol scheme \"ftp\"");
}

// Which port is the default depends on tls: 80 is left out without it and 443 with it, so the same
// port can appear in one case and not in another. An IPv6 host is stored bare and gets its
// brackets only when written out.
TEST(RequestTarget, HostHeaderNamesThePortOnlyWhenItIsNotTheDefault) {
  struct Case {
    bool tls;
    std::string host;
    std::uint16_t port;
    std::string hostHeader, url;
  } cases[] = {
      {false, "example.com", 80, "example.com", "http://example.com/p"},
      {false, "example.com", 443, "example.com:443", "http://example.com:443/p"},
      {true, "example.com", 443, "example.com", "https://example.com/p"},
      {true, "example.com", 80, "example.com:80", "https://example.com:80/p"},
      {true, "::1", 443, "[::1]", "https://[::1]/p"},
      {false, "::1", 8080, "[::1]:8080", "http://[::1]:8080/p"},
  };
  for (const Case& c : cases) {
    const HostPort hostPort{c.host, c.port};
    RequestTarget t{c.tls, hostPort, "/p"};
    EXPECT_EQ(t.hostHeader(), c.hostHeader);
    EXPECT_EQ(t.url(), c.url);
    // What it writes reads back as itself.
    EXPECT_EQ(parseRequestTarget(t.url()).value().hostPort, hostPort);
  }
  // text() has no scheme to compare with, so it writes the port even when it is 443.
  EXPECT_EQ((HostPort{"::1", 443}.text()), "[::1]:443");
  EXPECT_EQ((HostPort{"a.test", 443}.text()), "a.test:443");
}

}  // namespace
}  // namespace http

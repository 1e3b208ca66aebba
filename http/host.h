// Hosts and request targets as the proxy decides on them and dials them.
//
// A plain request's URL or a CONNECT authority is parsed once, here, into
// scheme, host and port, and the host is brought to one canonical spelling.
// The block decision and the dialler both take that one result, so every
// spelling of a host is decided alike and the host that is decided is
// exactly the host that is dialled.
//
// Canonical form of a host:
// - ASCII letters lower-cased, one trailing "." dropped;
// - an IPv4 address in any form the C library's resolver takes (one to four
//   parts, each decimal, octal with a leading 0, or hex with 0x) written as a
//   dotted quad ("2130706433", "127.1", "0x7f.0.0.1" are all "127.0.0.1");
// - an IPv6 address in RFC 5952 text (lower-case hex, leading zeros dropped,
//   the longest run of two or more zero groups as "::"), without brackets;
//   an IPv4-mapped one (::ffff:a.b.c.d) as its IPv4 dotted quad.
//
// A valid host name is made of ASCII letters, digits, "-", "_" and ".",
// with no empty label (after the one trailing "." is dropped). Anything else
// after percent-decoding (control characters, NUL, spaces, URL delimiters,
// "%", bytes above 0x7F) is refused: a resolver, a server or an upstream
// proxy could read such a name differently from the decision. Real host
// names, internationalised ones included (they travel as "xn--" labels),
// never need more.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/error.h"

namespace http {

// A host and a port as they are decided on and dialled.
struct HostPort {
  std::string host;        // canonical; an IPv6 address without brackets
  std::uint16_t port = 0;  // 1-65535

  bool operator==(const HostPort&) const = default;

  bool isIpv6() const { return host.find(':') != std::string::npos; }
  // The host as it goes into an authority: an IPv6 address in brackets.
  std::string hostText() const;
  // "host:port" (with brackets around an IPv6 address).
  std::string text() const;
};

// The absolute URL of a plain proxied request, parsed.
struct RequestTarget {
  bool tls = false;     // https
  HostPort hostPort;    // the port defaults to 80 (http) or 443 (https)
  std::string originForm;  // path ("/" when empty) and query, still encoded as written

  std::string_view scheme() const { return tls ? "https" : "http"; }
  std::uint16_t defaultPort() const { return tls ? 443 : 80; }
  // The Host header the request is forwarded with: the canonical host, with
  // ":port" only when the port is not the scheme's default.
  std::string hostHeader() const;
  // scheme "://" hostHeader originForm: what a plain upstream proxy is sent.
  std::string url() const;
};

// Codes of the Error that parseRequestTarget returns, a category of their own
// ("request target").
enum TargetError : int {
  kNotAbsolute = 1,       // no scheme: the client spoke to us as to a web server
  kUnsupportedScheme = 2,  // a scheme other than http or https
  kInvalidTarget = 3,      // an http(s) URL that does not parse, or names no valid host or port
};
const std::error_category& targetErrorCategory() noexcept;
inline std::error_code make_error_code(TargetError code) noexcept { return {static_cast<int>(code), targetErrorCategory()}; }

// Parses a request-line target that should be an absolute http or https URL.
// The host is percent-decoded (by the URL parser) and then canonicalised; a
// port must be 1-65535 in decimal digits (leading zeros allowed), and an
// empty one means the scheme's default.
platform::Result<RequestTarget> parseRequestTarget(std::string_view target);

// A "host[:port]" text with brackets only around an IPv6 address, as CONNECT
// names its target: nothing is percent-decoded, the port is 1-65535 in
// decimal digits (leading zeros allowed). nullopt when it does not parse or
// the host is not valid.
struct Authority {
  std::string host;                  // canonical
  std::optional<std::uint16_t> port;  // absent when the text names none
};
std::optional<Authority> parseAuthority(std::string_view text);

// A CONNECT target: parseAuthority, with port 80 when it names none.
std::optional<HostPort> parseConnectTarget(std::string_view authority);

// The canonical form of a host as written (already percent-decoded; an IPv6
// address without brackets), or nullopt when it is not a valid host name or
// address.
std::optional<std::string> canonicalHost(std::string_view host);

// True when `name` is a host name already in canonical form (what
// canonicalHost gives back unchanged, addresses aside); checks without
// copying, for callers that canonicalise many names that mostly are.
bool isCanonicalName(std::string_view name);

// An IPv4 address read as the C library's inet_aton reads it, the whole text
// being the address: one to four "."-separated parts, each a number in C
// notation (decimal; octal after a leading 0; hex after 0x or 0X), the last
// part filling the bytes that remain. nullopt when the text is not one.
std::optional<std::array<std::uint8_t, 4>> parseIpv4(std::string_view text);

// An IPv6 address in RFC 5952 text (an IPv4-mapped one as its dotted quad).
std::string formatIpv6(const std::array<unsigned char, 16>& bytes);

// A port in decimal digits (leading zeros allowed), 1-65535.
std::optional<std::uint16_t> parsePort(std::string_view digits);

}  // namespace http

template <>
struct std::is_error_code_enum<http::TargetError> : std::true_type {};

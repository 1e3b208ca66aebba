// Parsing request targets and CONNECT authorities once, and the canonical
// spelling of hosts that decisions and dials share.
#include "http/host.h"
#include "platform/text.h"

#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>

using platform::Error;
using platform::isDigit;
using platform::isLetter;

namespace http {

namespace {

bool isNameChar(char c) {
  return isLetter(c) || isDigit(c) || c == '-' || c == '_' || c == '.';
}

// Value of one digit in `base` (8, 10 or 16), or -1.
int digitValue(char c, int base) {
  int v = -1;
  if (isDigit(c)) {
    v = c - '0';
  } else if (base == 16 && c >= 'a' && c <= 'f') {
    v = c - 'a' + 10;
  } else if (base == 16 && c >= 'A' && c <= 'F') {
    v = c - 'A' + 10;
  }
  return v < base ? v : -1;
}

std::string dottedQuad(const std::array<std::uint8_t, 4>& b) {
  // Written in place: this is on the path of every request to an address.
  char text[16];
  char* at = text;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) *at++ = '.';
    unsigned v = b[i];
    if (v >= 100) *at++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *at++ = static_cast<char>('0' + v / 10 % 10);
    *at++ = static_cast<char>('0' + v % 10);
  }
  return std::string(text, static_cast<std::size_t>(at - text));
}

// A host name (never an IPv6 address) in canonical form: a name that the
// resolver would read as an IPv4 address becomes that address.
std::optional<std::string> canonicalName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  std::string out;
  out.reserve(name.size());
  char previous = '.';  // a leading "." would be an empty label
  for (char c : name) {
    if (!isNameChar(c) || (c == '.' && previous == '.')) return std::nullopt;
    out += platform::lower(c);
    previous = c;
  }
  if (previous == '.') return std::nullopt;  // "a.." keeps an empty last label
  if (auto v4 = parseIpv4(out)) return dottedQuad(*v4);
  return out;
}

}  // namespace

bool isCanonicalName(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.back() == '.') return false;
  char previous = 0;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || isDigit(c) || c == '-' || c == '_' || (c == '.' && previous != '.');
    if (!ok) return false;
    previous = c;
  }
  return !parseIpv4(name);
}

namespace {

std::optional<std::string> canonicalIpv6(std::string_view text) {
  auto v6 = boost::urls::parse_ipv6_address(text);
  if (!v6) return std::nullopt;
  return formatIpv6(v6->to_bytes());
}

// The scheme that starts `text` (ALPHA *(ALPHA / DIGIT / "+" / "-" / ".")
// followed by ":"), lower-cased, or empty.
std::string leadingScheme(std::string_view text) {
  std::string scheme;
  for (char c : text) {
    if (c == ':') return scheme;
    bool letter = isLetter(c);
    if (!letter && (scheme.empty() || !(isDigit(c) || c == '+' || c == '-' || c == '.'))) return {};
    scheme += platform::lower(c);
  }
  return {};
}

}  // namespace

std::string HostPort::hostText() const { return isIpv6() ? "[" + host + "]" : host; }

std::string HostPort::text() const { return hostText() + ":" + std::to_string(port); }

std::string RequestTarget::hostHeader() const {
  std::string out = hostPort.hostText();
  if (hostPort.port != defaultPort()) out += ":" + std::to_string(hostPort.port);
  return out;
}

std::string RequestTarget::url() const { return std::string(scheme()) + "://" + hostHeader() + originForm; }

std::optional<std::array<std::uint8_t, 4>> parseIpv4(std::string_view text) {
  std::array<std::uint8_t, 4> bytes{};
  std::size_t dotted = 0;  // parts already stored, each followed by "."
  std::size_t i = 0;
  for (;;) {
    // Every part starts with a digit: no sign, no space, no empty part.
    if (i >= text.size() || !isDigit(text[i])) return std::nullopt;
    int base = 10;
    if (text[i] == '0') {
      base = 8;
      // "0x" counts as a hex prefix only before a hex digit; otherwise the
      // part is "0" followed by a stray "x".
      if (i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') && digitValue(text[i + 2], 16) >= 0) {
        base = 16;
        i += 2;
      }
    }
    std::uint64_t value = 0;
    for (int d; i < text.size() && (d = digitValue(text[i], base)) >= 0; ++i) {
      value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
      if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    if (i == text.size()) {
      // The last part fills the bytes that the dotted ones left.
      const std::uint64_t limit = dotted == 0 ? 0xFFFFFFFFu : (std::uint64_t{1} << (8 * (4 - dotted))) - 1;
      if (value > limit) return std::nullopt;
      for (std::size_t b = 3; b >= dotted && b < 4; --b) {
        bytes[b] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
      }
      return bytes;
    }
    if (text[i] != '.' || dotted == 3 || value > 0xFF) return std::nullopt;
    bytes[dotted++] = static_cast<std::uint8_t>(value);
    ++i;
  }
}

std::string formatIpv6(const std::array<unsigned char, 16>& bytes) {
  bool mapped = bytes[10] == 0xFF && bytes[11] == 0xFF;
  for (int i = 0; i < 10 && mapped; ++i) mapped = bytes[i] == 0;
  if (mapped) return dottedQuad({bytes[12], bytes[13], bytes[14], bytes[15]});

  unsigned groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = (unsigned{bytes[2 * g]} << 8) | bytes[2 * g + 1];
  // The longest run of two or more zero groups becomes "::"; of runs of the
  // same length, the first.
  int bestStart = -1, bestLength = 1;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int start = g;
    while (g < 8 && groups[g] == 0) ++g;
    if (g - start > bestLength) {
      bestStart = start;
      bestLength = g - start;
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int g = 0; g < 8; ++g) {
    if (g == bestStart) {
      out += "::";
      g += bestLength - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned nibble = (groups[g] >> shift) & 0xF;
      if (nibble != 0 || started || shift == 0) {
        out += kHex[nibble];
        started = true;
      }
    }
  }
  return out;
}

std::optional<std::uint16_t> parsePort(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (!isDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::string> canonicalHost(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return canonicalIpv6(host);
  return canonicalName(host);
}

std::optional<Authority> parseAuthority(std::string_view text) {
  Authority out;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    auto host = canonicalIpv6(text.substr(1, close - 1));
    if (!host) return std::nullopt;
    out.host = std::move(*host);
    rest = text.substr(close + 1);
  } else {
    // A name holds no ":", so the first one starts the port.
    auto colon = text.find(':');
    auto host = canonicalName(text.substr(0, colon));
    if (!host) return std::nullopt;
    out.host = std::move(*host);
    if (colon != std::string_view::npos) rest = text.substr(colon);
  }
  if (!rest.empty()) {
    if (rest.front() != ':') return std::nullopt;
    out.port = parsePort(rest.substr(1));
    if (!out.port) return std::nullopt;
  }
  return out;
}

std::optional<HostPort> parseConnectTarget(std::string_view authority) {
  auto parsed = parseAuthority(authority);
  if (!parsed) return std::nullopt;
  return HostPort{std::move(parsed->host), parsed->port.value_or(80)};
}

platform::Result<RequestTarget> parseRequestTarget(std::string_view target) {
  auto quoted = [&] { return "\"" + std::string(target) + "\""; };
  auto parsed = boost::urls::parse_uri(target);
  if (!parsed) {
    // A broken http(s) URL is the client's error; anything else without a
    // parsable scheme was meant for a web server, not for a proxy.
    std::string scheme = leadingScheme(target);
    TargetError code = scheme == "http" || scheme == "https" ? kInvalidTarget : kNotAbsolute;
    return Error("invalid URL " + quoted(), code);
  }
  const std::string_view scheme = parsed->scheme();
  const bool http = boost::urls::grammar::ci_is_equal(scheme, "http");
  const bool https = !http && boost::urls::grammar::ci_is_equal(scheme, "https");
  if (!http && !https) {
    std::string lowered(scheme);
    for (char& c : lowered) c = platform::lower(c);
    return Error("unsupported protocol scheme \"" + lowered + "\"", kUnsupportedScheme);
  }

  RequestTarget out;
  out.tls = https;
  std::optional<std::string> host;
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4: {
      auto b = parsed->host_ipv4_address().to_bytes();
      host = dottedQuad({b[0], b[1], b[2], b[3]});
      break;
    }
    case boost::urls::host_type::ipv6:
      host = formatIpv6(parsed->host_ipv6_address().to_bytes());
      break;
    case boost::urls::host_type::name:
      // host_name() is the name percent-decoded.
      host = canonicalName(parsed->host_name());
      break;
    default:  // no host, or an IPvFuture literal that nothing can dial
      break;
  }
  if (!host) {
    bool none = !parsed->has_authority() || parsed->encoded_host().empty();
    return Error((none ? "no host in request URL " : "invalid host in request URL ") + quoted(), kInvalidTarget);
  }
  out.hostPort.host = std::move(*host);
  if (parsed->has_port() && !parsed->port().empty()) {
    auto port = parsePort(parsed->port());
    if (!port) return Error("invalid port in request URL " + quoted(), kInvalidTarget);
    out.hostPort.port = *port;
  } else {
    out.hostPort.port = out.defaultPort();
  }
  out.originForm = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) out.originForm += "?" + std::string(parsed->encoded_query());
  return out;
}

const std::error_category& targetErrorCategory() noexcept {
  struct Category : std::error_category {
    const char* name() const noexcept override { return "request target"; }
    std::string message(int code) const override {
      switch (static_cast<TargetError>(code)) {
        case kNotAbsolute: return "not an absolute URL";
        case kUnsupportedScheme: return "unsupported protocol scheme";
        case kInvalidTarget: return "invalid URL, host or port";
      }
      return "request target error " + std::to_string(code);
    }
  };
  static const Category category;
  return category;
}

}  // namespace http

// Small text helpers shared by every layer: ASCII case folding (protocol
// tokens and host names are ASCII; a locale must never change how they
// compare) and the "host:port" split of addresses and authorities.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace platform {

constexpr char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lower(std::string_view s);

struct HostPortText {
  std::string_view host;  // without the brackets of an IPv6 literal
  std::string_view port;  // empty when there is none (or it is empty)
  bool hasPort = false;   // a port part follows the host, even an empty one
};
// Splits "host:port" at its last colon, or "[v6]:port" after the brackets.
// Without a colon (or with nothing after "[v6]") the whole text is the host.
HostPortText splitHostPort(std::string_view text);

// What an exception caught as an exception_ptr says: a standard exception's
// what(), "an exception of unknown type" for anything else.
std::string exceptionText(const std::exception_ptr& e);

}  // namespace platform

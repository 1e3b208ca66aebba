// Small text helpers shared by every layer: ASCII character classes and case
// folding (protocol tokens and host names are ASCII; a locale must never
// change how they read or compare), UTF-8 sequences, and the "host:port"
// split of addresses and authorities.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

namespace platform {

constexpr bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool isLetter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lower(std::string_view s);

// One UTF-8 sequence: its length in bytes and the code point it encodes.
struct Utf8Sequence {
  std::size_t length = 0;  // 0: the bytes at that place begin no valid sequence
  char32_t codePoint = 0;
};
// Decodes the sequence that starts at text[i] (i < text.size()). A stray
// continuation byte, an overlong form, a surrogate, a code point beyond
// U+10FFFF and a sequence cut short by the text's end are all invalid.
Utf8Sequence decodeUtf8(std::string_view text, std::size_t i) noexcept;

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

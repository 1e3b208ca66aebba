// Small text helpers shared by every layer.
#include "platform/text.h"

namespace platform {

// Folds byte by byte through the char overload, so the length never changes and bytes above 0x7F
// pass through.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

Utf8Sequence decodeUtf8(std::string_view text, std::size_t i) noexcept {
  // Out of range reads as a byte that continues nothing.
  auto byte = [&](std::size_t k) -> unsigned { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0x100; };
  // The 0x100 that byte() gives past the end exceeds every upper bound used here, so a truncated
  // sequence fails without a separate length check.
  auto continues = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    unsigned b = byte(k);
    return b >= lo && b <= hi;
  };
  unsigned b0 = byte(0);
  std::size_t length = 0;
  // The ranges of the second byte rule out overlong forms, surrogates and
  // code points past U+10FFFF (RFC 3629, section 4).
  if (b0 < 0x80) {
    return {1, b0};
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = continues(1) ? 2 : 0;
  } else if (b0 == 0xE0) {
    length = continues(1, 0xA0) && continues(2) ? 3 : 0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    length = continues(1) && continues(2) ? 3 : 0;
  } else if (b0 == 0xED) {
    length = continues(1, 0x80, 0x9F) && continues(2) ? 3 : 0;
  } else if (b0 == 0xF0) {
    length = continues(1, 0x90) && continues(2) && continues(3) ? 4 : 0;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    length = continues(1) && continues(2) && continues(3) ? 4 : 0;
  } else if (b0 == 0xF4) {
    length = continues(1, 0x80, 0x8F) && continues(2) && continues(3) ? 4 : 0;
  }
  // Lead bytes that match no branch (0x80 to 0xC1, 0xF5 and up) also arrive here with length 0.
  if (length == 0) return {};
  // The shift leaves the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2
  // 80 A8 starts at 0x2, then becomes 0x80 and 0x2028.
  char32_t cp = b0 & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (byte(k) & 0x3F);
  return {length, cp};
}

// Both parts are views into `text`, whose characters must outlive the result.
HostPortText splitHostPort(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close != std::string_view::npos) {
      std::string_view rest = text.substr(close + 1);
      if (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
      // Tests `text`, not `rest`, which has already lost its colon: "[::1]:" has an empty port but
      // hasPort true.
      return {text.substr(1, close - 1), rest, close + 1 < text.size()};
    }
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return {text, {}, false};
  return {text.substr(0, colon), text.substr(colon + 1), true};
}

std::string exceptionText(const std::exception_ptr& e) {
  try {
    // Rethrowing gives access to the exception's type; `e` must not be null.
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

}  // namespace platform

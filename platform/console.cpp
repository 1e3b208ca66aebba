// Console forms of values.
#include "platform/console.h"

#include <cstdio>

#include "platform/text.h"

namespace platform {

std::string formatList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out.push_back(' ');
    out += list[i];
  }
  out.push_back(']');
  return out;
}

std::string formatMap(const std::map<std::string, std::string>& map) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out.push_back(' ');
    first = false;
    out += key;
    out.push_back(':');
    out += value;
  }
  out.push_back(']');
  return out;
}

std::string pad3(std::uint64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%03llu", static_cast<unsigned long long>(n));
  return buf;
}

namespace {

bool printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0x9F) return false;  // C1 controls
  // Spaces other than U+0020, and the line and paragraph separators.
  if (cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
      cp == 0x202F || cp == 0x205F || cp == 0x3000) {
    return false;
  }
  // Invisible format characters; the bidirectional controls among them would
  // let a quoted text rearrange the line it is printed in.
  static constexpr char32_t format[][2] = {
      {0xAD, 0xAD},         {0x600, 0x605},       {0x61C, 0x61C},   {0x6DD, 0x6DD},
      {0x70F, 0x70F},       {0x890, 0x891},       {0x8E2, 0x8E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},     {0x202A, 0x202E},     {0x2060, 0x2064}, {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},     {0xFFF9, 0xFFFB},     {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F},   {0x1BCA0, 0x1BCA3},   {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}};
  for (const auto& range : format) {
    if (cp >= range[0] && cp <= range[1]) return false;
  }
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if (cp >= 0xF0000) return false;                 // private-use planes 15 and 16
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;  // noncharacters
  if ((cp & 0xFFFE) == 0xFFFE) return false;       // U+xxFFFE and U+xxFFFF
  return true;
}

void appendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  static const char hex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hex[(value >> shift) & 0xF]);
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    auto [len, cp] = decodeUtf8(text, i);
    if (len == 0) {
      appendHex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(cp)) {
          out.append(text.substr(i, len));
        } else if (cp < 0x80) {
          appendHex(out, "\\x", static_cast<unsigned>(cp), 2);
        } else if (cp < 0x10000) {
          appendHex(out, "\\u", static_cast<unsigned>(cp), 4);
        } else {
          appendHex(out, "\\U", static_cast<unsigned>(cp), 8);
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace platform

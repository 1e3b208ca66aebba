// The console forms of values: "%v" of a text list and of a text map, "%q"
// quoting, and "%03d".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// "[" + entries joined by single spaces + "]"; no quoting.
std::string formatList(const std::vector<std::string>& list);

// "map[" + key:value pairs joined by single spaces + "]", keys in sorted order.
std::string formatMap(const std::map<std::string, std::string>& map);

// Double-quoted with backslash escapes: \" and \\, \a \b \f \n \r \t \v, other
// non-printable characters as \xHH (bytes, invalid UTF-8 included), \uHHHH or
// \UHHHHHHHH (non-printable code points); printable UTF-8 is kept.
std::string quote(std::string_view text);

// The number as at least three decimal digits with leading zeros.
std::string pad3(std::uint64_t n);

}  // namespace platform

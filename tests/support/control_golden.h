// Golden bytes of the value stream that more than one test program checks
// against: written out by hand, so that any change to what goes on the wire
// shows as a failed test.
#pragma once

#include <string_view>

namespace testsupport {

using namespace std::string_view_literals;

// The definition of the request header, the first message of every client
// connection: type id 65, a record "Request" with the fields ServiceMethod
// (text) and Seq (unsigned integer).
inline constexpr std::string_view kRequestDefinition =
    "\x2F\xFF\x81\x03\x01\x01\x07"
    "Request"
    "\x01\xFF\x82\x00\x01\x02\x01\x0D"
    "ServiceMethod"
    "\x01\x0C\x00\x01\x03"
    "Seq"
    "\x01\x06\x00\x00\x00"sv;

}  // namespace testsupport

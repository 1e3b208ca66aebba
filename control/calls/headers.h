// The header records that frame every control call: the client's request
// header and the server's reply header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "control/types/types.h"

namespace control {

// One message (request or reply) that a control peer accepts: the proxy's
// site lists are the largest, about 40 MB for a million long names; a peer
// that sends more is refused before its bytes are held.
inline constexpr std::size_t kMaxControlMessage = std::size_t{64} << 20;

// Precedes every request body (the call's argument).
struct RequestHeader {
  std::string serviceMethod;  // "Service.Method"
  std::uint64_t seq = 0;      // the client's number for this call

  static void describeControlType(RecordBuilder<RequestHeader>& b) {
    b.name("Request").field<&RequestHeader::serviceMethod>("ServiceMethod").field<&RequestHeader::seq>("Seq");
  }
};

// Precedes every reply body: the reply value, or the empty record when
// `error` is set.
struct ResponseHeader {
  std::string serviceMethod;  // copied from the request
  std::uint64_t seq = 0;      // copied from the request
  std::string error;          // empty on success

  static void describeControlType(RecordBuilder<ResponseHeader>& b) {
    b.name("Response")
        .field<&ResponseHeader::serviceMethod>("ServiceMethod")
        .field<&ResponseHeader::seq>("Seq")
        .field<&ResponseHeader::error>("Error");
  }
};

// A record with no name and no fields: the body of a failed reply.
struct EmptyRecord {
  static void describeControlType(RecordBuilder<EmptyRecord>&) {}
};

}  // namespace control

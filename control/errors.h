// Error codes of the control protocol, so that callers can tell the kinds of
// failure apart without comparing texts. The texts are the protocol's own.
// The codes are a category of their own ("control").
#pragma once

#include <string>
#include <system_error>

#include "platform/error.h"

namespace control {

enum ErrorCode : int {
  // The stream ended cleanly between two messages ("EOF").
  kEof = 1,
  // The stream ended inside a count or a message ("unexpected EOF").
  kUnexpectedEof,
  // A message count of 2^30 or more ("invalid message length").
  kInvalidLength,
  // Any other malformed or incompatible input met by a decoder.
  kDecode,
  // A message that an encoder refuses to write (too big).
  kEncode,
  // A failure of the byte transport (its text is the platform's).
  kTransport,
  // A control client that is closing or shut down ("connection is shut down").
  kShutdown,
  // The error text that a control server sent in a reply.
  kServerError,
  // A registration that the server refuses.
  kRegistration,
  // A stream that went past what one connection may hold (definitions,
  // memory): the stream is unusable from then on and its connection ends.
  kLimit,
  // A control call that got no reply within its time.
  kTimeout,
};

const std::error_category& errorCategory() noexcept;
inline std::error_code make_error_code(ErrorCode code) noexcept { return {static_cast<int>(code), errorCategory()}; }

}  // namespace control

template <>
struct std::is_error_code_enum<control::ErrorCode> : std::true_type {};

namespace control {

inline platform::Error decodeError(std::string text) { return platform::Error(std::move(text), kDecode); }
inline platform::Error eofError() { return platform::Error("EOF", kEof); }
inline platform::Error unexpectedEofError() { return platform::Error("unexpected EOF", kUnexpectedEof); }
inline platform::Error limitError(std::string text) { return platform::Error(std::move(text), kLimit); }

}  // namespace control

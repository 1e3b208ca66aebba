// The error value that operations return beside or instead of their result.
// Nothing throws across an operation's boundary; an empty Error means success.
//
// An Error carries two things: the text that console lines, 500 bodies and
// control replies show (byte for byte what the user sees), and a code that
// lets callers tell kinds of failure apart without comparing texts. Codes are
// std::error_code values in a category of their own per layer (the control
// protocol's, the request target's, the OS's), so two layers can never pick
// the same number for different things.
//
// Operations that produce a value return Result<T>: the value or the Error.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

namespace platform {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::error_code code = {})
      : set_(true), code_(code), message_(std::move(message)) {}
  template <class E>
    requires std::is_error_code_enum_v<E>
  Error(std::string message, E code) : Error(std::move(message), make_error_code(code)) {}

  explicit operator bool() const noexcept { return set_; }
  const std::string& message() const noexcept { return message_; }
  // The kind of failure; an empty code when the kind does not matter.
  std::error_code code() const noexcept { return code_; }
  template <class E>
    requires std::is_error_code_enum_v<E>
  bool is(E code) const noexcept {
    return set_ && code_ == make_error_code(code);
  }
  // The same for Boost's and Asio's codes (asio::error::eof,
  // operation_aborted...), compared as fromCode converted them.
  bool is(const boost::system::error_code& code) const noexcept {
    return set_ && code_ == static_cast<std::error_code>(code);
  }

 private:
  bool set_ = false;
  std::error_code code_;
  std::string message_;
};

// The Error of a Boost or Asio error code: its message is exactly
// ec.message() (the text the user has always seen, Windows' own wording
// included), its code the standard twin of `ec`, so that is() tells eof,
// operation_aborted or a time-out apart. An empty Error when `ec` holds none.
inline Error fromCode(const boost::system::error_code& ec) {
  if (!ec) return Error();
  return Error(ec.message(), static_cast<std::error_code>(ec));
}

// A value or the Error that kept it from being made.
template <class T>
using Result = boost::system::result<T, Error>;

// What Result<T>::value() throws when it holds an Error: for code that has
// nowhere to return the error to (tests, start-up).
[[noreturn]] void throw_exception_from_error(const Error& error, const boost::source_location& where);

}  // namespace platform

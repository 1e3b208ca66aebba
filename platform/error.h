// The error value that operations return beside their result. Nothing throws
// across an operation's boundary; an empty Error means success.
#pragma once

#include <string>
#include <utility>

namespace platform {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int code = 0)
      : set_(true), code_(code), message_(std::move(message)) {}

  explicit operator bool() const noexcept { return set_; }
  const std::string& message() const noexcept { return message_; }
  // A number that lets callers tell kinds of failure apart without comparing
  // texts; 0 when the kind does not matter. Each layer defines its own codes.
  int code() const noexcept { return code_; }
  bool is(int code) const noexcept { return set_ && code_ == code; }

 private:
  bool set_ = false;
  int code_ = 0;
  std::string message_;
};

}  // namespace platform

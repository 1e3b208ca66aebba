// The control protocol's error category.
#include "control/errors.h"

namespace control {

const std::error_category& errorCategory() noexcept {
  struct Category : std::error_category {
    const char* name() const noexcept override { return "control"; }
    std::string message(int code) const override {
      switch (static_cast<ErrorCode>(code)) {
        case kEof: return "end of stream";
        case kUnexpectedEof: return "stream ended inside a message";
        case kInvalidLength: return "invalid message length";
        case kDecode: return "malformed or incompatible input";
        case kEncode: return "message refused by the encoder";
        case kTransport: return "transport failure";
        case kShutdown: return "client shut down";
        case kServerError: return "error reply from the server";
        case kRegistration: return "service registration refused";
        case kLimit: return "stream past its limits";
        case kTimeout: return "no reply in time";
      }
      return "control error " + std::to_string(code);
    }
  };
  static const Category category;
  return category;
}

}  // namespace control

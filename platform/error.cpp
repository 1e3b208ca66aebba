// Result<T>::value() on a failed result.
#include "platform/error.h"

#include <stdexcept>

namespace platform {

void throw_exception_from_error(const Error& error, const boost::source_location&) {
  throw std::runtime_error(error.message());
}

}  // namespace platform

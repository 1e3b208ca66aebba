// The resolver that tests hand to engines and clients that look names up: a
// few lookup threads, started on first use and shared by the test program.
#pragma once

#include <memory>

#include "http/resolver.h"

namespace testsupport {

inline std::shared_ptr<http::Resolver> testResolver() {
  static std::shared_ptr<http::Resolver> shared = [] {
    http::ResolverOptions options;
    options.threads = 4;
    return http::Resolver::start(options).value();
  }();
  return shared;
}

}  // namespace testsupport

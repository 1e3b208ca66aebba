// Inside the outgoing HTTP client: inflating a gzip-encoded reply body piece
// by piece as it arrives, with zlib, so that no whole body is ever held.
#pragma once

#include <cstddef>
#include <string>

#include <zlib.h>

namespace platform::http::detail {

class GzipInflater {
 public:
  GzipInflater();
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  struct Step {
    std::size_t consumed = 0;   // input bytes used
    std::size_t produced = 0;   // output bytes written
    bool memberEnded = false;   // a whole gzip member has been read
    bool failed = false;        // corrupt data; `problem` says why
  };
  // Inflates from `in` into `out`. Called with no input it flushes what the
  // inflater still holds.
  Step step(const void* in, std::size_t inSize, void* out, std::size_t outSize);

  // Starts over for the next gzip member (a body may hold several).
  void reset();

  // Whether a member has begun and not yet ended.
  bool inMember() const { return inMember_; }
  const std::string& problem() const { return problem_; }

 private:
  z_stream z_{};
  bool inMember_ = false;
  std::string problem_;
};

}  // namespace platform::http::detail

// Inflating gzip piece by piece with zlib: reply bodies as they arrive, so
// that no whole body is ever held, and the block page's embedded stream.
#pragma once

#include <cstddef>
#include <string>

#include <boost/system/error_code.hpp>

#include <zlib.h>

namespace http {

// Why an inflated reply body failed, a category of its own ("gzip"); the
// messages are the texts a body read reports. Boost's kind of code, as the
// body's reads return the codes of Asio and Beast beside these.
enum class GzipError : int {
  kInvalidData = 1,  // "gzip: invalid compressed data"
  kCutShort = 2,     // "gzip: compressed data cut short"
};
const boost::system::error_category& gzipCategory() noexcept;
inline boost::system::error_code make_error_code(GzipError code) noexcept {
  return {static_cast<int>(code), gzipCategory()};
}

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
  // inflater still holds; with no room for output (`out` must still point
  // somewhere) it reads what needs none: the member's header and what comes
  // before its first byte of output.
  Step step(const void* in, std::size_t inSize, void* out, std::size_t outSize);

  // Starts over for the next gzip member (a body may hold several).
  void reset();

  // Whether a member has begun and not yet ended.
  bool inMember() const { return inMember_; }
  // Whether the current member's header has been read whole: a failure
  // before it means the bytes are not gzip at all.
  bool headerRead() const { return header_.done == 1; }
  const std::string& problem() const { return problem_; }

 private:
  z_stream z_{};
  gz_header header_{};  // zlib fills it in as it reads a member's header
  bool inMember_ = false;
  std::string problem_;
};

}  // namespace http

template <>
struct boost::system::is_error_code_enum<http::GzipError> : std::true_type {};

// Streaming gzip inflation (zlib, gzip wrapper only).
#include "http/gzip.h"

#include <algorithm>
#include <limits>

namespace http {

namespace {
// Runs gzip bytes through one zlib stream, a piece per call, and reports how much input was used
// and output written. The stream, header record and member flag carry over between calls, so
// pieces must come in order. After a member ends, the stream needs a reset before it takes the
// next one.
class GzipCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "gzip"; }
  std::string message(int code) const override {
    return code == static_cast<int>(GzipError::kInvalidData) ? "gzip: invalid compressed data"
                                                             : "gzip: compressed data cut short";
  }
};
}  // namespace

const boost::system::error_category& gzipCategory() noexcept {
  // One shared instance, since error codes compare their categories by address.
  static const GzipCategory category;
  return category;
}

namespace {
// Window bits 15 plus 16: expect and check the gzip wrapper.
constexpr int kGzipWindowBits = 15 + 16;
}  // namespace

GzipInflater::GzipInflater() {
  if (inflateInit2(&z_, kGzipWindowBits) != Z_OK) throw std::bad_alloc();
  inflateGetHeader(&z_, &header_);
}

GzipInflater::~GzipInflater() { inflateEnd(&z_); }

void GzipInflater::reset() {
  inflateReset(&z_);
  header_ = gz_header{};
  // Resetting the stream drops zlib's pointer to the header record, so it is registered again
  // before the next inflate.
  inflateGetHeader(&z_, &header_);
  inMember_ = false;
}

GzipInflater::Step GzipInflater::step(const void* in, std::size_t inSize, void* out, std::size_t outSize) {
  constexpr std::size_t kMax = std::numeric_limits<uInt>::max();
  // zlib counts in uInt: with 32 bits, 5 GiB of input is cut to 4 GiB less one byte, and
  // `consumed` shows what remains.
  inSize = std::min(inSize, kMax);
  outSize = std::min(outSize, kMax);
  z_.next_in = static_cast<Bytef*>(const_cast<void*>(in));
  z_.avail_in = static_cast<uInt>(inSize);
  z_.next_out = static_cast<Bytef*>(out);
  z_.avail_out = static_cast<uInt>(outSize);
  int rc = inflate(&z_, Z_NO_FLUSH);
  Step step;
  step.consumed = inSize - z_.avail_in;
  step.produced = outSize - z_.avail_out;
  // Set before the end check, so a member that begins and ends within one call leaves the flag
  // false.
  if (step.consumed > 0) inMember_ = true;
  if (rc == Z_STREAM_END) {
    step.memberEnded = true;
    inMember_ = false;
  } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
    step.failed = true;
    problem_ = z_.msg != nullptr ? z_.msg : "invalid gzip data";
  }
  return step;
}

}  // namespace http

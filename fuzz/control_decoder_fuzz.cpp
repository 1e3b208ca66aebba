// Fuzz target: arbitrary bytes into the value decoder. The first byte picks
// the destination (or none); the rest is the stream, decoded until it fails.
#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "control/calls/headers.h"
#include "control/codec/decoder.h"

namespace {

class Bytes final : public control::Source {
 public:
  Bytes(const std::uint8_t* data, std::size_t size, std::size_t chunk) : data_(data), size_(size), chunk_(chunk) {}
  platform::Result<std::size_t> readSome(std::span<std::uint8_t> into) override {
    if (pos_ == size_) return control::eofError();
    std::size_t n = std::min({into.size(), size_ - pos_, chunk_});
    std::copy_n(data_ + pos_, n, into.begin());
    pos_ += n;
    return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_, chunk_, pos_ = 0;
};

// A record with a field of every kind that the decoder can fill.
struct Mixed {
  bool b = false;
  std::int8_t small = 0;
  std::uint64_t big = 0;
  double f = 0;
  std::complex<double> c;
  std::vector<std::uint8_t> bytes;
  std::string text;
  std::vector<std::vector<std::string>> lists;
  std::map<std::int32_t, control::ResponseHeader> records;
  control::RequestHeader nested;
  static void describeControlType(control::RecordBuilder<Mixed>& b) {
    b.name("Mixed")
        .field<&Mixed::b>("B")
        .field<&Mixed::small>("Small")
        .field<&Mixed::big>("Big")
        .field<&Mixed::f>("F")
        .field<&Mixed::c>("C")
        .field<&Mixed::bytes>("Bytes")
        .field<&Mixed::text>("Text")
        .field<&Mixed::lists>("Lists")
        .field<&Mixed::records>("Records")
        .field<&Mixed::nested>("Nested");
  }
};

template <class T>
void decodeAll(control::Decoder& d) {
  for (int i = 0; i < 64; ++i) {
    T value{};
    if (d.decode(value)) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint8_t selector = data[0];
  Bytes in(data + 1, size - 1, (selector & 0x80) ? 1 : 4096);
  control::Decoder d(in);
  switch (selector & 0x0F) {
    case 0:
      for (int i = 0; i < 64 && !d.skip(); ++i) {
      }
      break;
    case 1: decodeAll<bool>(d); break;
    case 2: decodeAll<std::string>(d); break;
    case 3: decodeAll<std::vector<std::string>>(d); break;
    case 4: decodeAll<std::map<std::string, std::string>>(d); break;
    case 5: decodeAll<control::RequestHeader>(d); break;
    case 6: decodeAll<control::ResponseHeader>(d); break;
    case 7: decodeAll<std::int16_t>(d); break;
    case 8: decodeAll<control::EmptyRecord>(d); break;
    default: decodeAll<Mixed>(d); break;
  }
  return 0;
}

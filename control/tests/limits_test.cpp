// Limits of the value stream: memory follows the bytes that arrive, hostile
// counts are refused before anything is allocated for them, and the encoder
// refuses messages that are too big. This program replaces operator new to
// watch the largest single allocation.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "control/decoder.h"
#include "control/encoder.h"
#include "control/tests/helpers.h"

namespace {
std::atomic<std::size_t> largestAllocation{0};
}

// The replacements below pair operator new with malloc and operator delete
// with free; once inlined, GCC takes that for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  std::size_t seen = largestAllocation.load(std::memory_order_relaxed);
  while (n > seen && !largestAllocation.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace control {
namespace {

using namespace control::testing;

constexpr std::size_t kMiB = 1 << 20;

TEST(DecoderMemory, AnnouncedGigabyteWithTenBytesAllocatesLittle) {
  Bytes input = hex("FC 3F FF FF FF") + Bytes(10, 0x41);  // 2^30 - 1 announced
  for (std::size_t chunk : {std::size_t{3}, std::size_t{1} << 20}) {
    BytesSource in(input, chunk);
    Decoder d(in);
    std::string s;
    largestAllocation = 0;
    platform::Error e = d.decode(s);
    EXPECT_EQ(e.message(), "unexpected EOF");
    EXPECT_LT(largestAllocation.load(), kMiB);
  }
}

TEST(DecoderMemory, BillionElementListRefusedBeforeAllocation) {
  Bytes input = message(hex("FF 81 02 01 02 FF 82 00 01 0C 00 00")) +
                message(hex("FF 82 00 FC 3B 9A CA 00 01 61"));  // 1,000,000,000 texts
  BytesSource in(input);
  Decoder d(in);
  std::vector<std::string> list;
  largestAllocation = 0;
  platform::Error e = d.decode(list);
  EXPECT_NE(e.message().find("list of 1000000000 elements is too large"), std::string::npos) << e.message();
  EXPECT_LT(largestAllocation.load(), kMiB);
  EXPECT_TRUE(list.empty());
}

TEST(DecoderMemory, LargeMessageArrivingInPiecesIsReadWhole) {
  TypeRegistry ids;
  RecordingSink sink;
  Encoder e(sink, ids);
  const std::string big(kMiB + 12345, 'x');
  ASSERT_FALSE(e.encode(big));
  for (std::size_t chunk : {std::size_t{1000}, std::size_t{1} << 22}) {
    BytesSource in(sink.all(), chunk);
    Decoder d(in);
    std::string back;
    largestAllocation = 0;
    ASSERT_FALSE(d.decode(back));
    EXPECT_EQ(back, big);
    EXPECT_LT(largestAllocation.load(), 3 * big.size());
  }
}

TEST(DecoderLimit, CountAtTheLimitIsRefusedUnread) {
  // With a limit of 100, a count of 99 is read in full and a count of 100
  // fails before any byte of its message is taken from the stream.
  Bytes text99 = hex("0C 00 60") + Bytes(96, 'y');
  ASSERT_EQ(text99.size(), 99u);
  BytesSource ok(message(text99), 1);
  Decoder accepting(ok, 100);
  std::string s;
  ASSERT_FALSE(accepting.decode(s));
  EXPECT_EQ(s.size(), 96u);

  BytesSource refused(message(hex("0C 00 61") + Bytes(97, 'y')), 1);
  Decoder refusing(refused, 100);
  EXPECT_EQ(refusing.decode(s).message(), "invalid message length");
  EXPECT_EQ(refused.consumed(), 1u);
}

TEST(EncoderLimit, MessageAtTheLimitIsNotWritten) {
  TypeRegistry ids;
  RecordingSink sink;
  Encoder e(sink, ids, 64);
  ASSERT_FALSE(e.encode(std::string(60, 'a')));  // 63 bytes after the count
  platform::Error tooBig = e.encode(std::string(61, 'a'));
  EXPECT_TRUE(tooBig.is(kEncode));
  EXPECT_NE(tooBig.message().find("too big"), std::string::npos);
  ASSERT_EQ(sink.writes().size(), 1u);
  EXPECT_EQ(sink.writes()[0].size(), 64u);
}

}  // namespace
}  // namespace control

// Limits of the value stream: memory follows the bytes that arrive, hostile
// counts are refused before anything is allocated for them, the definitions
// of one stream are bounded, and the encoder refuses messages that are too
// big. This program replaces operator new to watch the largest single
// allocation and the most memory held at once.
#include <gtest/gtest.h>

#include <malloc.h>
#ifdef _WIN32
// The Windows C runtime's name for the usable size of an allocation.
#define malloc_usable_size _msize
#endif

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "control/codec/decoder.h"
#include "control/codec/encoder.h"
#include "control/codec/texts.h"
#include "control/tests/helpers.h"

namespace {
std::atomic<std::size_t> largestAllocation{0};
std::atomic<std::size_t> liveBytes{0};
std::atomic<std::size_t> peakBytes{0};
// Allocations larger than this fail, as they would in a process out of memory.
std::atomic<std::size_t> failAbove{SIZE_MAX};

void raise(std::atomic<std::size_t>& most, std::size_t n) {
  std::size_t seen = most.load(std::memory_order_relaxed);
  while (n > seen && !most.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}
}  // namespace

// The replacements below pair operator new with malloc and operator delete
// with free; once inlined, GCC takes that for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (n > failAbove.load(std::memory_order_relaxed)) throw std::bad_alloc();
  raise(largestAllocation, n);
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  raise(peakBytes, liveBytes.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p));
  return p;
}
void operator delete(void* p) noexcept {
  if (p != nullptr) liveBytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace control {
namespace {

using namespace control::testing;

constexpr std::size_t kMiB = 1 << 20;

TEST(DecoderMemory, AnnouncedGigabyteWithTenBytesAllocatesLittle) {
  // 2^30 - 1 announced for a value of type 6; ten bytes arrive.
  Bytes input = hex("FC 3F FF FF FF 0C") + Bytes(9, 0x41);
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

TEST(DecoderMemory, LargeTextArrivingAsFromASocketPeaksWithinThreeTimesItsSize) {
  TypeRegistry ids;
  RecordingSink sink;
  Encoder e(sink, ids);
  const std::string big(8 << 20, 'x');
  ASSERT_FALSE(e.encode(big));
  const Bytes encoded = sink.all();
  BytesSource in(encoded, 64 * 1024);
  Decoder d(in);
  std::string back;
  const std::size_t before = liveBytes.load();
  peakBytes = before;
  ASSERT_FALSE(d.decode(back));
  EXPECT_EQ(back.size(), big.size());
  EXPECT_LE(peakBytes.load() - before, 3 * encoded.size());
  // The message storage does not stay with the stream.
  EXPECT_LT(liveBytes.load() - before, encoded.size() + kMiB);
}

TEST(DecoderMemory, FieldsAnnouncedByADefinitionAreNotSetAsideBeforeTheyArrive) {
  // Two million field descriptions announced, each the single byte of an
  // empty record: the first fails for its empty name. With a limit that
  // lets the definition be read at all, nothing in proportion to the count
  // may be allocated.
  const std::size_t count = 2'000'000;
  Bytes payload = intBytes(-65) + hex("03 01 01 01") + text("R") + hex("01") + intBytes(65) + hex("00 01") +
                  uintBytes(count) + Bytes(count, 0x00) + hex("00 00");
  BytesSource in(framed(payload));
  Decoder d(in, {.definitionBytes = 64 * kMiB});
  std::vector<std::string> list;
  largestAllocation = 0;
  platform::Error e = d.decode(list);
  EXPECT_NE(e.message().find("has a field with an empty name"), std::string::npos) << e.message();
  EXPECT_LT(largestAllocation.load(), payload.size() + kMiB);
}

TEST(DecoderMemory, ACompactListHoldsAboutItsBytesOnTheWire) {
  // A million entries, empty ones and one-letter ones; a vector of strings
  // would hold 32 bytes and more for each.
  constexpr std::size_t kEntries = 1 << 20;
  for (std::string entry : {std::string(), std::string("a")}) {
    SCOPED_TRACE(entry.size());
    Bytes payload = hex("FF 82 00") + uintBytes(kEntries);
    for (std::size_t i = 0; i < kEntries; ++i) {
      payload.push_back(static_cast<std::uint8_t>(entry.size()));
      payload.insert(payload.end(), entry.begin(), entry.end());
    }
    BytesSource in(message(hex("FF 81 02 01 02 FF 82 00 01 0C 00 00")) + framed(payload), 64 * 1024);
    Decoder d(in);
    TextList list;
    const std::size_t before = liveBytes.load();
    peakBytes = before;
    ASSERT_FALSE(d.decode(list));
    EXPECT_EQ(list.size(), kEntries);
    // The message while it arrives, then the list beside it.
    EXPECT_LE(peakBytes.load() - before, 5 * payload.size() / 2);
    // Afterwards the list alone.
    EXPECT_LE(liveBytes.load() - before, payload.size() + 64 * 1024);
  }
}

TEST(DecoderLimit, DefinitionsBeyondTheStreamsLimitEndTheStream) {
  // Three definitions that each hold about 0.4 MiB once read: the third
  // passes 1 MiB.
  Bytes input;
  for (std::int64_t id = 65; id < 68; ++id) {
    Bytes d = recordDefinition(id, "R", fillerFields(20'000));
    input.insert(input.end(), d.begin(), d.end());
  }
  input = input + hex("03 02 00 01");
  BytesSource in(input);
  Decoder d(in);
  bool b = false;
  platform::Error e = d.decode(b);
  EXPECT_EQ(e.message(), "type definitions on this stream take more than 1048576 bytes");
  EXPECT_TRUE(e.is(kLimit));
  // The stream is done: what follows is not read.
  EXPECT_EQ(d.decode(b).message(), e.message());
  EXPECT_FALSE(b);
}

TEST(DecoderMemory, RunningOutOfMemoryEndsTheStreamNotTheProcess) {
  TypeRegistry ids;
  RecordingSink sink;
  Encoder e(sink, ids);
  ASSERT_FALSE(e.encode(std::string(4 * kMiB, 'x')));
  ASSERT_FALSE(e.encode(true));
  BytesSource in(sink.all());
  Decoder d(in);
  std::string s;
  failAbove = kMiB;
  platform::Error error = d.decode(s);
  failAbove = SIZE_MAX;
  EXPECT_TRUE(error.is(kLimit)) << error.message();
  EXPECT_NE(error.message().find("out of memory"), std::string::npos) << error.message();
  bool b = false;
  EXPECT_EQ(d.decode(b).message(), error.message());
}

TEST(DecoderLimit, CountAtTheLimitIsRefusedUnread) {
  // With a limit of 100, a count of 99 is read in full and a count of 100
  // fails before any byte of its message is taken from the stream.
  Bytes text99 = hex("0C 00 60") + Bytes(96, 'y');
  ASSERT_EQ(text99.size(), 99u);
  BytesSource ok(message(text99), 1);
  Decoder accepting(ok, {.message = 100});
  std::string s;
  ASSERT_FALSE(accepting.decode(s));
  EXPECT_EQ(s.size(), 96u);

  BytesSource refused(message(hex("0C 00 61") + Bytes(97, 'y')), 1);
  Decoder refusing(refused, {.message = 100});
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

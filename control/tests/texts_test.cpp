// The compact list of text and map from text to text: the same bytes on the
// wire as a vector of strings and a map, entries kept as received (lengths
// in any form, empty entries, a key twice), and the failures of a list that
// does not fit its message.
#include "control/codec/texts.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "control/codec/decoder.h"
#include "control/codec/encoder.h"
#include "control/tests/helpers.h"

namespace control {
namespace {

using namespace control::testing;
using Sites = std::vector<std::string>;

const Bytes kListDefinition65 = message(hex("FF 81 02 01 02 FF 82 00 01 0C 00 00"));
const Bytes kMapDefinition65 = message(hex("FF 81 04 01 02 FF 82 00 01 0C 01 0C 00 00"));

// What an encoder on a fresh stream writes for `value`.
template <class T>
Bytes encoded(const T& value) {
  TypeRegistry ids;
  RecordingSink sink;
  Encoder e(sink, ids);
  EXPECT_FALSE(e.encode(value));
  return sink.all();
}

TEST(TextList, SameBytesAsAVectorOfStringsEitherWay) {
  const Sites cases[] = {{}, {""}, {"abc"}, {"a", "", "b"}, {std::string(300, 'x'), "y"}, {std::string("a\0b", 3)}};
  for (const Sites& sites : cases) {
    SCOPED_TRACE(sites.size());
    const TextList list(sites);
    EXPECT_EQ(list.size(), sites.size());
    EXPECT_EQ(list.toVector(), sites);
    EXPECT_EQ(toHex(encoded(list)), toHex(encoded(sites)));

    BytesSource in(encoded(sites));
    Decoder d(in);
    TextList back{"left over"};
    ASSERT_FALSE(d.decode(back));
    EXPECT_EQ(back, list);
    EXPECT_EQ(back.toVector(), sites);
  }
}

TEST(TextList, LengthsInALongerFormAreReadAndKeptInTheShortest) {
  // "abc" with its length as FE 00 03, then "" as FF 00.
  BytesSource in(kListDefinition65 + message(hex("FF 82 00 02 FE 00 03 61 62 63 FF 00")));
  Decoder d(in);
  TextList list;
  ASSERT_FALSE(d.decode(list));
  EXPECT_EQ(list, (TextList{"abc", ""}));
  EXPECT_EQ(list.blockSize(), 5u);  // 03 'a' 'b' 'c' 00
}

TEST(TextList, AListThatDoesNotFitItsMessageFailsAndLeavesNoHalfList) {
  struct Case {
    const char* name;
    Bytes value;
    std::string error;
  };
  const Case cases[] = {
      {"a text longer than the message", hex("FF 82 00 02 01 61 05 61"),
       "text of 5 bytes is longer than the 1 bytes left in the message"},
      {"more entries than bytes", hex("FF 82 00 05 00"), "list of 5 elements is longer than the 1 bytes left in the message"},
      {"a length cut short", hex("FF 82 00 01 FE 00"), "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BytesSource in(kListDefinition65 + message(c.value));
    Decoder d(in);
    TextList list{"before"};
    EXPECT_EQ(d.decode(list).message(), c.error);
    EXPECT_TRUE(list.empty() || list == TextList{"before"});
  }
}

TEST(TextMap, PairsInTheOrderSentAKeyTwiceIncluded) {
  // Two pairs with the key "k", and one more.
  BytesSource in(kMapDefinition65 + message(hex("FF 82 00 03 01 6B 01 31 01 6A 00 01 6B 01 32")));
  Decoder d(in);
  TextMap map;
  ASSERT_FALSE(d.decode(map));
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [key, value] : map) pairs.emplace_back(key, value);
  EXPECT_EQ(pairs, (std::vector<std::pair<std::string, std::string>>{{"k", "1"}, {"j", ""}, {"k", "2"}}));

  TextMap one;
  one.insert("userID", "42");
  EXPECT_EQ(toHex(encoded(one)), toHex(encoded(std::map<std::string, std::string>{{"userID", "42"}})));
}

TEST(TextMap, NotDecodedFromAList) {
  BytesSource in(kListDefinition65 + message(hex("FF 82 00 01 01 61")));
  Decoder d(in);
  TextMap map;
  EXPECT_EQ(d.decode(map).message(),
            "type mismatch: cannot decode list of text (id 65) into map from text to text");
}

}  // namespace
}  // namespace control

// The decoder: its failure table, what it accepts, matching of record fields
// by name, compatibility and skipping of values it has no destination for.
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "control/calls/headers.h"
#include "control/codec/decoder.h"
#include "control/codec/encoder.h"
#include "control/tests/helpers.h"

namespace control {
namespace {

using namespace control::testing;
using Sites = std::vector<std::string>;
using Properties = std::map<std::string, std::string>;

const Bytes kListDefinition65 = message(hex("FF 81 02 01 02 FF 82 00 01 0C 00 00"));
const Bytes kMapDefinition65 = message(hex("FF 81 04 01 02 FF 82 00 01 0C 01 0C 00 00"));
const Bytes kResponseDefinition = hex("3A FF 81 03 01 01 08") + text("Response") + hex("01 FF 82 00 01 03 01 0D") +
                                  text("ServiceMethod") + hex("01 0C 00 01 03") + text("Seq") + hex("01 06 00 01 05") +
                                  text("Error") + hex("01 0C 00 00 00");

// A record definition of id 65 named "R" with the given fields (name, id).
Bytes recordDefinition65(const std::vector<std::pair<std::string, Bytes>>& fields) {
  Bytes p = hex("FF 81 03 01 01 01") + text("R") + hex("01 FF 82 00");
  if (!fields.empty()) {
    p = p + hex("01") + Bytes{static_cast<std::uint8_t>(fields.size())};
    for (const auto& [name, id] : fields) {
      p = p + (name.empty() ? hex("02") : hex("01") + message(text(name)) + hex("01")) + id + hex("00");
    }
  }
  return message(p + hex("00 00"));
}

enum class Dest { None, Bool, Text, Uint8, Int16, List, Map, Header };

platform::Error decodeInto(Dest dest, const Bytes& input, std::size_t chunk = 1 << 20) {
  BytesSource source(input, chunk);
  Decoder d(source);
  bool b = false;
  std::string s;
  std::uint8_t u8 = 0;
  std::int16_t i16 = 0;
  Sites list;
  Properties map;
  ResponseHeader header;
  switch (dest) {
    case Dest::None: return d.skip();
    case Dest::Bool: return d.decode(b);
    case Dest::Text: return d.decode(s);
    case Dest::Uint8: return d.decode(u8);
    case Dest::Int16: return d.decode(i16);
    case Dest::List: return d.decode(list);
    case Dest::Map: return d.decode(map);
    case Dest::Header: return d.decode(header);
  }
  return {};
}

TEST(DecoderFailures, Table) {
  Bytes deepList = hex("FF 82 00");
  for (int i = 0; i < 150; ++i) deepList.push_back(1);
  deepList = message(deepList);
  const Bytes selfList = message(hex("FF 81 02 01 02 FF 82 00 01 FF 82 00 00"));  // list of itself

  struct Case {
    const char* name;
    Dest dest;
    Bytes input;
    std::string error;  // the whole text, or a part of it when `exact` is false
    bool exact;
    ErrorCode code = kDecode;
  };
  const Case cases[] = {
      {"end before a message", Dest::Bool, {}, "EOF", true, kEof},
      {"end inside a count", Dest::Bool, hex("FE 01"), "unexpected EOF", true, kUnexpectedEof},
      {"end inside a message", Dest::Bool, hex("03 02 00"), "unexpected EOF", true, kUnexpectedEof},
      {"count of 2^30", Dest::Bool, hex("FC 40 00 00 00 02 00 01"), "invalid message length", true, kInvalidLength},
      {"count of 2^64-1", Dest::Bool, hex("F8 FF FF FF FF FF FF FF FF"), "invalid message length", true,
       kInvalidLength},
      {"count announcing 9 bytes", Dest::Bool, hex("F7 00"), "unsigned integer out of range", false},
      {"integer announcing 9 bytes", Dest::Bool, message(hex("02 00 80")), "unsigned integer out of range", false},
      {"definition of id 63", Dest::None, message(hex("7D 02 01 02 7E 00 01 0C 00 00")), "duplicate type received",
       false},
      {"second definition of id 65", Dest::List, kListDefinition65 + kListDefinition65, "duplicate type received",
       false},
      {"bytes after a definition", Dest::List,
       message(hex("FF 81 02 01 02 FF 82 00 01 0C 00 00 AA")) + message(hex("FF 82 00 00")), "extra data in buffer",
       true},
      {"definition with no kind", Dest::None, message(hex("FF 81 00")), "sets 0 kinds", false},
      {"value of an undefined id", Dest::List, message(hex("FF 8C 00 00")), "type id 70 not defined", true},
      {"map into a list", Dest::List, kMapDefinition65 + message(hex("FF 82 00 00")),
       "type mismatch: cannot decode map from text to text (id 65) into list of text", true},
      {"boolean into text", Dest::Text, hex("03 02 00 01"), "type mismatch: cannot decode boolean into text", true},
      {"signed into unsigned", Dest::Uint8, hex("03 04 00 02"),
       "type mismatch: cannot decode signed integer into uint8", true},
      {"record with no common field", Dest::Header, recordDefinition65({{"Other", hex("0C")}}) + message(hex("FF 82 00")),
       "no field of R (id 65) matches a field of record Response", false},
      {"record field of another kind", Dest::Header,
       recordDefinition65({{"Seq", hex("0C")}}) + message(hex("FF 82 00")), "type mismatch in field Seq", false},
      {"singleton not starting with 0", Dest::Bool, hex("03 02 01 01"), "corrupted data", false},
      {"field number beyond the definition", Dest::Header, kResponseDefinition + message(hex("FF 82 04 00 00")),
       "field number out of bounds", false},
      {"field description without a name", Dest::None, recordDefinition65({{"", hex("0C")}}),
       "record definition R (id 65) has a field with an empty name", true},
      {"text longer than the message", Dest::Text, message(hex("0C 00 05 61 62")),
       "text of 5 bytes is longer than the 2 bytes left in the message", true},
      {"number too large for uint8", Dest::Uint8, hex("05 06 00 FE 01 2C"), "value out of range: 300 does not fit uint8",
       true},
      {"number too small for int16", Dest::Int16, hex("06 04 00 FD 01 FF FF"),
       "value out of range: -65536 does not fit int16", true},
      {"list count beyond the message", Dest::List, kListDefinition65 + message(hex("FF 82 00 05 00")),
       "list of 5 elements is longer than the 1 bytes left in the message", true},
      {"values nested too deep", Dest::None, selfList + deepList, "nested more than 100 deep", false},
      {"dynamic value skipped", Dest::None, message(hex("10 00 00")), "cannot skip a dynamic value", true},
      {"a definition bigger than a stream may hold", Dest::List, recordDefinition(65, "R", fillerFields(200'000)),
       "type definitions on this stream take more than 1048576 bytes", true, kLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{1}}) {
      platform::Error e = decodeInto(c.dest, c.input, chunk);
      ASSERT_TRUE(e);
      if (c.exact) {
        EXPECT_EQ(e.message(), c.error);
      } else {
        EXPECT_NE(e.message().find(c.error), std::string::npos) << e.message();
      }
      EXPECT_EQ(e.code(), c.code) << e.message();
    }
  }
}

TEST(DecoderAccepts, EdgesOfTheFormat) {
  // A definition of id 64, the lowest a receiver accepts.
  {
    BytesSource in(message(hex("7F 02 01 02 FF 80 00 01 0C 00 00")) + message(hex("FF 80 00 01 01 78")));
    Decoder d(in);
    Sites list;
    ASSERT_FALSE(d.decode(list));
    EXPECT_EQ(list, Sites{"x"});
  }
  // Bytes after a value are ignored; any non-zero boolean is true; the stream
  // goes on with the next message.
  {
    BytesSource in(hex("05 02 00 01 FF FF") + hex("03 02 00 05") + hex("03 02 00 00"));
    Decoder d(in);
    bool a = false, b = false, c = true;
    ASSERT_FALSE(d.decode(a));
    ASSERT_FALSE(d.decode(b));
    ASSERT_FALSE(d.decode(c));
    EXPECT_TRUE(a);
    EXPECT_TRUE(b);
    EXPECT_FALSE(c);
    EXPECT_TRUE(d.decode(c).is(kEof));
  }
  // A record whose message ends before its terminating 0; fields that the
  // message lacks keep their values.
  {
    BytesSource in(kResponseDefinition + message(hex("FF 82 01 03 61 62 63")));
    Decoder d(in);
    ResponseHeader h{"old", 7, "kept"};
    ASSERT_FALSE(d.decode(h));
    EXPECT_EQ(h.serviceMethod, "abc");
    EXPECT_EQ(h.seq, 7u);
    EXPECT_EQ(h.error, "kept");
  }
  // A failed decode keeps the definitions received before it.
  {
    BytesSource in(kListDefinition65 + hex("03 02 01 01") + message(hex("FF 82 00 01 01 79")));
    Decoder d(in);
    bool b = false;
    Sites list;
    EXPECT_TRUE(d.decode(b));
    ASSERT_FALSE(d.decode(list));
    EXPECT_EQ(list, Sites{"y"});
  }
}

TEST(DecoderAccepts, MessagesOfEverySizeInARow) {
  // Large and small messages alternate, so that storage left from a large one
  // meets a smaller one that still takes more than one read.
  TypeRegistry ids;
  RecordingSink sink;
  Encoder e(sink, ids);
  const std::vector<std::string> texts = {std::string(60'000, 'a'), std::string(10'000, 'b'), "c",
                                          std::string(200'000, 'd'), std::string(5'000, 'e')};
  for (const std::string& t : texts) ASSERT_FALSE(e.encode(t));
  ASSERT_FALSE(e.encode(true));
  for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{4097}, std::size_t{1}}) {
    SCOPED_TRACE(chunk);
    BytesSource in(sink.all(), chunk);
    Decoder d(in);
    for (const std::string& t : texts) {
      std::string back;
      ASSERT_FALSE(d.decode(back));
      EXPECT_EQ(back, t);
    }
    bool b = false;
    ASSERT_FALSE(d.decode(b));
    EXPECT_TRUE(b);
  }
}

TEST(DecoderRecords, FieldsMatchByNameInAnyOrderAndExtraOnesAreSkipped) {
  // "Response" with its fields reversed and an unknown list field in between.
  const Bytes definition =
      message(hex("FF 81 03 01 01 08") + text("Response") + hex("01 FF 82 00 01 04") + hex("01 05") + text("Error") +
              hex("01 0C 00") + hex("01 05") + text("Extra") + hex("01 FF 84 00") + hex("01 03") + text("Seq") +
              hex("01 06 00") + hex("01 0D") + text("ServiceMethod") + hex("01 0C 00") + hex("00 00")) +
      message(hex("FF 83 02 01 02 FF 84 00 01 0C 00 00"));
  const Bytes value = message(hex("FF 82 01 04") + text("oops") + hex("01 02 01 61 01 62 01 09 01 03") + text("X.Y") +
                              hex("00"));
  for (std::size_t chunk : {std::size_t{1} << 20, std::size_t{1}}) {
    BytesSource in(definition + value, chunk);
    Decoder d(in);
    ResponseHeader h;
    ASSERT_FALSE(d.decode(h));
    EXPECT_EQ(h.serviceMethod, "X.Y");
    EXPECT_EQ(h.seq, 9u);
    EXPECT_EQ(h.error, "oops");
  }
}

TEST(DecoderMaps, KeyTwiceKeepsTheLaterValue) {
  BytesSource in(kMapDefinition65 + message(hex("FF 82 00 02 01 6B 01 31 01 6B 01 32")));
  Decoder d(in);
  Properties m{{"stale", "x"}};
  ASSERT_FALSE(d.decode(m));
  EXPECT_EQ(m, (Properties{{"k", "2"}}));
}

// Fields that the destination lacks are skipped by their encodings, kind by
// kind; a wrong skip would misplace the field after them.
struct Everything {
  double f = 0;
  std::complex<double> c;
  std::vector<std::uint8_t> bytes;
  std::map<std::string, std::int32_t> counts;
  ResponseHeader nested;
  std::vector<ResponseHeader> list;
  std::string tail;
  static void describeControlType(RecordBuilder<Everything>& b) {
    b.name("Everything")
        .field<&Everything::f>("F")
        .field<&Everything::c>("C")
        .field<&Everything::bytes>("B")
        .field<&Everything::counts>("M")
        .field<&Everything::nested>("R")
        .field<&Everything::list>("L")
        .field<&Everything::tail>("Tail");
  }
};

struct TailOnly {
  std::string tail;
  static void describeControlType(RecordBuilder<TailOnly>& b) { b.field<&TailOnly::tail>("Tail"); }
};

TEST(DecoderSkips, EveryKindTheFormatHas) {
  TypeRegistry ids;
  RecordingSink sink;
  Encoder e(sink, ids);
  Everything all{1.5, {2, -3}, {1, 2, 3}, {{"a", -1}, {"b", 70000}}, {"S.M", 4, "err"}, {{"x", 1, ""}, {}}, "end"};
  ASSERT_FALSE(e.encode(all));
  const Bytes encoded = sink.all();

  {
    BytesSource in(encoded);
    Decoder d(in);
    TailOnly t;
    ASSERT_FALSE(d.decode(t));
    EXPECT_EQ(t.tail, "end");
  }
  {
    BytesSource in(encoded);
    Decoder d(in);
    Everything back;
    ASSERT_FALSE(d.decode(back));
    EXPECT_EQ(back.f, 1.5);
    EXPECT_EQ(back.c, std::complex<double>(2, -3));
    EXPECT_EQ(back.bytes, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(back.counts, (std::map<std::string, std::int32_t>{{"a", -1}, {"b", 70000}}));
    EXPECT_EQ(back.nested.serviceMethod, "S.M");
    EXPECT_EQ(back.nested.error, "err");
    ASSERT_EQ(back.list.size(), 2u);
    EXPECT_EQ(back.list[0].serviceMethod, "x");
    EXPECT_EQ(back.tail, "end");
  }
  {
    BytesSource in(encoded + hex("03 02 00 01"));
    Decoder d(in);
    bool b = false;
    ASSERT_FALSE(d.skip());
    ASSERT_FALSE(d.decode(b));
    EXPECT_TRUE(b);
  }

  // A fixed-length array, which this side never sends: [3]int as field "A".
  const Bytes arrayDefinition = message(hex("FF 81 01 01 02 FF 82 00 01 04 01 06 00 00"));
  const Bytes record = message(hex("FF 83 03 01 01 01") + text("R") + hex("01 FF 84 00 01 02") + hex("01 01") +
                               text("A") + hex("01 FF 82 00") + hex("01 04") + text("Tail") + hex("01 0C 00") +
                               hex("00 00"));
  const Bytes value = message(hex("FF 84 01 03 02 04 06 01 02") + text("ok") + hex("00"));
  BytesSource in(arrayDefinition + record + value);
  Decoder d(in);
  TailOnly t;
  ASSERT_FALSE(d.decode(t));
  EXPECT_EQ(t.tail, "ok");
}

// A record that contains a list of itself.
struct Node {
  std::vector<Node> kids;
  Sites tags;
  static void describeControlType(RecordBuilder<Node>& b) {
    b.name("Node").field<&Node::kids>("Kids").field<&Node::tags>("Tags");
  }
};

// The list of 65 under `id`.
Bytes listOf65(std::int64_t id) { return framed(intBytes(-id) + hex("02 01 02") + intBytes(id) + hex("00 01 FF 82 00 00")); }

TEST(DecoderPlans, ADefinitionRebuildsWhatWaitedForIt) {
  // 65 is a record whose field Kids is of type 66, defined only after a
  // value of 65 has failed for the want of it.
  BytesSource in(recordDefinition(65, "R", {{"Kids", 66}}) + framed(hex("FF 82 00")) + listOf65(66) +
                 framed(hex("FF 82 01 01 00 00")));
  Decoder d(in);
  Node n;
  platform::Error e = d.decode(n);
  EXPECT_NE(e.message().find("type id 66 not defined"), std::string::npos) << e.message();
  ASSERT_FALSE(d.decode(n));
  EXPECT_EQ(n.kids.size(), 1u);
}

TEST(DecoderPlans, NoPlanIsLeftPointingAtOneThatFailed) {
  // 65: record {Kids: 66, Tags: 70}; 66: list of 65. A value of 65 fails on
  // the undefined 70 after the plan of 66 has been made around the plan of
  // 65 still in the making. Once 70 is defined (as a map, which a list
  // field cannot take), a list of 65 must fail on Tags again, not reach the
  // plan that the definition of 70 threw away.
  BytesSource in(recordDefinition(65, "R", {{"Kids", 66}, {"Tags", 70}}) + listOf65(66) + framed(hex("FF 82 00")) +
                 framed(intBytes(-70) + hex("04 01 02") + intBytes(70) + hex("00 01 0C 01 0C 00 00")) +
                 framed(hex("FF 84 00 01 00")));
  Decoder d(in);
  Node n;
  platform::Error e = d.decode(n);
  EXPECT_NE(e.message().find("type id 70 not defined"), std::string::npos) << e.message();
  std::vector<Node> list;
  e = d.decode(list);
  EXPECT_NE(e.message().find("type mismatch"), std::string::npos) << e.message();
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace control

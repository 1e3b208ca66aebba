// Golden bytes: the encoder's, the client's and the server's output against
// the exact bytes that the peers of the control channel exchange.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "control/bytes/bytes.h"
#include "control/calls/client.h"
#include "control/calls/headers.h"
#include "control/calls/server.h"
#include "control/codec/encoder.h"
#include "control/tests/helpers.h"
#include "platform/io_threads.h"

namespace control {
namespace {

using namespace control::testing;
using Sites = std::vector<std::string>;
using Properties = std::map<std::string, std::string>;

// Pins the bytes of the control channel, from single integers up to whole calls, by comparing
// output with literals rather than with a round trip. Integers are written with ByteWriter and
// read back with ByteReader. Messages come either from a bare Encoder on a Stream or from a
// Session, where a real client calls a real server and both ends' writes are logged. Type ids
// depend on the order in which a registry first meets the types, so each message case builds its
// own Stream or Session and registers or calls in a set order.
TEST(GoldenIntegers, EncodeAndReadBack) {
  struct Case {
    bool isSigned;
    std::int64_t value;  // unsigned cases use the bits
    const char* bytes;
  };
  // Values below 128 take one byte; larger ones take a byte of 256 minus the digit count, then the
  // digits, highest first: 256 is FE 01 00. Signed values are shifted left by one, negatives
  // complemented first and given a low 1 bit: 65 becomes 130 (FF 82), -65 becomes 129 (FF 81).
  const Case cases[] = {
      {false, 0, "00"},
      {false, 127, "7F"},
      {false, 128, "FF 80"},
      {false, 255, "FF FF"},
      {false, 256, "FE 01 00"},
      {false, 65536, "FD 01 00 00"},
      {false, -1, "F8 FF FF FF FF FF FF FF FF"},  // 2^64 - 1
      {true, 0, "00"},
      {true, 1, "02"},
      {true, -1, "01"},
      {true, 2, "04"},
      {true, -2, "03"},
      {true, 63, "7E"},
      {true, -64, "7F"},
      {true, 64, "FF 80"},
      {true, 65, "FF 82"},
      {true, -65, "FF 81"},
      {true, 66, "FF 84"},
      {true, -66, "FF 83"},
      {true, 67, "FF 86"},
      {true, -67, "FF 85"},
      {true, INT64_MIN, "F8 FF FF FF FF FF FF FF FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    ByteWriter w;
    if (c.isSigned) {
      w.putInt(c.value);
    } else {
      w.putUint(static_cast<std::uint64_t>(c.value));
    }
    Bytes payload(w.payload().begin(), w.payload().end());
    // Compared as text, so the table must keep toHex's form: upper-case digits with single spaces.
    EXPECT_EQ(toHex(payload), c.bytes);

    Bytes input = hex(c.bytes);
    ByteReader r(input);
    if (c.isSigned) {
      std::int64_t v = 0;
      ASSERT_FALSE(r.readInt(v));
      EXPECT_EQ(v, c.value);
    } else {
      std::uint64_t v = 0;
      ASSERT_FALSE(r.readUint(v));
      EXPECT_EQ(v, static_cast<std::uint64_t>(c.value));
    }
    // Catches a reader that gets the value right but leaves bytes behind, which would shift
    // whatever follows in a stream.
    EXPECT_TRUE(r.empty());
  }

  // The reader also takes a longer form than the writer produces: FE announces two digits, 00 05,
  // which give 5, though the writer would emit just 05.
  Bytes leadingZero = hex("FE 00 05");
  ByteReader r(leadingZero);
  std::uint64_t v = 0;
  ASSERT_FALSE(r.readUint(v));
  EXPECT_EQ(v, 5u);
}

// --- message bytes --------------------------------------------------------------

const Bytes kResponseDefinition = hex("3A FF 81 03 01 01 08") + text("Response") + hex("01 FF 82 00 01 03 01 0D") +
                                  text("ServiceMethod") + hex("01 0C 00 01 03") + text("Seq") + hex("01 06 00 01 05") +
                                  text("Error") + hex("01 0C 00 00 00");
// 0x1B counts 27 bytes: FF 82 is id 65, 01 steps to the first field, 16 is the name's length of
// 22, and 00 ends the record. Sequence number 0 is left out, as zero fields are.
const Bytes kBlockSitesHeader0 = hex("1B FF 82 01 16") + text("VarnelProxy.BlockSites") + hex("00");
// With sequence number 1 the field appears as 01 01, a step of one field and then the value, so
// the count grows by two to 0x1D.
const Bytes kBlockSitesHeader1 = hex("1D FF 82 01 16") + text("VarnelProxy.BlockSites") + hex("01 01 00");
// FF 84 is id 66; the 00 after it precedes a value that is not a record. Then come one entry, its
// length 3 and "abc".
const Bytes kListAbc66 = hex("08 FF 84 00 01 03 61 62 63");
const Bytes kTrue = hex("03 02 00 01");
// A definition carries the negated id: -66 is FF 83, while the FF 84 further on is 66 itself.
const Bytes kEmptyRecordDefinition66 = hex("0A FF 83 03 01 02 FF 84 00 00 00");
const Bytes kEmptyRecord66 = hex("03 FF 84 00");

// One encoder on a fresh registry, as in a new process.
struct Stream {
  TypeRegistry ids;
  RecordingSink sink;
  // Declared after sink and ids because its initializer uses both, and members are built in
  // declaration order.
  Encoder encoder{sink, ids};
};

// A client and a server over an in-memory connection, each with the ids of
// a fresh process, recording what each side writes.
struct Session {
  // Two registries, so the client's types do not use up ids on the server's side: each side's
  // header gets 65 and its next new type 66.
  TypeRegistry clientIds, serverIds;
  platform::IoThreads io{1};
  Server server{serverIds};
  std::unique_ptr<ServedPipe> pipe;
  std::shared_ptr<WriteLog> clientLog;
  std::shared_ptr<Client> client;

  Session() {
    Service s("VarnelProxy");
    auto yes = [](const Sites&, bool& reply) {
      reply = true;
      return platform::Error();
    };
    s.addMethod<Sites, bool>("BlockSites", yes).addMethod<Sites, bool>("ResetProxy", yes);
    s.addMethod<Properties, bool>("UpdateProperties", [](const Properties&, bool& reply) {
      reply = true;
      return platform::Error();
    });
    EXPECT_FALSE(server.registerService(std::move(s)));
    pipe = std::make_unique<ServedPipe>(server, io.first().get_executor());
    auto recording = std::make_unique<RecordingConnection>(pipe->takePeer());
    // Taken before the connection moves into the client; the log is shared and stays readable
    // afterwards.
    clientLog = recording->log();
    client = Client::start(std::move(recording), clientIds);
  }
  ~Session() {
    // The client goes first because it holds the pipe's other end. ServedPipe's destructor waits
    // for the server to end the connection, and with the peer taken it has no end of its own to
    // close.
    client.reset();
    pipe.reset();
  }
  template <class Arg>
  platform::Error call(const std::string& method, const Arg& arg) {
    // The reply value is dropped; cases look only at whether the call failed and at the logged
    // bytes.
    bool reply = false;
    return client->call(method, arg, reply);
  }
  std::vector<Bytes> clientWrites() { return clientLog->writes(); }
  // RecordingConnection logs bytes before passing them on, so once a call has returned with its
  // reply, that reply is already here.
  std::vector<Bytes> serverWrites() { return pipe->serverWrites(); }
};

struct GoldenCase {
  const char* name;
  std::function<std::vector<Bytes>()> produce;  // the writes, each in one piece
  // One element per write, so the expectation also fixes which messages travel together.
  std::vector<Bytes> expected;
};

TEST(GoldenMessages, MatchByteForByte) {
  const std::string illFormed = "rpc: service/method request ill-formed: VarnelProxy";
  const std::string noMethod = "rpc: can't find method VarnelProxy.blocksites";
  const GoldenCase cases[] = {
      {"true", [] { Stream s; s.encoder.encode(true); return s.sink.writes(); }, {hex("03 02 00 01")}},
      {"false", [] { Stream s; s.encoder.encode(false); return s.sink.writes(); }, {hex("03 02 00 00")}},
      {"unsigned 300 alone",
       [] { Stream s; s.encoder.encode(std::uint64_t{300}); return s.sink.writes(); },
       {hex("05 06 00 FE 01 2C")}},
      {"empty list of text under id 66",
       [] {
         Stream s;
         // Uses up id 65, as the request header does in a client, so that the list gets 66.
         s.ids.idOf(typeOf<RequestHeader>());
         s.encoder.encode(Sites{});
         return s.sink.writes();
       },
       {kListDefinition66, hex("04 FF 84 00 00")}},
      {"list abc under id 66",
       [] {
         Stream s;
         s.ids.idOf(typeOf<RequestHeader>());
         s.encoder.encode(Sites{"abc"});
         return s.sink.writes();
       },
       {kListDefinition66, kListAbc66}},
      {"text map under id 67",
       [] {
         Stream s;
         s.ids.idOf(typeOf<RequestHeader>());
         // With 65 and 66 taken, the map gets 67, whose signed form is 134, hence FF 86 in the
         // expected bytes.
         s.ids.idOf(typeOf<Sites>());
         s.encoder.encode(Properties{});
         return s.sink.writes();
       },
       {hex("0E FF 85 04 01 02 FF 86 00 01 0C 01 0C 00 00"), hex("04 FF 86 00 00")}},
      {"map userID:42 under id 66",
       [] {
         Stream s;
         s.ids.idOf(typeOf<RequestHeader>());
         s.encoder.encode(Properties{{"userID", "42"}});
         return s.sink.writes();
       },
       {hex("0E FF 83 04 01 02 FF 84 00 01 0C 01 0C 00 00"), hex("0E FF 84 00 01 06 75 73 65 72 49 44 02 34 32")}},
      {"empty record under id 66",
       [] {
         Stream s;
         // The response header takes 65 here, as on the server, where the empty record is the next
         // type to need an id.
         s.ids.idOf(typeOf<ResponseHeader>());
         s.encoder.encode(EmptyRecord{});
         return s.sink.writes();
       },
       {kEmptyRecordDefinition66, kEmptyRecord66}},
      {"definition once per stream, again on a new stream",
       [] {
         Stream s;
         s.ids.idOf(typeOf<RequestHeader>());
         s.encoder.encode(Sites{"abc"});
         s.encoder.encode(Sites{"abc"});
         RecordingSink second;
         // Shares the registry but not the stream: the list keeps id 66, yet its definition goes
         // out again, since a new reader has not seen it.
         Encoder other(second, s.ids);
         other.encode(Sites{"abc"});
         auto writes = s.sink.writes();
         for (auto& w : second.writes()) writes.push_back(w);
         return writes;
       },
       {kListDefinition66, kListAbc66, kListAbc66, kListDefinition66, kListAbc66}},
      {"first call of a process: 98-byte request in one write",
       [] {
         Session s;
         EXPECT_FALSE(s.call("VarnelProxy.BlockSites", Sites{"abc"}));
         return s.clientWrites();
       },
       {kRequestDefinition + kBlockSitesHeader0 + kListDefinition66 + kListAbc66}},
      {"first reply of a process: 91 bytes in one write",
       [] {
         Session s;
         EXPECT_FALSE(s.call("VarnelProxy.BlockSites", Sites{"abc"}));
         return s.serverWrites();
       },
       {kResponseDefinition + kBlockSitesHeader0 + kTrue}},
      {"second call carries no definitions",
       [] {
         Session s;
         EXPECT_FALSE(s.call("VarnelProxy.BlockSites", Sites{"abc"}));
         EXPECT_FALSE(s.call("VarnelProxy.BlockSites", Sites{"abc"}));
         auto c = s.clientWrites(), r = s.serverWrites();
         // The second write of each side; at() throws if a side wrote only once, instead of
         // reading past the end.
         return std::vector<Bytes>{c.at(1), r.at(1)};
       },
       {kBlockSitesHeader1 + kListAbc66, kBlockSitesHeader1 + kTrue}},
      {"failed replies: the empty record defined once",
       [] {
         Session s;
         // A name without a dot fails as ill-formed, and the next, in the wrong case, as unknown.
         // In the first reply the sequence number is 0 and omitted, so the error field is reached
         // by a step of 02; in the second, 01 01 01 is the number 1 followed by a step of one.
         // message() serves here also as a length prefix for the error text.
         EXPECT_TRUE(s.call("VarnelProxy", Sites{"abc"}));
         EXPECT_TRUE(s.call("VarnelProxy.blocksites", Sites{"abc"}));
         return s.serverWrites();
       },
       {kResponseDefinition +
            message(hex("FF 82 01 0B") + text("VarnelProxy") + hex("02") + message(text(illFormed)) + hex("00")) +
            kEmptyRecordDefinition66 + kEmptyRecord66,
        message(hex("FF 82 01 16") + text("VarnelProxy.blocksites") + hex("01 01 01") + message(text(noMethod)) +
                hex("00")) +
            kEmptyRecord66}},
      {"ResetProxy as the first call",
       [] {
         Session s;
         EXPECT_FALSE(s.call("VarnelProxy.ResetProxy", Sites{}));
         return s.clientWrites();
       },
       {kRequestDefinition + hex("1B FF 82 01 16") + text("VarnelProxy.ResetProxy") + hex("00") + kListDefinition66 +
        hex("04 FF 84 00 00")}},
      {"UpdateProperties as the only call: the map under id 66",
       [] {
         Session s;
         // No list has been sent, so the map is the first argument type and takes 66.
         EXPECT_FALSE(s.call("VarnelProxy.UpdateProperties", Properties{{"userID", "42"}}));
         return s.clientWrites();
       },
       {kRequestDefinition + hex("21 FF 82 01 1C") + text("VarnelProxy.UpdateProperties") + hex("00") +
        hex("0E FF 83 04 01 02 FF 84 00 01 0C 01 0C 00 00") + hex("0E FF 84 00 01 06 75 73 65 72 49 44 02 34 32")}},
      {"UpdateProperties after a list call: the map under id 67",
       [] {
         Session s;
         // This call gives 66 to the list and sequence number 0 to itself, leaving 67 and 1 for
         // the map's call, whose write alone is compared.
         EXPECT_FALSE(s.call("VarnelProxy.BlockSites", Sites{"abc"}));
         EXPECT_FALSE(s.call("VarnelProxy.UpdateProperties", Properties{}));
         return std::vector<Bytes>{s.clientWrites().at(1)};
       },
       {hex("23 FF 82 01 1C") + text("VarnelProxy.UpdateProperties") + hex("01 01 00") +
        hex("0E FF 85 04 01 02 FF 86 00 01 0C 01 0C 00 00") + hex("04 FF 86 00 00")}},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> got = c.produce();
    // Must stop the test on a mismatch, because the loop below indexes expected by got's size.
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(toHex(got[i]), toHex(c.expected[i])) << "write " << i;
  }
}

TEST(GoldenMessages, WorkedExampleSizes) {
  // 48 bytes of header definition, 28 of header, 13 of list definition and 9 of list make 98; the
  // reply's 59, 28 and 4 make 91. A slip in a shared constant shows up here apart from any encoder
  // output.
  EXPECT_EQ((kRequestDefinition + kBlockSitesHeader0 + kListDefinition66 + kListAbc66).size(), 98u);
  EXPECT_EQ((kResponseDefinition + kBlockSitesHeader0 + kTrue).size(), 91u);
}

}  // namespace
}  // namespace control

// Control calls: concurrent callers, out-of-order replies, the server's and
// the client's failure tables, closing, registration, and calls over TCP.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/calls/client.h"
#include "control/calls/headers.h"
#include "control/calls/server.h"
#include "control/codec/decoder.h"
#include "control/codec/encoder.h"
#include "control/tests/helpers.h"
#include "platform/io_threads.h"
#include "platform/log.h"

namespace control {
namespace {

using namespace control::testing;
using Sites = std::vector<std::string>;
using Properties = std::map<std::string, std::string>;

// A server with a "Test" service: Echo answers the first entry, Slow waits
// for the gate first, Fail returns an error, Props answers the map's size.
class CallsTest : public ::testing::Test {
 protected:
  // Registration happens once here, before a test can open a connection. The handlers show the
  // contract of a remote method: they fill the reply slot and return an empty error for success,
  // or return an error with a text.
  CallsTest() {
    Service s("Test");
    s.addMethod<Sites, std::string>("Echo", [](const Sites& sites, std::string& reply) {
      reply = sites.empty() ? "" : sites.front();
      return platform::Error();
    });
    // Slow announces itself before it blocks, so a test can wait on slowStarted_ and know that the
    // call is inside its handler. It takes front() without a check, so callers must send at least
    // one entry; Echo accepts an empty list.
    s.addMethod<Sites, std::string>("Slow", [this](const Sites& sites, std::string& reply) {
      slowStarted_.open();
      slowGate_.wait();
      reply = sites.front();
      return platform::Error();
    });
    s.addMethod<Sites, bool>("Fail", [](const Sites&, bool&) { return platform::Error("no can do"); });
    s.addMethod<Properties, std::int64_t>("Props", [](const Properties& p, std::int64_t& reply) {
      reply = static_cast<std::int64_t>(p.size());
      return platform::Error();
    });
    // An Error tests true when it holds a failure, so EXPECT_FALSE means success here and in the
    // tests below.
    EXPECT_FALSE(server_.registerService(std::move(s)));
  }
  // The body of the destructor runs before the members are destroyed. Opening the gate here lets a
  // Slow handler that is still parked finish while the gates and the server exist.
  // CloseEndsWaitingCallsAndRefusesNewOnes relies on this, since it never opens the gate itself.
  ~CallsTest() override { slowGate_.open(); }

  // Every call makes a separate connection to the same server_. The pipe stays in pipes_ until the
  // fixture ends, while the client gets the peer end taken from it. A small maxReadSize makes
  // messages arrive in pieces.
  std::shared_ptr<Client> connect(std::size_t maxReadSize = std::numeric_limits<std::size_t>::max()) {
    pipes_.push_back(std::make_unique<ServedPipe>(server_, io_.first().get_executor(), maxReadSize));
    return Client::start(pipes_.back()->takePeer(), clientIds_);
  }

  // Client and server number their types in separate registries, as two processes would. Both are
  // fresh for each test, which makes ids in expected texts predictable, such as the 67 in
  // ErrorRepliesKeepTheConnectionServing.
  TypeRegistry clientIds_, serverIds_;
  // The connections' thread: both ends of every connection run there.
  platform::IoThreads io_{1};
  Server server_{serverIds_};
  Gate slowStarted_, slowGate_;
  // Declared last and therefore destroyed first, before the server and the thread that the pipes
  // were built on.
  std::vector<std::unique_ptr<ServedPipe>> pipes_;
};

TEST_F(CallsTest, SecondCallAnsweredFirstEachCallerGetsItsOwnReply) {
  auto client = connect();
  std::string slowReply;
  auto slow = std::async(std::launch::async, [&] { return client->call("Test.Slow", Sites{"first"}, slowReply); });
  // Without this wait Echo could reach the server before Slow, and the test would no longer prove
  // that a later call overtakes one in progress.
  slowStarted_.wait();
  std::string fastReply;
  ASSERT_FALSE(client->call("Test.Echo", Sites{"second"}, fastReply));
  EXPECT_EQ(fastReply, "second");
  slowGate_.open();
  ASSERT_FALSE(slow.get());
  EXPECT_EQ(slowReply, "first");
  // Checked again after the slow reply has arrived, to show that it went into its own slot and did
  // not overwrite this one.
  EXPECT_EQ(fastReply, "second");
}

TEST_F(CallsTest, ManyThreadsOnOneClientWithTinyReads) {
  // With reads of at most 3 bytes, headers and bodies are split across many reads while eight
  // threads share the connection.
  auto client = connect(3);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing t while the threads
    // run; the counter is shared by reference and is atomic for that reason.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::string want = std::to_string(t) + "/" + std::to_string(i), got;
        // Each of the 400 calls sends a text of its own, such as "3/17", so a reply handed to the
        // wrong caller shows up as a mismatch. A returned error counts as wrong too, and then got
        // is not compared.
        if (client->call("Test.Echo", Sites{want}, got) || got != want) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(CallsTest, ErrorRepliesKeepTheConnectionServing) {
  auto client = connect();
  struct Case {
    std::string method;
    bool sendMap;
    std::string error;
  };
  // The order matters: ids are given out as types are first sent, so the map gets 67 only because
  // calls with lists went before it. "Test.Echo.Extra" shows that the name is split at its last
  // dot: the service looked up is "Test.Echo", which does not exist. A split at the first dot
  // would have found "Test" and complained about the method instead.
  const Case cases[] = {
      {"Test", false, "rpc: service/method request ill-formed: Test"},
      {"Nope.Echo", false, "rpc: can't find service Nope.Echo"},
      {"Test.echo", false, "rpc: can't find method Test.echo"},
      {"Test.Echo.Extra", false, "rpc: can't find service Test.Echo.Extra"},
      // The client numbered the request header 65 and the list 66 before.
      {"Test.Echo", true, "type mismatch: cannot decode map from text to text (id 67) into list of text"},
      {"Test.Fail", false, "no can do"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    bool reply = true;  // a failed call leaves the slot alone
    platform::Error e = c.sendMap ? client->call(c.method, Properties{{"k", "v"}}, reply)
                                  : client->call(c.method, Sites{"x"}, reply);
    EXPECT_EQ(e.message(), c.error);
    EXPECT_TRUE(e.is(kServerError));
    EXPECT_TRUE(reply);
    std::string echo;
    // A good call after each failure proves that the server consumed the argument of the refused
    // request; leftover bytes would be taken for the next request header.
    ASSERT_FALSE(client->call("Test.Echo", Sites{"still here"}, echo));
    EXPECT_EQ(echo, "still here");
  }
  std::int64_t size = 0;
  // The map type was already defined on this connection by the rejected call above. A decoder
  // refuses a second definition of an id, so this call works only if the server kept the first
  // one.
  ASSERT_FALSE(client->call("Test.Props", Properties{{"a", "1"}, {"b", "2"}}, size));
  EXPECT_EQ(size, 2);
}

TEST_F(CallsTest, CloseEndsWaitingCallsAndRefusesNewOnes) {
  auto client = connect();
  std::string reply;
  auto slow = std::async(std::launch::async, [&] { return client->call("Test.Slow", Sites{"x"}, reply); });
  slowStarted_.wait();
  ASSERT_FALSE(client->close());
  // Getting the slow result first also ends that thread's use of reply, which the next call
  // shares.
  EXPECT_EQ(slow.get().message(), "connection is shut down");
  EXPECT_EQ(client->call("Test.Echo", Sites{"x"}, reply).message(), "connection is shut down");
  EXPECT_EQ(client->close().message(), "connection is shut down");
}

TEST_F(CallsTest, ClientThatSendsNothingEndsTheLoopSilently) {
  std::ostringstream log;
  platform::setLogStream(&log);
  {
    ServedPipe pipe(server_, io_.first().get_executor());
    // The peer end is used directly, without a Client, so that not a single byte is sent before
    // the close.
    pipe.peer().close();
    pipe.join();
    EXPECT_TRUE(pipe.serverWrites().empty());
  }
  // The log stream is a local object, so the global pointer to it is cleared before it goes out of
  // scope. The pipe has ended by then, so its log lines would have been captured.
  platform::setLogStream(nullptr);
  EXPECT_EQ(log.str(), "");
}

TEST_F(CallsTest, UndecodableRequestHeaderClosesWithoutReply) {
  ServedPipe pipe(server_, io_.first().get_executor());
  // The bytes form a valid message: a length of 3, the type boolean, a 0 before the single value,
  // and the value 1. Framing therefore succeeds and only the decoding into a header fails.
  Bytes garbage = hex("03 02 00 01");  // a boolean where a header belongs
  ASSERT_FALSE(pipe.peer().write(garbage));
  pipe.join();
  EXPECT_TRUE(readExactly(pipe.peer(), 1).empty());
  EXPECT_TRUE(pipe.serverWrites().empty());
}

TEST(ServerRegistration, LogsOtherOperationsAndRefusesDuplicates) {
  std::ostringstream log;
  platform::setLogStream(&log);
  Server server;
  Service s("VarnelProxy");
  s.addMethod<Sites, bool>("BlockSites", [](const Sites&, bool&) { return platform::Error(); });
  s.addOtherOperation("CloseClientConnections", 1);
  EXPECT_FALSE(server.registerService(std::move(s)));
  platform::setLogStream(nullptr);
  std::string line = log.str();
  const std::string want = "method CloseClientConnections has wrong number of ins: 1\n";
  // This must stop the test if it fails, because the unsigned subtraction below would wrap around
  // for a shorter line.
  ASSERT_GE(line.size(), want.size());
  EXPECT_EQ(line.substr(line.size() - want.size()), want);
  // Only the length of the prefix is compared, not its text. Anything beyond one prefix and one
  // message, such as a second line, would make the total too long.
  EXPECT_EQ(line.size(), platform::logPrefix().size() + want.size());  // one line

  Service again("VarnelProxy");
  again.addMethod<Sites, bool>("BlockSites", [](const Sites&, bool&) { return platform::Error(); });
  EXPECT_TRUE(server.registerService(std::move(again)).is(kRegistration));
  // A service without a remote method is refused even though its name is free.
  EXPECT_TRUE(server.registerService(Service("Empty")).is(kRegistration));
}

// A peer that plays the server by hand, to send replies that a real server
// would not.
struct ScriptedServer {
  // The order of the steps matters. The log is fetched before the recording connection is moved
  // into the client, and the end exists before the encoder and decoder that are built on it.
  explicit ScriptedServer(ClientOptions options = {}) {
    auto [a, b] = connectionPair(io.first().get_executor(), io.first().get_executor());
    auto recording = std::make_unique<RecordingConnection>(std::move(a));
    clientLog = recording->log();
    end = std::make_unique<BlockingConnection>(std::move(b));
    client = Client::start(std::move(recording), clientIds, options);
    encoder = std::make_unique<Encoder>(*end, serverIds);
    decoder = std::make_unique<Decoder>(*end);
  }
  // Closing this end first lets the client see its connection end before the last reference held
  // here is dropped.
  ~ScriptedServer() {
    end->close();
    client.reset();
  }
  // Decodes the header and then skips the argument, so that the stream stands at the next request
  // header. Calling it also proves that the client has sent its whole request.
  RequestHeader readRequest() {
    RequestHeader h;
    EXPECT_FALSE(decoder->decode(h));
    EXPECT_FALSE(decoder->skip());
    return h;
  }
  template <class Body>
  void reply(std::uint64_t seq, const std::string& error, const Body& body) {
    // A reply is two messages, header and then body, and the body is sent whether or not the
    // header carries an error.
    EXPECT_FALSE(encoder->encode(ResponseHeader{"Test.Echo", seq, error}));
    EXPECT_FALSE(encoder->encode(body));
  }

  // Declared first so that the thread outlives the connections, the client and the codecs that
  // depend on it.
  platform::IoThreads io{1};
  TypeRegistry clientIds, serverIds;
  std::shared_ptr<WriteLog> clientLog;  // what the client wrote
  std::unique_ptr<Transport> end;
  std::shared_ptr<Client> client;
  std::unique_ptr<Encoder> encoder;
  std::unique_ptr<Decoder> decoder;
};

TEST(ClientReplies, SequenceNumbersAndUnknownRepliesDropped) {
  ScriptedServer s;
  for (std::uint64_t want = 0; want < 3; ++want) {
    bool reply = false;
    // The call blocks until its reply arrives, so it runs on another thread while this one plays
    // the server.
    auto call = std::async(std::launch::async, [&] { return s.client->call("Test.Echo", Sites{"a"}, reply); });
    RequestHeader h = s.readRequest();
    EXPECT_EQ(h.seq, want);
    EXPECT_EQ(h.serviceMethod, "Test.Echo");
    s.reply(h.seq + 100, "", std::string("no caller"));  // matches no call: read and dropped
    // The reply before this one carried a text although the caller expects a boolean. Reaching
    // this header shows that the unmatched body was skipped without being decoded into the
    // caller's slot.
    s.reply(h.seq, "", true);
    ASSERT_FALSE(call.get());
    EXPECT_TRUE(reply);
  }
}

TEST(ClientReplies, ConnectionEndsWhileCallWaitsThenShutDown) {
  ScriptedServer s;
  bool reply = false;
  auto call = std::async(std::launch::async, [&] { return s.client->call("Test.Echo", Sites{"a"}, reply); });
  // Waiting for the request ensures that the call is pending when the connection ends; otherwise
  // it might be refused outright with another error.
  s.readRequest();
  s.end->close();
  EXPECT_EQ(call.get().message(), "unexpected EOF");
  const auto writes = s.clientLog->writes().size();
  EXPECT_EQ(s.client->call("Test.Echo", Sites{"a"}, reply).message(), "connection is shut down");
  // An unchanged count of writes shows that the second call was refused before anything went out.
  EXPECT_EQ(s.clientLog->writes().size(), writes);
}

TEST(ClientReplies, BodyThatDoesNotDecodeFailsTheCallAndStopsTheClient) {
  ScriptedServer s;
  bool reply = false;
  auto call = std::async(std::launch::async, [&] { return s.client->call("Test.Echo", Sites{"a"}, reply); });
  RequestHeader h = s.readRequest();
  s.reply(h.seq, "", std::string("not a boolean"));
  EXPECT_EQ(call.get().message(), "reading body type mismatch: cannot decode text into boolean");
  // The reader stops after completing that call: a call made meanwhile fails
  // with the decoder's own text, any later one as shut down.
  const std::string next = s.client->call("Test.Echo", Sites{"a"}, reply).message();
  EXPECT_TRUE(next == "connection is shut down" || next == "type mismatch: cannot decode text into boolean") << next;
  EXPECT_EQ(s.client->call("Test.Echo", Sites{"a"}, reply).message(), "connection is shut down");
}

TEST(ClientReplies, ErrorBodyThatDoesNotDecodeFailsThePendingCalls) {
  ScriptedServer s;
  bool r1 = false, r2 = false;
  auto first = std::async(std::launch::async, [&] { return s.client->call("Test.Echo", Sites{"a"}, r1); });
  // The first request is read before the second call starts, so h1 surely belongs to the first
  // call.
  RequestHeader h1 = s.readRequest();
  auto second = std::async(std::launch::async, [&] { return s.client->call("Test.Echo", Sites{"b"}, r2); });
  s.readRequest();
  ASSERT_FALSE(s.encoder->encode(ResponseHeader{"Test.Echo", h1.seq, "server says no"}));
  // The length is 3, FF announces a one-byte integer, and 8C is 140, which as a signed id stands
  // for 70. The first call still gets the server's text, since that came in the header; the second
  // gets the reader's failure.
  ASSERT_FALSE(s.end->write(hex("03 FF 8C 00")));  // a body of an undefined type
  EXPECT_EQ(first.get().message(), "server says no");
  EXPECT_EQ(second.get().message(), "reading error body: type id 70 not defined");
}

TEST(ClientDeadline, ACallFailsWithATimeOutWhateverTheServerLeavesUndone) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::function<void(ScriptedServer&, std::uint64_t seq)> answer;
    bool connectionGoesOn;
  };
  const Case cases[] = {
      {"no reply", [](ScriptedServer&, std::uint64_t) {}, true},
      {"a reply to an unknown call", [](ScriptedServer& s, std::uint64_t seq) { s.reply(seq + 100, "", true); }, true},
      // The reader is inside the reply when the time is up: only ending the
      // connection frees it.
      {"a reply header without its body",
       [](ScriptedServer& s, std::uint64_t seq) { EXPECT_FALSE(s.encoder->encode(ResponseHeader{"Test.Echo", seq, ""})); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new connection and client, because the last case leaves its connection
    // unusable.
    ScriptedServer s({.callTimeout = 200ms});
    bool reply = false;
    // Taken before the call starts, so the measured time can only be longer than the client's own
    // wait and the lower bound below holds.
    const auto began = std::chrono::steady_clock::now();
    auto call = std::async(std::launch::async, [&] { return s.client->call("Test.Echo", Sites{"a"}, reply); });
    c.answer(s, s.readRequest().seq);
    platform::Error e = call.get();
    EXPECT_EQ(e.message(), "call Test.Echo timed out: no reply within 200ms");
    EXPECT_TRUE(e.is(kTimeout));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
    // In the second case a reply with the value true did arrive, but under a number 100 too high,
    // so the slot must still be false.
    EXPECT_FALSE(reply);
    if (c.connectionGoesOn) {
      auto next = std::async(std::launch::async, [&] { return s.client->call("Test.Echo", Sites{"b"}, reply); });
      s.reply(s.readRequest().seq, "", true);
      ASSERT_FALSE(next.get());
      EXPECT_TRUE(reply);
    } else {
      // Only the presence of an error is checked, not its text.
      EXPECT_TRUE(s.client->call("Test.Echo", Sites{"b"}, reply));
    }
  }
}

// Reads from a connection that stays open, but every write fails.
class BrokenWrites final : public Connection {
 public:
  explicit BrokenWrites(std::unique_ptr<Connection> inner) : inner_(std::move(inner)) {}
  boost::asio::any_io_executor executor() override { return inner_->executor(); }
  boost::asio::awaitable<void> waitReadable() override { return inner_->waitReadable(); }
  boost::asio::awaitable<platform::Result<std::size_t>> readSome(std::span<std::uint8_t> into) override {
    return inner_->readSome(into);
  }
  // Fails at once without passing the bytes on, so the peer never sees a request.
  boost::asio::awaitable<platform::Error> write(std::span<const std::uint8_t>) override {
    co_return platform::Error("broken pipe", kTransport);
  }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<Connection> inner_;
};

TEST(ClientReplies, WriteFailureIsTheCallsError) {
  platform::IoThreads io(1);
  auto [a, b] = connectionPair(io.first().get_executor(), io.first().get_executor());
  // Holding the other end open keeps the client's reader waiting, so that the failed write is the
  // only error the call can meet.
  BlockingConnection peer(std::move(b));
  auto client = Client::start(std::make_unique<BrokenWrites>(std::move(a)));
  bool reply = false;
  EXPECT_EQ(client->call("Test.Echo", Sites{"a"}, reply).message(), "broken pipe");
  // The same text again, not "connection is shut down": a failed write alone does not make the
  // client refuse later calls.
  EXPECT_EQ(client->call("Test.Echo", Sites{"a"}, reply).message(), "broken pipe");
}

TEST(TcpCalls, DialCallAndConnectError) {
  platform::IoThreads io(1);
  // Port 0 lets the system choose a free port, which is read back on the next line for the client
  // to dial.
  boost::asio::ip::tcp::acceptor acceptor(io.first(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  Server server;
  Service s("Test");
  s.addMethod<Sites, bool>("Count", [](const Sites& sites, bool& reply) {
    reply = sites.size() == 2;
    return platform::Error();
  });
  ASSERT_FALSE(server.registerService(std::move(s)));
  std::promise<void> ended;
  // accept blocks until the client connects, so it needs a thread of its own while this one dials.
  std::thread serving([&] {
    boost::asio::ip::tcp::socket socket(io.first());
    acceptor.accept(socket);
    server.serve(tcpConnection(std::move(socket)), [&ended] { ended.set_value(); });
  });
  {
    auto clientDialled = Client::dial(io.first().get_executor(), "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(clientDialled) << clientDialled.error().message();
    auto client = *clientDialled;
    bool reply = false;
    ASSERT_FALSE(client->call("Test.Count", Sites{"a", "b"}, reply));
    EXPECT_TRUE(reply);
  }  // the client closes its connection; the server's loop ends
  serving.join();
  // Joining the thread shows only that serve has returned. The callback reports the end of the
  // connection, and waiting for it keeps the server and the promise alive until then.
  ended.get_future().wait();

  // With the acceptor closed nothing listens on the port any more, so dialling it again must be
  // refused.
  acceptor.close();
  auto none = Client::dial(io.first().get_executor(), "127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(none);
  // The expected text comes from the system's own error code, because its wording differs between
  // platforms.
  EXPECT_EQ(none.error().message(), boost::system::error_code(boost::asio::error::connection_refused).message());
}

}  // namespace
}  // namespace control

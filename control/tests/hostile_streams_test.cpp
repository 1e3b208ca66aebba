// Hostile and careless control streams against a server over loopback TCP,
// with short time-outs: each gets the failed reply or the close it must get,
// calls stay bounded per connection and in all, a call or a connection that
// throws ends alone, neither a call nor a connection needs a new thread, and
// afterwards the server still answers a normal call.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "control/calls/client.h"
#include "control/calls/headers.h"
#include "control/calls/server.h"
#include "control/codec/decoder.h"
#include "control/tests/helpers.h"
#include "platform/io_threads.h"
#include "platform/log.h"
#include "tests/support/engine_client.h"
#include "tests/support/eventually.h"
#include "tests/support/no_new_threads.h"

namespace control {
namespace {

using namespace control::testing;
using namespace std::chrono_literals;
using Sites = std::vector<std::string>;
using testsupport::eventually;
using testsupport::RawClient;
using tcp = boost::asio::ip::tcp;

// The server's message time-out in these tests.
constexpr auto kTimeout = 300ms;
// How long a test waits for what the server must do before it calls it a
// hang; generous, since sanitizers and a busy machine slow everything.
constexpr auto kHangGuard = 30s;

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }
void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// What a client sends, with the ids a client gives its types: the request
// header as 65 (kRequestDefinition) and the list of text as 66
// (kListDefinition66), both from helpers.h.

Bytes header(std::string_view method, std::uint64_t seq) {
  Bytes p = hex("FF 82 01") + uintBytes(method.size()) + text(method);
  if (seq != 0) p = p + hex("01") + uintBytes(seq);
  return framed(p + hex("00"));
}
Bytes list66(const std::string& entry) { return framed(hex("FF 84 00 01") + uintBytes(entry.size()) + text(entry)); }

// Reads replies from a raw connection, a byte at a time.
class RawSource final : public Source {
 public:
  explicit RawSource(RawClient& c) : c_(c) {}
  platform::Result<std::size_t> readSome(std::span<std::uint8_t> into) override {
    std::string b = c_.read(1, kHangGuard);
    if (b.empty()) return eofError();
    into[0] = static_cast<std::uint8_t>(b[0]);
    return 1;
  }

 private:
  RawClient& c_;
};


// A connection whose reads throw, as a transport with a bug would.
class ThrowingConnection final : public Connection {
 public:
  explicit ThrowingConnection(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  boost::asio::any_io_executor executor() override { return ex_; }
  boost::asio::awaitable<void> waitReadable() override { co_return; }
  boost::asio::awaitable<platform::Result<std::size_t>> readSome(std::span<std::uint8_t>) override {
    throw std::runtime_error("read bug");
    co_return std::size_t{0};
  }
  boost::asio::awaitable<platform::Error> write(std::span<const std::uint8_t>) override { co_return platform::Error(); }
  void close() override {}

 private:
  boost::asio::any_io_executor ex_;
};

// A server with the service "T" (Echo answers the first entry, Hold waits
// for the gate, Throw throws) that serves every connection accepted on
// 127.0.0.1.
class HostileStreams : public ::testing::Test {
 protected:
  ~HostileStreams() override {
    gate_.open();
    // The listener closes on its own thread, and the server ends its
    // connections while that thread still runs them.
    if (acceptor_.joinable()) {
      std::promise<void> closed;
      boost::asio::post(io_, [this, &closed] {
        boost::system::error_code ignored;
        listener_.close(ignored);
        closed.set_value();
      });
      closed.get_future().wait();
    }
    server_.reset();
    work_.reset();
    io_.stop();
    if (acceptor_.joinable()) acceptor_.join();
    EXPECT_EQ(refused_, expectedRefusals_) << "connections the server could not serve";
  }

  void start(ServerOptions options) {
    server_ = std::make_unique<Server>(serverIds_, options);
    Service s("T");
    s.addMethod<Sites, std::string>("Echo", [](const Sites& sites, std::string& reply) {
      reply = sites.empty() ? "" : sites.front();
      return platform::Error();
    });
    s.addMethod<Sites, bool>("Hold", [this](const Sites&, bool& reply) {
      ++held_;
      gate_.wait();
      reply = true;
      return platform::Error();
    });
    s.addMethod<Sites, bool>("Throw", [](const Sites&, bool&) -> platform::Error { throw std::runtime_error("boom"); });
    ASSERT_FALSE(server_->registerService(std::move(s)));
    listener_.open(tcp::v4());
    listener_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    listener_.listen();
    port_ = listener_.local_endpoint().port();
    acceptNext();
    acceptor_ = std::thread([this] { io_.run(); });
  }

  void acceptNext() {
    listener_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;
      if (!server_->serve(tcpConnection(std::move(socket)))) ++refused_;
      acceptNext();
    });
  }

  // Reads one reply header and its body from a raw connection.
  static ResponseHeader readReply(Decoder& d) {
    ResponseHeader h;
    EXPECT_FALSE(d.decode(h));
    EXPECT_FALSE(d.skip());
    return h;
  }

  // Reads one successful reply of T.Echo and checks the text it echoes.
  static void expectEcho(Decoder& replies, const std::string& want) {
    ResponseHeader h;
    ASSERT_FALSE(replies.decode(h));
    EXPECT_EQ(h.error, "");
    std::string echo;
    ASSERT_FALSE(replies.decode(echo));
    EXPECT_EQ(echo, want);
  }

  std::unique_ptr<Transport> connect() {
    auto t = dialTcp("127.0.0.1:" + std::to_string(port_));
    EXPECT_TRUE(t) << t.error().message();
    return t ? std::move(*t) : nullptr;
  }

  // A normal call on a connection of its own.
  void expectServes() {
    auto clientDialled =
        Client::dial(clientIo_.first().get_executor(), "127.0.0.1:" + std::to_string(port_), {.callTimeout = kHangGuard});
    ASSERT_TRUE(clientDialled) << clientDialled.error().message();
    auto client = *clientDialled;
    std::string reply;
    ASSERT_FALSE(client->call("T.Echo", Sites{"alive"}, reply));
    EXPECT_EQ(reply, "alive");
  }

  TypeRegistry serverIds_;
  // Clients' own thread, apart from the server's.
  platform::IoThreads clientIo_{1};
  // The server's thread: it accepts and serves every connection.
  boost::asio::io_context io_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::unique_ptr<Server> server_;
  tcp::acceptor listener_{io_};
  std::thread acceptor_;
  std::uint16_t port_ = 0;
  Gate gate_;
  std::atomic<int> held_{0};
  std::atomic<int> refused_{0};
  int expectedRefusals_ = 0;
};

TEST_F(HostileStreams, EachGetsItsReplyOrCloseAndTheServerServesOn) {
  start({.messageTimeout = kTimeout});
  enum class Outcome { kReply, kClosed, kClosedAfterTimeout, kStaysOpen };
  struct Case {
    const char* name;
    Bytes send;
    Outcome outcome;
    std::string error = {};  // the failure text of a kReply
  };
  Bytes smallDefinitions;
  for (std::int64_t id = 70; id < 80; ++id) append(smallDefinitions, recordDefinition(id, "", fillerFields(10'000)));
  const Case cases[] = {
      {"a definition announcing 2^40 fields", framed(intBytes(-65) + hex("03 01 02 FF 82 00 01") + uintBytes(1ull << 40)),
       Outcome::kClosed},
      {"a definition of 2 MiB of empty fields", framed(intBytes(-65) + hex("03 01 02 FF 82 00 01") +
                                                       uintBytes(2u << 20) + Bytes(2u << 20, 0) + hex("00 00")),
       Outcome::kClosed},
      {"a header definition of 1.5 MiB", recordDefinition(65, "Request", fillerFields(260'000)), Outcome::kClosed},
      {"definitions beyond the bound in small pieces", smallDefinitions, Outcome::kClosed},
      {"a body definition beyond the bound",
       kRequestDefinition + header("T.Echo", 0) + recordDefinition(66, "", fillerFields(260'000)), Outcome::kClosed},
      {"a message count of 2^30", hex("FC 40 00 00 00 02 00 01"), Outcome::kClosed},
      {"a message begun and never finished", hex("64") + Bytes(10, 0), Outcome::kClosedAfterTimeout},
      {"nothing at all (idle)", {}, Outcome::kStaysOpen},
      {"a body of an undefined type", kRequestDefinition + header("T.Echo", 0) + framed(hex("FF 8C 00")),
       Outcome::kReply, "type id 70 not defined"},
      {"an unknown method", kRequestDefinition + header("T.Nope", 0) + kListDefinition66 + list66("x"),
       Outcome::kReply, "rpc: can't find method T.Nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient raw(port_);
    ASSERT_TRUE(raw.connected());
    const auto sent = std::chrono::steady_clock::now();
    // Sending runs beside the checks: a server that stops reading leaves it
    // waiting until this side gives up sending.
    std::thread sender([&raw, bytes = str(c.send)] { raw.send(bytes); });
    struct Join {
      RawClient& raw;
      std::thread& t;
      ~Join() {
        raw.shutdownSend();
        t.join();
      }
    } join{raw, sender};
    switch (c.outcome) {
      case Outcome::kClosed: {
        auto rest = raw.readToEnd(kHangGuard);
        ASSERT_TRUE(rest.has_value()) << "still open";
        EXPECT_EQ(*rest, "") << "no reply";
        break;
      }
      case Outcome::kClosedAfterTimeout: {
        auto rest = raw.readToEnd(kHangGuard);
        ASSERT_TRUE(rest.has_value()) << "still open";
        EXPECT_GE(std::chrono::steady_clock::now() - sent, kTimeout - 50ms);
        break;
      }
      case Outcome::kStaysOpen:
      case Outcome::kReply: {
        RawSource source(raw);
        Decoder replies(source);
        if (c.outcome == Outcome::kReply) {
          EXPECT_EQ(readReply(replies).error, c.error);
        } else {
          // Idle for three time-outs; the call below finds it open.
          std::this_thread::sleep_for(3 * kTimeout);
        }
        // The same connection still serves a normal call.
        Bytes next = header("T.Echo", 1) + framed(intBytes(-99) + hex("02 01 02") + intBytes(99) + hex("00 01 0C 00 00")) +
                     framed(intBytes(99) + hex("00 01 02") + text("ok"));
        if (c.outcome == Outcome::kStaysOpen) next = kRequestDefinition + next;
        sender.join();
        sender = std::thread([&raw, bytes = str(next)] { EXPECT_TRUE(raw.send(bytes)); });
        ASSERT_NO_FATAL_FAILURE(expectEcho(replies, "ok"));
        break;
      }
    }
    expectServes();
  }
}

TEST_F(HostileStreams, PipelinedCallsBeyondTheBoundWaitUnreadAndAllAreAnswered) {
  start({.callsPerConnection = 64, .callThreads = 100, .messageTimeout = kHangGuard});
  constexpr std::uint64_t kCalls = 1000;
  Bytes requests = kRequestDefinition + kListDefinition66;
  for (std::uint64_t seq = 0; seq < kCalls; ++seq) append(requests, header("T.Hold", seq) + list66("x"));
  std::unique_ptr<Transport> conn = connect();
  ASSERT_FALSE(conn->write(requests));

  // 64 calls run; the 65th request stays unread while they do.
  ASSERT_TRUE(eventually([&] { return held_ >= 64; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(held_, 64);

  // Nothing was dropped: every call is answered once the calls may finish.
  gate_.open();
  Decoder replies(*conn);
  std::vector<bool> answered(kCalls);
  for (std::uint64_t i = 0; i < kCalls; ++i) {
    ResponseHeader h;
    ASSERT_FALSE(replies.decode(h));
    bool reply = false;
    ASSERT_FALSE(replies.decode(reply));
    EXPECT_TRUE(reply);
    ASSERT_LT(h.seq, kCalls);
    EXPECT_FALSE(answered[h.seq]) << h.seq;
    answered[h.seq] = true;
  }
  EXPECT_EQ(held_, static_cast<int>(kCalls));
  expectServes();
}

TEST_F(HostileStreams, CallThreadsAreBoundedAcrossConnections) {
  start({.callThreads = 3, .messageTimeout = kHangGuard});
  Bytes requests = kRequestDefinition + kListDefinition66;
  for (std::uint64_t seq = 0; seq < 10; ++seq) append(requests, header("T.Hold", seq) + list66("x"));
  std::unique_ptr<Transport> a = connect(), b = connect();
  ASSERT_FALSE(a->write(requests));
  ASSERT_FALSE(b->write(requests));
  ASSERT_TRUE(eventually([&] { return held_ >= 3; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(held_, 3);
  gate_.open();
  for (Transport* c : {a.get(), b.get()}) {
    Decoder replies(*c);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(readReply(replies).error, "");
  }
  EXPECT_EQ(held_, 20);
  expectServes();
}

TEST_F(HostileStreams, ACallThatThrowsFailsAloneAndIsLoggedOnce) {
  start({.messageTimeout = kHangGuard});
  std::ostringstream log;
  platform::setLogStream(&log);
  auto clientDialled =
      Client::dial(clientIo_.first().get_executor(), "127.0.0.1:" + std::to_string(port_), {.callTimeout = kHangGuard});
  ASSERT_TRUE(clientDialled) << clientDialled.error().message();
  auto client = *clientDialled;
  bool reply = false;
  platform::Error e = client->call("T.Throw", Sites{"x"}, reply);
  platform::setLogStream(nullptr);
  EXPECT_EQ(e.message(), "rpc: call T.Throw failed: boom");
  const std::string line = log.str();
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  EXPECT_TRUE(line.ends_with("rpc: call T.Throw ended by an exception: boom\n")) << line;
  std::string echo;
  ASSERT_FALSE(client->call("T.Echo", Sites{"after"}, echo));
  EXPECT_EQ(echo, "after");
}

TEST_F(HostileStreams, AConnectionThatThrowsEndsAloneAndIsLoggedOnce) {
  start({.messageTimeout = kHangGuard});
  std::ostringstream log;
  platform::setLogStream(&log);
  ASSERT_TRUE(server_->serve(std::make_unique<ThrowingConnection>(io_.get_executor())));
  const bool ended = eventually([&] { return server_->servedConnections() == 0; });
  platform::setLogStream(nullptr);
  ASSERT_TRUE(ended);
  const std::string line = log.str();
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  EXPECT_TRUE(line.ends_with("rpc: connection ended by an exception: read bug\n")) << line;
  expectServes();
}

TEST_F(HostileStreams, ANewCallOrConnectionNeedsNoNewThread) {
#if !VP_CAN_STOP_NEW_THREADS
  GTEST_SKIP() << "only glibc lets a test make the start of new threads fail";
#else
  start({.messageTimeout = kHangGuard});
  std::unique_ptr<Transport> conn = connect();
  ASSERT_FALSE(conn->write(kRequestDefinition + header("T.Echo", 0) + kListDefinition66 + list66("before")));
  Decoder replies(*conn);
  ASSERT_NO_FATAL_FAILURE(expectEcho(replies, "before"));
  {
    testsupport::NoNewThreads noThreads;
    // A call, a failed reply and a new connection with its own call are all
    // served by the threads that the server started with.
    ASSERT_FALSE(conn->write(header("T.Echo", 1) + list66("during")));
    ASSERT_NO_FATAL_FAILURE(expectEcho(replies, "during"));
    ASSERT_FALSE(conn->write(header("T.Nope", 2) + list66("x")));
    EXPECT_EQ(readReply(replies).error, "rpc: can't find method T.Nope");
    std::unique_ptr<Transport> fresh = connect();
    ASSERT_FALSE(fresh->write(kRequestDefinition + header("T.Echo", 0) + kListDefinition66 + list66("fresh")));
    Decoder freshReplies(*fresh);
    ASSERT_NO_FATAL_FAILURE(expectEcho(freshReplies, "fresh"));
  }
  expectServes();
#endif
}

TEST_F(HostileStreams, ConnectionsBeyondTheBoundAreClosedAtOnceAndTheOthersServeOn) {
  start({.messageTimeout = kHangGuard, .maxConnections = 3});
  std::ostringstream log;
  platform::setLogStream(&log);
  std::vector<std::unique_ptr<Transport>> served;
  for (int i = 0; i < 3; ++i) served.push_back(connect());
  ASSERT_TRUE(eventually([&] { return server_->servedConnections() == 3; }));
  expectedRefusals_ = 2;
  for (int i = 0; i < 2; ++i) {
    RawClient beyond(port_);
    ASSERT_TRUE(beyond.connected());
    auto rest = beyond.readToEnd(kHangGuard);
    ASSERT_TRUE(rest.has_value()) << "still open";
    EXPECT_EQ(*rest, "");
  }
  platform::setLogStream(nullptr);
  const std::string logged = log.str();
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  EXPECT_TRUE(logged.ends_with("rpc: 3 control connections open, the limit; closing new ones until one ends\n"))
      << logged;

  // The three are served as ever; once one ends, a new one is served too.
  for (std::size_t i = 0; i < served.size(); ++i) {
    ASSERT_FALSE(served[i]->write(kRequestDefinition + header("T.Echo", 0) + kListDefinition66 +
                                  list66("kept " + std::to_string(i))));
    Decoder replies(*served[i]);
    ASSERT_NO_FATAL_FAILURE(expectEcho(replies, "kept " + std::to_string(i)));
  }
  served.pop_back();
  ASSERT_TRUE(eventually([&] { return server_->servedConnections() == 2; }));
  expectServes();
}

TEST_F(HostileStreams, LargeMessagesWaitForTheirShareOfMemoryWithTheirTimeOutRunning) {
  // Room for one message of 400 KB and its decoded list at a time.
  start({.callThreads = 4, .messageTimeout = 1s, .decodingMemory = 1 << 20});
  const std::string entry(400'000, 'm');
  // The first holds its share while its call waits at the gate.
  std::unique_ptr<Transport> holder = connect();
  ASSERT_FALSE(holder->write(kRequestDefinition + header("T.Hold", 0) + kListDefinition66 + list66(entry)));
  ASSERT_TRUE(eventually([&] { return held_ == 1; }));

  // The second waits for memory past its message's time-out, and its
  // connection closes unanswered.
  RawClient waiter(port_);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(waiter.send(str(kRequestDefinition + header("T.Echo", 0) + kListDefinition66 + list66(entry))));
  auto rest = waiter.readToEnd(kHangGuard);
  ASSERT_TRUE(rest.has_value()) << "still open";
  EXPECT_EQ(*rest, "");
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 900ms);

  // Once the first call is done, its memory serves the next message.
  std::unique_ptr<Transport> next = connect();
  ASSERT_FALSE(next->write(kRequestDefinition + header("T.Echo", 0) + kListDefinition66 + list66(entry)));
  gate_.open();
  Decoder holderReplies(*holder);
  EXPECT_EQ(readReply(holderReplies).error, "");
  Decoder nextReplies(*next);
  ASSERT_NO_FATAL_FAILURE(expectEcho(nextReplies, entry));

  // A message that could never have its share ends its connection (the
  // server may close it before all of it is sent).
  RawClient tooLarge(port_);
  tooLarge.send(str(kRequestDefinition + header("T.Echo", 0) + kListDefinition66 + list66(std::string(600'000, 'l'))));
  rest = tooLarge.readToEnd(kHangGuard);
  ASSERT_TRUE(rest.has_value()) << "still open";
  EXPECT_EQ(*rest, "");
  expectServes();
}

TEST_F(HostileStreams, RepliesThatAreNeverReadCloseTheConnectionAfterTheTimeOut) {
  start({.messageTimeout = 1s});
  // Eight replies of 4 MiB each, far more than the socket buffers hold.
  const std::string big(4u << 20, 'r');
  Bytes requests = kRequestDefinition + kListDefinition66;
  for (std::uint64_t seq = 0; seq < 8; ++seq) append(requests, header("T.Echo", seq) + list66(big));
  RawClient raw(port_);
  std::thread sender([&raw, bytes = str(requests)] { raw.send(bytes); });
  std::this_thread::sleep_for(3s);
  auto got = raw.readToEnd(kHangGuard);
  raw.shutdownSend();
  sender.join();
  ASSERT_TRUE(got.has_value()) << "still open";
  EXPECT_LT(got->size(), 8 * big.size());
  expectServes();
}

}  // namespace
}  // namespace control

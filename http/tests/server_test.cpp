// The HTTP/1.1 server loop: accept-error back-off, keep-alive and
// pipelining, request bodies pulled in pieces, leftover bodies, response
// framing for 1.0 and 1.1 clients, 100-continue, malformed and oversized
// requests (and the header limit however the bytes arrive), framing that
// cannot be trusted, time-outs, the connection limit and who gives way at it,
// and a handler that throws.
#include "http/server.h"
#include "http/read.h"
#include "platform/duration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/support/engine_client.h"
#include "tests/support/engine_log.h"
#include "tests/support/served_handler.h"

namespace http {
namespace {

using platform::IoThreads;

using testsupport::RawClient;
using namespace std::chrono_literals;

// Answers "<method> <target> body=<bytes read>", reading the body in pieces
// of `readSize` unless the target starts with "/skip"; "/stream" answers with
// a body of unknown length, "/large/<n>" and "/large-unknown/<n>" with n
// bytes of largeByte(), of declared and of unknown length, from a source that
// fills every buffer it is offered.
char largeByte(std::size_t at) { return static_cast<char>(at * 31 % 251); }
asio::awaitable<platform::Result<std::size_t>> nextLarge(std::shared_ptr<std::size_t> at, std::size_t size,
                                                        asio::mutable_buffer b) {
  std::size_t n = std::min(b.size(), size - *at);
  auto* out = static_cast<char*>(b.data());
  for (std::size_t i = 0; i < n; ++i) out[i] = largeByte(*at + i);
  *at += n;
  co_return n;
}
asio::awaitable<platform::Result<std::size_t>> nextPart(std::shared_ptr<std::deque<std::string>> parts,
                                                       asio::mutable_buffer b) {
  if (parts->empty()) co_return std::size_t{0};
  std::size_t n = asio::buffer_copy(b, asio::buffer(parts->front()));
  parts->pop_front();
  co_return n;
}

class TestHandler : public Handler {
 public:
  explicit TestHandler(std::size_t readSize) : readSize_(readSize) {}
  asio::awaitable<void> serveHttp(Exchange& ex) override {
    auto& req = ex.request();
    std::string target(req.target());
    if (target == "/throw") throw std::runtime_error("handler broke");
    std::string body;
    if (target.rfind("/skip", 0) != 0) {
      std::vector<char> buf(readSize_);
      for (;;) {
        auto n = co_await ex.readBody(asio::buffer(buf));
        if (!n || *n == 0) break;
        body.append(buf.data(), *n);
      }
    }
    bhttp::response_header<> h;
    h.result(bhttp::status::ok);
    std::string text = std::string(req.method_string()) + " " + target + " body=" + body;
    if (target == "/stream") {
      auto parts = std::make_shared<std::deque<std::string>>(std::deque<std::string>{"part1;", "part2;"});
      Exchange::BodySource source = [parts](asio::mutable_buffer b) {
        return nextPart(parts, b);
      };
      co_await ex.respondStream(h, std::move(source));
    } else if (target.starts_with("/large")) {
      std::size_t size = std::stoul(target.substr(target.rfind('/') + 1));
      if (!target.starts_with("/large-unknown/")) h.set(bhttp::field::content_length, std::to_string(size));
      auto at = std::make_shared<std::size_t>(0);
      // Named first, as above: GCC 12 can destroy a temporary std::function
      // of a co_await expression twice.
      Exchange::BodySource source = [at, size](asio::mutable_buffer b) { return nextLarge(at, size, b); };
      co_await ex.respondStream(h, std::move(source));
    } else {
      co_await ex.respond(h, text);
    }
  }

 private:
  std::size_t readSize_;
};

class ServerTest : public ::testing::Test {
 protected:
  void start(std::size_t readSize = 1, ServerOptions options = {}) {
    served_.start(std::make_shared<TestHandler>(readSize), options);
  }
  std::uint16_t port() const { return served_.port(); }

  testsupport::ServedHandler served_;
};

TEST(TcpListenerTest, SpreadsConnectionsOverTheThreadSetInTurn) {
  IoThreads io(2);
  auto listener = TcpListener::listen(io.first(), "127.0.0.1:0", &io).value();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<RawClient>(listener->addr().port()));
  auto accepted = asio::co_spawn(
      listener->executor(),
      [](std::shared_ptr<TcpListener> l) -> asio::awaitable<std::vector<const void*>> {
        std::vector<const void*> contexts;
        for (int i = 0; i < 4; ++i) {
          auto conn = co_await l->accept();
          if (!conn) break;
          contexts.push_back(&(*conn)->executor().context());
        }
        co_return contexts;
      }(listener),
      asio::use_future);
  auto contexts = accepted.get();
  ASSERT_EQ(contexts.size(), 4u);
  EXPECT_NE(contexts[0], contexts[1]);
  EXPECT_EQ(contexts[0], contexts[2]);
  EXPECT_EQ(contexts[1], contexts[3]);
  EXPECT_TRUE(contexts[0] == &io.first() || contexts[1] == &io.first());
  listener->close();
}

TEST_F(ServerTest, PipelinedKeepAliveRequestsWithBodiesReadOneByteAtATime) {
  start(1);
  RawClient client(port());
  ASSERT_TRUE(client.send(
      "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"
      "POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
      "GET /c HTTP/1.1\r\nHost: h\r\n\r\n"));
  for (std::string want : {"POST /a body=hello", "POST /b body=abcde", "GET /c body="}) {
    auto res = client.readResponse();
    ASSERT_TRUE(res) << want;
    EXPECT_EQ(res->body(), want);
    EXPECT_FALSE((*res)[bhttp::field::date].empty());
  }
}

TEST_F(ServerTest, AnUnreadBodyIsDiscardedWhenSmallAndEndsTheConnectionWhenLarge) {
  start(4096);
  RawClient client(port());
  ASSERT_TRUE(client.send("POST /skip HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789"
                          "GET /next HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(client.readResponse());
  auto next = client.readResponse();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body(), "GET /next body=");

  RawClient big(port());
  std::string body(1 << 20, 'x');
  ASSERT_TRUE(big.send("POST /skip HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  std::thread sender([&] { big.send(body); });
  auto res = big.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)[bhttp::field::connection], "close");
  EXPECT_TRUE(big.readToEnd());
  big.shutdownSend();
  sender.join();
}

TEST_F(ServerTest, StreamedRepliesAreChunkedFor11AndCloseDelimitedFor10) {
  start();
  RawClient v11(port());
  ASSERT_TRUE(v11.send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto res = v11.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "part1;part2;");
  EXPECT_NE(v11.lastRaw().find("Transfer-Encoding: chunked\r\n"), std::string::npos);

  RawClient v10(port());
  ASSERT_TRUE(v10.send("GET /stream HTTP/1.0\r\n\r\n"));
  auto raw = v10.readToEnd();
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
  EXPECT_EQ(raw->find("chunked"), std::string::npos);
  EXPECT_TRUE(raw->ends_with("\r\n\r\npart1;part2;"));
}

TEST_F(ServerTest, AStreamedBodyLargerThanTheRelayBufferArrivesWhole) {
  // A source that keeps up fills every buffer it is offered: each byte must
  // arrive once and in place, with a declared length (whose last piece ends
  // the body without a closing write) and chunked. The sizes fill the first
  // buffer exactly twice, leave less than a larger buffer after it, and go
  // far beyond both.
  start();
  for (std::string target : {"/large/65536", "/large/100000", "/large/1048583", "/large-unknown/65536",
                             "/large-unknown/100000", "/large-unknown/1048583"}) {
    std::size_t size = std::stoul(target.substr(target.rfind('/') + 1));
    std::string want(size, '\0');
    for (std::size_t i = 0; i < size; ++i) want[i] = largeByte(i);
    RawClient client(port());
    ASSERT_TRUE(client.send("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n")) << target;
    auto res = client.readResponse();
    ASSERT_TRUE(res) << target;
    EXPECT_TRUE(res->body() == want) << target << ": " << res->body().size() << " bytes";
    // And the connection serves the next request.
    ASSERT_TRUE(client.send("GET /after HTTP/1.1\r\nHost: h\r\n\r\n")) << target;
    auto next = client.readResponse();
    ASSERT_TRUE(next) << target;
    EXPECT_EQ(next->body(), "GET /after body=") << target;
  }
}

// Streams a body of declared length from a source that never waits but
// takes a while for each piece (so that the client, reading all the time,
// keeps its socket empty), and notes whether a handler posted to the
// connection's executor just before had run by the time the body's last
// piece was pulled.
asio::awaitable<platform::Result<std::size_t>> nextNoting(std::shared_ptr<std::size_t> at, std::size_t size,
                                                         std::shared_ptr<bool> posted,
                                                         std::shared_ptr<std::promise<bool>> ranBeforeEnd,
                                                         asio::mutable_buffer b) {
  std::this_thread::sleep_for(2ms);
  auto n = co_await nextLarge(at, size, b);
  if (*at == size && n && *n > 0) ranBeforeEnd->set_value(*posted);
  co_return n;
}

class TurnHandler : public Handler {
 public:
  static constexpr std::size_t size = 4 << 20;
  std::shared_ptr<std::promise<bool>> ranBeforeEnd = std::make_shared<std::promise<bool>>();
  asio::awaitable<void> serveHttp(Exchange& ex) override {
    auto posted = std::make_shared<bool>(false);
    // Named first: GCC 12 can destroy a temporary of a co_await expression
    // (here the lambda) twice.
    auto executor = co_await asio::this_coro::executor;
    asio::post(executor, [posted] { *posted = true; });
    bhttp::response_header<> h;
    h.result(bhttp::status::ok);
    h.set(bhttp::field::content_length, std::to_string(size));
    auto at = std::make_shared<std::size_t>(0);
    Exchange::BodySource source = [at, posted, promise = ranBeforeEnd](asio::mutable_buffer b) {
      return nextNoting(at, size, posted, promise, b);
    };
    co_await ex.respondStream(h, std::move(source));
  }
};

TEST(ServerTurns, ABodyWhoseSourceAndClientKeepUpLetsTheConnectionsThreadServeOthersMeanwhile) {
  // Its reads and writes need not wait, so nothing else on its executor
  // would run until the body ends unless it gives way now and then.
  auto handler = std::make_shared<TurnHandler>();
  auto ran = handler->ranBeforeEnd->get_future();
  testsupport::ServedHandler served;
  served.start(handler);
  RawClient client(served.port());
  ASSERT_TRUE(client.send("GET /turn HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto res = client.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body().size(), TurnHandler::size);
  ASSERT_EQ(ran.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ran.get()) << "the posted handler waited for the whole body";
}

TEST_F(ServerTest, ExpectContinueIsAnsweredWhenTheBodyIsWanted) {
  start(64);
  RawClient client(port());
  ASSERT_TRUE(client.send("PUT /up HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(client.read(25), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.send("abc"));
  auto res = client.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "PUT /up body=abc");
}

TEST_F(ServerTest, AMalformedRequestGets400AndTheConnectionCloses) {
  start();
  RawClient client(port());
  ASSERT_TRUE(client.send("GARBAGE\r\n\r\n"));
  auto raw = client.readToEnd();
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
}

TEST_F(ServerTest, AHeaderBeyond64KiBGets431AndTheConnectionCloses) {
  start();
  std::string big(65534, 'v');
  std::string manyFields;
  for (int i = 0; i < 700; ++i) manyFields += "X-Field-" + std::to_string(i) + ": " + std::string(90, 'f') + "\r\n";
  // Each one stored and taken out of the buffer before the next arrives:
  // once they went past the limit, at a cost per line growing with the
  // lines before it.
  std::string emptyLines;
  for (int i = 0; i < 100000; ++i) emptyLines += "X:\r\n";
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      // Beast cannot store a field of this size: once a crash of the process.
      {"value of 65,534 bytes", "GET /a HTTP/1.1\r\nHost: h\r\nX-Big: " + big + "\r\n\r\n"},
      {"name of 65,534 bytes", "GET /a HTTP/1.1\r\nHost: h\r\n" + big + ": 1\r\n\r\n"},
      {"fields of 70 KB together", "GET /a HTTP/1.1\r\nHost: h\r\n" + manyFields + "\r\n"},
      {"target of 70 KB", "GET /" + std::string(70000, 't') + " HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"1 MiB that never ends", "GET /a HTTP/1.1\r\nX-Endless: " + std::string(1 << 20, 'e')},
      {"100,000 lines with an empty value", "GET /a HTTP/1.1\r\nHost: h\r\n" + emptyLines + "\r\n"},
      {"66 KB of them", "GET /a HTTP/1.1\r\nHost: h\r\n" + emptyLines.substr(0, 66000) + "\r\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(port());
    std::thread sender([&] { client.send(c.request); });
    auto raw = client.readToEnd();
    client.shutdownSend();
    sender.join();
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0), 0u) << raw->substr(0, 80);
  }
  // Just under the limit is served.
  RawClient client(port());
  ASSERT_TRUE(client.send("GET /a HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(65000, 'v') + "\r\n\r\n"));
  auto res = client.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "GET /a body=");
}

// Hands out its bytes a few at a time, as a slow or hostile client sends
// them, and then the end of the stream.
class PieceStream {
 public:
  using executor_type = asio::any_io_executor;
  PieceStream(executor_type ex, std::string bytes, std::size_t piece)
      : ex_(std::move(ex)), bytes_(std::move(bytes)), piece_(piece) {}
  executor_type get_executor() { return ex_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& into) {
          std::size_t n = std::min({piece_, asio::buffer_size(into), bytes_.size() - at_});
          asio::buffer_copy(into, asio::buffer(bytes_.data() + at_, n));
          at_ += n;
          error_code ec = n == 0 ? error_code(asio::error::eof) : error_code();
          asio::post(ex_, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
        },
        token, buffers);
  }

 private:
  executor_type ex_;
  std::string bytes_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

TEST(HeaderLimit, CountsEveryByteOfTheHeaderHoweverItsBytesArrive) {
  // Beast checks its limit against what one parse step is given, and a step
  // takes the fields it has stored out of the buffer: fed in pieces, a
  // header of such fields once passed any limit.
  constexpr std::uint32_t limit = 1000;
  // A request line padded so that the whole header is `size` bytes, with as
  // many `line`s as fit.
  auto headerOf = [](const std::string& line, std::size_t size, std::size_t& lines) {
    lines = (size - 40) / line.size();
    std::size_t pad = size - 18 - lines * line.size();
    std::string header = "GET /" + std::string(pad, 'a') + " HTTP/1.1\r\n";
    for (std::size_t i = 0; i < lines; ++i) header += line;
    return header + "\r\n";
  };
  const std::string next = "GET /next HTTP/1.1\r\n\r\n";
  const std::string lineShapes[] = {"X:\r\n", "X: \r\n", "X-A: b\r\n", "Field-Name: some value\r\n",
                                   "Long: " + std::string(400, 'v') + "\r\n"};
  for (const std::string& line : lineShapes) {
    for (std::size_t piece : {1, 2, 3, 4, 5, 7, 64, 4096}) {
      for (std::size_t size : {std::size_t{limit}, std::size_t{limit} + 1}) {
        SCOPED_TRACE(line.substr(0, 12) + " in pieces of " + std::to_string(piece) + ", header of " +
                     std::to_string(size));
        std::size_t lines = 0;
        std::string header = headerOf(line, size, lines);
        ASSERT_EQ(header.size(), size);
        asio::io_context ioc;
        // A pipelined request behind the header is not part of it.
        PieceStream stream(ioc.get_executor(), header + next, piece);
        boost::beast::flat_buffer buffer(limit);
        bhttp::request_parser<bhttp::buffer_body> parser;
        auto read = asio::co_spawn(ioc, detail::readHeader(stream, buffer, parser, limit), asio::use_future);
        ioc.run();
        error_code ec = read.get();
        if (size <= limit) {
          ASSERT_FALSE(ec) << ec.message();
          EXPECT_TRUE(parser.is_header_done());
          EXPECT_EQ(static_cast<std::size_t>(std::distance(parser.get().begin(), parser.get().end())), lines);
        } else {
          EXPECT_EQ(ec, bhttp::error::header_limit) << ec.message();
        }
      }
    }
  }
}

TEST_F(ServerTest, FramingThatCannotBeTrustedIsRefusedAndNothingBehindItIsServed) {
  start(4096);
  // Whatever follows the header would be taken for the body, or for the
  // next request, depending on who reads it.
  const std::string behind = "5\r\nhello\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    const char* what;
    std::string header;
    unsigned status;
  } cases[] = {
      {"final coding not chunked", "Transfer-Encoding: gzip\r\n", 400},
      {"chunked, then another coding", "Transfer-Encoding: chunked, gzip\r\n", 400},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
      {"chunked with parameters", "Transfer-Encoding: chunked;x=1\r\n", 400},
      {"folded Transfer-Encoding", "Transfer-Encoding: gzip,\r\n chunked\r\n", 400},
      {"folded other field", "X-Note: one\r\n\ttwo\r\nTransfer-Encoding: chunked\r\n", 400},
      {"length and chunked", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", 400},
      {"a coding we do not implement", "Transfer-Encoding: gzip, chunked\r\n", 501},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(port());
    ASSERT_TRUE(client.send("POST /up HTTP/1.1\r\nHost: h\r\n" + c.header + "\r\n" + behind));
    auto raw = client.readToEnd();
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << *raw;
    EXPECT_EQ(raw->find("smuggled"), std::string::npos);
  }
  RawClient v10(port());
  ASSERT_TRUE(v10.send("POST /up HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + behind));
  auto raw = v10.readToEnd();
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->rfind("HTTP/1.1 400 ", 0), 0u) << *raw;

  // The one framing that is fine.
  RawClient ok(port());
  ASSERT_TRUE(ok.send("POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n" + behind));
  auto first = ok.readResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body(), "POST /up body=hello");
  auto second = ok.readResponse();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body(), "GET /smuggled body=");
}

TEST_F(ServerTest, AHeaderMustBeCompleteWithinItsTimeOutHoweverItTrickles) {
  ServerOptions options;
  options.headerTimeout = std::chrono::milliseconds(300);
  options.idleTimeout = std::chrono::seconds(30);
  start(1, options);

  // Nothing at all after connecting.
  RawClient silent(port());
  EXPECT_EQ(silent.readToEnd(5s), "");

  // A line every 50 ms does not hold the connection open: it closes well
  // before the 5 s of trickling are over.
  RawClient trickler(port());
  ASSERT_TRUE(trickler.send("GET /a HTTP/1.1\r\n"));
  auto until = std::chrono::steady_clock::now() + 5s;
  bool closed = false;
  for (int i = 0; !closed && std::chrono::steady_clock::now() < until; ++i) {
    std::this_thread::sleep_for(50ms);
    trickler.send("X-" + std::to_string(i) + ": 1\r\n");
    closed = trickler.closedByPeer();
  }
  EXPECT_TRUE(closed);

  // The second request on a kept connection gets the same time from its
  // first byte, not the long idle time.
  RawClient kept(port());
  ASSERT_TRUE(kept.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(kept.readResponse());
  ASSERT_TRUE(kept.send("GET /b HTTP/1.1\r\n"));
  EXPECT_EQ(kept.readToEnd(5s), "");
}

TEST_F(ServerTest, AClientThatStaysSilentIsLeftAfterTheIdleTimeOut) {
  ServerOptions options;
  options.idleTimeout = std::chrono::milliseconds(300);
  start(64, options);

  // Requests that come in time are served on the kept connection.
  RawClient kept(port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(kept.send("GET /n" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto res = kept.readResponse();
    ASSERT_TRUE(res) << i;
    std::this_thread::sleep_for(100ms);
  }
  // Then silence between requests, and silence inside a request body.
  EXPECT_EQ(kept.readToEnd(5s), "");
  // The handler learns that the body stopped coming, and the connection ends
  // after its reply.
  RawClient body(port());
  ASSERT_TRUE(body.send("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nhalf."));
  auto raw = body.readToEnd(5s);
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->find("Connection: close\r\n"), std::string::npos) << *raw;
  EXPECT_TRUE(raw->ends_with("\r\n\r\nPOST /up body=half.")) << *raw;
}

TEST_F(ServerTest, AnExceptionInOneConnectionsTaskIsLoggedAndEndsThatConnectionAlone) {
  testsupport::CapturedLines log(testsupport::CapturedLines::Sink::Log);
  start();
  RawClient other(port());
  ASSERT_TRUE(other.send("GET /before HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(other.readResponse());

  RawClient thrower(port());
  ASSERT_TRUE(thrower.send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(thrower.readToEnd(), "");
  EXPECT_TRUE(log.waitFor("http: connection task ended by an exception: handler broke\n"));
  EXPECT_EQ(log.lines().size(), 1u);

  ASSERT_TRUE(other.send("GET /after HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto res = other.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "GET /after body=");
}

// A request that holds its connection busy: the handler waits for a body
// the client sends only when told, and has said so with "100 Continue".
bool holdBusy(RawClient& c) {
  return c.send("PUT /hold HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n") &&
         c.read(25) == "HTTP/1.1 100 Continue\r\n\r\n";
}
// Ends that request, and the connection is served on.
bool finishBusy(RawClient& c) {
  if (!c.send("abc")) return false;
  auto res = c.readResponse();
  return res && res->body() == "PUT /hold body=abc";
}
// A request served: afterwards the connection is idle.
bool servedRequest(RawClient& c) {
  if (!c.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n")) return false;
  auto res = c.readResponse();
  return res && res->body() == "GET /x body=";
}

TEST_F(ServerTest, AConnectionBeyondTheLimitIsClosedAtOnceWhenNoneMayGiveWay) {
  testsupport::CapturedLines log(testsupport::CapturedLines::Sink::Log);
  ServerOptions options;
  options.maxConnections = 2;
  start(1, options);
  // Both slots in the middle of a request: neither gives way.
  auto first = std::make_unique<RawClient>(port());
  RawClient second(port());
  ASSERT_TRUE(holdBusy(*first));
  ASSERT_TRUE(holdBusy(second));
  for (int i = 0; i < 2; ++i) {
    RawClient refused(port());
    refused.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(refused.readToEnd(), "");
  }
  EXPECT_EQ(log.count("http: 2 connections open, the limit; closing new ones until one ends\n"), 1u) << log.text();

  // Once one ends, there is room again.
  first.reset();
  bool room = false;
  for (int i = 0; i < 200 && !room; ++i) {
    RawClient next(port());
    room = servedRequest(next);
    if (!room) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(room);
  EXPECT_TRUE(finishBusy(second));
}

TEST(ServerConnectionLimit, AtTheLimitTheLongestIdleConnectionOfTheAddressHoldingTheMostGivesWay) {
  // Each holder is served one request and left idle, or left in the middle
  // of one; the holders fill the server's slots, then a newcomer connects
  // from its own loopback address.
  struct Holder {
    const char* from;
    bool idle;
  };
  constexpr int refused = -1;
  struct Case {
    const char* what;
    std::vector<Holder> holders;
    const char* newcomer;
    int gaveWay;  // index of the holder closed for the newcomer, or refused
  } cases[] = {
      {"one address holds every slot, idle: a newcomer from another is served",
       {{"127.0.0.1", true}, {"127.0.0.1", true}, {"127.0.0.1", true}}, "127.0.0.2", 0},
      {"the address holding the most has none idle: the next one gives way",
       {{"127.0.0.1", false}, {"127.0.0.1", false}, {"127.0.0.2", true}, {"127.0.0.2", true}}, "127.0.0.3", 2},
      {"no client takes the slot of one that holds fewer",
       {{"127.0.0.1", false}, {"127.0.0.1", false}, {"127.0.0.2", true}}, "127.0.0.1", refused},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::CapturedLines log(testsupport::CapturedLines::Sink::Log);
    testsupport::ServedHandler server;
    ServerOptions options;
    options.maxConnections = c.holders.size();
    server.start(std::make_shared<TestHandler>(1), options);
    std::vector<std::unique_ptr<RawClient>> holders;
    for (auto& h : c.holders) {
      holders.push_back(std::make_unique<RawClient>(server.port(), h.from));
      ASSERT_TRUE(h.idle ? servedRequest(*holders.back()) : holdBusy(*holders.back()));
      // The order in which they fell idle is the order they give way in.
      std::this_thread::sleep_for(20ms);
    }

    RawClient newcomer(server.port(), c.newcomer);
    ASSERT_TRUE(newcomer.connected());
    const std::string limit = "http: " + std::to_string(c.holders.size()) + " connections open, the limit; ";
    if (c.gaveWay == refused) {
      newcomer.send("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_EQ(newcomer.readToEnd(), "");
      EXPECT_EQ(log.count(limit + "closing new ones until one ends\n"), 1u) << log.text();
    } else {
      EXPECT_TRUE(servedRequest(newcomer));
      EXPECT_EQ(holders[c.gaveWay]->readToEnd(), "");
      const char* from = c.holders[c.gaveWay].from;
      auto held = std::count_if(c.holders.begin(), c.holders.end(),
                                [&](const Holder& h) { return std::string_view(h.from) == from; });
      EXPECT_EQ(log.count(limit + "closing the longest idle ones of the address holding the most (" + from + ", " +
                          std::to_string(held) + ")\n"),
                1u)
          << log.text();
    }
    // Every other holder is served on.
    for (std::size_t i = 0; i < holders.size(); ++i) {
      if (static_cast<int>(i) == c.gaveWay) continue;
      EXPECT_TRUE(c.holders[i].idle ? servedRequest(*holders[i]) : finishBusy(*holders[i])) << "holder " << i;
    }
  }
}

// A listener that fails with the given errors in turn; an empty error yields
// a connection (an unopened socket, which ends at once).
class ScriptedListener : public Listener {
 public:
  ScriptedListener(asio::io_context& ioc, std::vector<error_code> script)
      : strand_(asio::make_strand(ioc)), script_(std::move(script)) {}
  asio::awaitable<platform::Result<std::shared_ptr<ServerConn>>> accept() override {
    error_code ec = next_ < script_.size() ? script_[next_++] : asio::error::bad_descriptor;
    if (ec) co_return platform::fromCode(ec);
    co_return std::make_shared<ServerConn>(tcp::socket(asio::make_strand(strand_.get_inner_executor())));
  }
  void close() override {}
  tcp::endpoint addr() const override { return {}; }
  asio::any_io_executor executor() override { return strand_; }

 private:
  asio::strand<asio::io_context::executor_type> strand_;
  std::vector<error_code> script_;
  std::size_t next_ = 0;
};

TEST(ServerAccept, TemporaryErrorsAreRetriedWithAGrowingPauseResetByASuccess) {
  testsupport::CapturedLines log(testsupport::CapturedLines::Sink::Log);
  asio::io_context ioc;
  error_code emfile = make_error_code(boost::system::errc::too_many_files_open);
  error_code aborted = make_error_code(boost::system::errc::connection_aborted);
  auto listener = std::make_shared<ScriptedListener>(ioc, std::vector<error_code>{emfile, emfile, emfile, {}, aborted,
                                                                                   asio::error::bad_descriptor});
  Server server;
  platform::Error ended;
  asio::co_spawn(listener->executor(), server.serve(listener, std::make_shared<TestHandler>(1)),
                 [&](std::exception_ptr, platform::Error e) { ended = std::move(e); });
  ioc.run();
  EXPECT_TRUE(ended.is(asio::error::bad_descriptor)) << ended.message();
  EXPECT_EQ(ended.message(), error_code(asio::error::bad_descriptor).message());
  std::string text = log.text();
  std::string m = emfile.message();
  auto p1 = text.find("http: Accept error: " + m + "; retrying in 5ms\n");
  auto p2 = text.find("http: Accept error: " + m + "; retrying in 10ms\n");
  auto p3 = text.find("http: Accept error: " + m + "; retrying in 20ms\n");
  auto p4 = text.find("http: Accept error: " + aborted.message() + "; retrying in 5ms\n");
  ASSERT_NE(p1, std::string::npos) << text;
  ASSERT_NE(p2, std::string::npos) << text;
  ASSERT_NE(p3, std::string::npos) << text;
  ASSERT_NE(p4, std::string::npos) << text;
  EXPECT_TRUE(p1 < p2 && p2 < p3 && p3 < p4);
  EXPECT_EQ(log.count("http: Accept error:"), 4u);
}

TEST(ServerAccept, DelaysPrintInTheShortForm) {
  using std::chrono::milliseconds;
  std::pair<milliseconds, std::string> cases[] = {{milliseconds(5), "5ms"},      {milliseconds(640), "640ms"},
                                                  {milliseconds(1000), "1s"},    {milliseconds(1500), "1.5s"},
                                                  {milliseconds(5000), "5s"},    {milliseconds(1005), "1.005s"}};
  for (auto& [d, want] : cases) EXPECT_EQ(platform::formatDuration(d), want);
  EXPECT_TRUE(isTemporaryAcceptError(make_error_code(boost::system::errc::too_many_files_open_in_system)));
  EXPECT_FALSE(isTemporaryAcceptError(asio::error::bad_descriptor));
  EXPECT_FALSE(isTemporaryAcceptError(asio::error::operation_aborted));
}

}  // namespace
}  // namespace http

// The HTTP/1.1 server loop: accept-error back-off, keep-alive and
// pipelining, request bodies pulled in pieces, leftover bodies, response
// framing for 1.0 and 1.1 clients, 100-continue and malformed requests.
#include "platform/http_server.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/support/engine_client.h"
#include "tests/support/engine_log.h"
#include "tests/support/served_handler.h"

namespace platform::http {
namespace {

using testsupport::RawClient;

// Answers "<method> <target> body=<bytes read>", reading the body in pieces
// of `readSize` unless the target starts with "/skip"; "/stream" answers with
// a body of unknown length.
asio::awaitable<std::pair<error_code, std::size_t>> nextPart(std::shared_ptr<std::deque<std::string>> parts,
                                                             asio::mutable_buffer b) {
  // Once the deque is empty, a pull gives no error and zero bytes, the same end mark that
  // serveHttp() takes from readBody().
  if (parts->empty()) co_return std::pair<error_code, std::size_t>{};
  // Precondition: a part must fit the buffer. buffer_copy() copies no more than b holds, and the
  // part is then popped whole, so the six-byte parts used here need room for at least six bytes.
  std::size_t n = asio::buffer_copy(b, asio::buffer(parts->front()));
  parts->pop_front();
  co_return std::pair<error_code, std::size_t>{error_code{}, n};
}

// One instance serves all requests of a test. Its one field is set at construction, and what
// belongs to a request lives in the coroutine frame, so connections on different threads share
// nothing that changes.
class TestHandler : public Handler {
 public:
  explicit TestHandler(std::size_t readSize) : readSize_(readSize) {}
  asio::awaitable<void> serveHttp(Exchange& ex) override {
    auto& req = ex.request();
    // Copied, since target() is a view into the request and the text is still needed after the
    // reads below have suspended.
    std::string target(req.target());
    std::string body;
    if (target.rfind("/skip", 0) != 0) {
      std::vector<char> buf(readSize_);
      for (;;) {
        auto [ec, n] = co_await ex.readBody(asio::buffer(buf));
        // An error ends the loop just as the end of the body does; the reply then shows the bytes
        // received up to there.
        if (ec || n == 0) break;
        body.append(buf.data(), n);
      }
    }
    bhttp::response_header<> h;
    h.result(bhttp::status::ok);
    std::string text = std::string(req.method_string()) + " " + target + " body=" + body;
    if (target == "/stream") {
      // The parts are shared because the source is called once per pull: each nextPart() coroutine
      // holds its own reference, so the deque outlives the lambda object if that is moved or
      // dropped while a pull is suspended.
      auto parts = std::make_shared<std::deque<std::string>>(std::deque<std::string>{"part1;", "part2;"});
      Exchange::BodySource source = [parts](asio::mutable_buffer b) {
        return nextPart(parts, b);
      };
      co_await ex.respondStream(h, std::move(source));
    } else {
      co_await ex.respond(h, text);
    }
  }

 private:
  // Also the size of the read buffer, so it must be above zero for a body to be collected.
  std::size_t readSize_;
};

class ServerTest : public ::testing::Test {
 protected:
  // The tests call this before they ask for port(). The default of one byte is the hardest case
  // for the body reader.
  void start(std::size_t readSize = 1) { served_.start(std::make_shared<TestHandler>(readSize)); }
  std::uint16_t port() const { return served_.port(); }

  testsupport::ServedHandler served_;
};

TEST(TcpListenerTest, SpreadsConnectionsOverTheThreadSetInTurn) {
  IoThreads io(2);
  // Port 0 lets the system choose a free port, which is read back through addr().
  auto [err, listener] = TcpListener::listen(io.first(), "127.0.0.1:0", &io);
  ASSERT_FALSE(err) << err.message();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<RawClient>(listener->addr().port()));
  // The listener is passed as a parameter, not captured: a coroutine copies its parameters into
  // its frame, while the lambda object with its captures is gone at the end of this statement.
  auto accepted = asio::co_spawn(
      listener->executor(),
      [](std::shared_ptr<TcpListener> l) -> asio::awaitable<std::vector<const void*>> {
        std::vector<const void*> contexts;
        for (int i = 0; i < 4; ++i) {
          auto [ec, conn] = co_await l->accept();
          if (ec) break;
          // The address serves as an identity to compare and is not dereferenced. A failed accept
          // leaves the list short, which the size check below reports.
          contexts.push_back(&conn->executor().context());
        }
        co_return contexts;
      }(listener),
      asio::use_future);
  auto contexts = accepted.get();
  ASSERT_EQ(contexts.size(), 4u);
  EXPECT_NE(contexts[0], contexts[1]);
  // With contexts A and B the turn is A, B, A, B, so 0 matches 2 and 1 matches 3. Which of the two
  // comes first is left open; io.first() just has to be one of them.
  EXPECT_EQ(contexts[0], contexts[2]);
  EXPECT_EQ(contexts[1], contexts[3]);
  EXPECT_TRUE(contexts[0] == &io.first() || contexts[1] == &io.first());
  listener->close();
}

TEST_F(ServerTest, PipelinedKeepAliveRequestsWithBodiesReadOneByteAtATime) {
  start(1);
  RawClient client(port());
  // Three requests go out in one write, so bytes read beyond the end of one request must be kept
  // for the next. The chunks "abc" and "de" must come out as "abcde", without their size lines.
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
  // Had the ten unread digits stayed in the stream, they would have been parsed as the start of
  // this request.
  EXPECT_EQ(next->body(), "GET /next body=");

  RawClient big(port());
  std::string body(1 << 20, 'x');
  ASSERT_TRUE(big.send("POST /skip HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  // The 1,048,576 bytes are sent from a second thread, since a send can block once the server
  // stops reading while this thread has to read the reply. The result is ignored: the server may
  // close before the body is through.
  std::thread sender([&] { big.send(body); });
  auto res = big.readResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ((*res)[bhttp::field::connection], "close");
  EXPECT_TRUE(big.readToEnd());
  // Comes before join(), so that a send still waiting for room can end.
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
  // A 1.0 client has no chunk framing, so the close is what marks the end of the body.
  auto raw = v10.readToEnd();
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
  EXPECT_EQ(raw->find("chunked"), std::string::npos);
  // The two parts must touch: chunk framing would put a size line and a line break between them.
  EXPECT_TRUE(raw->ends_with("\r\n\r\npart1;part2;"));
}

TEST_F(ServerTest, ExpectContinueIsAnsweredWhenTheBodyIsWanted) {
  start(64);
  RawClient client(port());
  ASSERT_TRUE(client.send("PUT /up HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  // The interim reply is exactly 25 bytes, so the final response stays unread for readResponse().
  // The body is held back until now; a server that just waited for it would stall here.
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

// A listener that fails with the given errors in turn; an empty error yields
// a connection (an unopened socket, which ends at once).
class ScriptedListener : public Listener {
 public:
  ScriptedListener(asio::io_context& ioc, std::vector<error_code> script)
      : strand_(asio::make_strand(ioc)), script_(std::move(script)) {}
  asio::awaitable<std::pair<error_code, std::shared_ptr<ServerConn>>> accept() override {
    // Past the end of the script the answer stays bad_descriptor, which is not temporary, so
    // serve() ends whatever the script holds.
    error_code ec = next_ < script_.size() ? script_[next_++] : asio::error::bad_descriptor;
    std::shared_ptr<ServerConn> conn;
    // Each connection gets its own strand on the same io_context; get_inner_executor() avoids
    // stacking it on the listener's strand.
    if (!ec) conn = std::make_shared<ServerConn>(tcp::socket(asio::make_strand(strand_.get_inner_executor())));
    co_return std::pair<error_code, std::shared_ptr<ServerConn>>{ec, conn};
  }
  void close() override {}
  tcp::endpoint addr() const override { return {}; }
  asio::any_io_executor executor() override { return strand_; }

 private:
  asio::strand<asio::io_context::executor_type> strand_;
  std::vector<error_code> script_;
  // Changed without a lock: serve() is spawned on executor(), so accept() runs on the strand.
  std::size_t next_ = 0;
};

TEST(ServerAccept, TemporaryErrorsAreRetriedWithAGrowingPauseResetByASuccess) {
  testsupport::CapturedLines log(testsupport::CapturedLines::Sink::Log);
  asio::io_context ioc;
  error_code emfile = make_error_code(boost::system::errc::too_many_files_open);
  error_code aborted = make_error_code(boost::system::errc::connection_aborted);
  // Three failures double the pause from 5 to 10 to 20 ms, the empty error is a success that
  // resets it, the abort starts again at 5 ms, and bad_descriptor ends the loop.
  auto listener = std::make_shared<ScriptedListener>(ioc, std::vector<error_code>{emfile, emfile, emfile, {}, aborted,
                                                                                   asio::error::bad_descriptor});
  Server server;
  error_code ended;
  asio::co_spawn(listener->executor(), server.serve(listener, std::make_shared<TestHandler>(1)),
                 [&](std::exception_ptr, error_code ec) { ended = ec; });
  // co_spawn() merely queues the coroutine; it runs here, on this thread. run() returns when no
  // work is left, so `ended` is set before it is read.
  ioc.run();
  EXPECT_EQ(ended, asio::error::bad_descriptor);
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
  // The script has five errors but four such lines: the final one is returned, not retried.
  EXPECT_EQ(log.count("http: Accept error:"), 4u);
}

TEST(ServerAccept, DelaysPrintInTheShortForm) {
  using std::chrono::milliseconds;
  // Below a second the delay is in milliseconds; from 1000 on it is in seconds without trailing
  // zeros, so 1500 gives "1.5s" and 1005 gives "1.005s".
  std::pair<milliseconds, std::string> cases[] = {{milliseconds(5), "5ms"},      {milliseconds(640), "640ms"},
                                                  {milliseconds(1000), "1s"},    {milliseconds(1500), "1.5s"},
                                                  {milliseconds(5000), "5s"},    {milliseconds(1005), "1.005s"}};
  for (auto& [d, want] : cases) EXPECT_EQ(formatDelay(d), want);
  EXPECT_TRUE(isTemporaryAcceptError(make_error_code(boost::system::errc::too_many_files_open_in_system)));
  EXPECT_FALSE(isTemporaryAcceptError(asio::error::bad_descriptor));
  // A cancelled accept must count as final, or a closed listener would be retried without end.
  EXPECT_FALSE(isTemporaryAcceptError(asio::error::operation_aborted));
}

}  // namespace
}  // namespace platform::http

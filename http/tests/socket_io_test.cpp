// Reads and writes that go to a plain TCP socket itself before the event
// loop: a message the socket cannot take at once, through Beast's
// serializer or with its body as it is, goes on from where the socket
// stopped, and a read told that bytes wait falls back to waiting when they
// do not, or not all of them.
#include "http/read.h"
#include "http/socket_io.h"
#include "http/write.h"

#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// Two ends of a loopback connection.
std::pair<tcp::socket, tcp::socket> connectedPair(asio::io_context& ioc) {
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket mine(ioc);
  mine.connect(acceptor.local_endpoint());
  return {std::move(mine), acceptor.accept()};
}

// A stream with only asynchronous operations, over a socket: the way a TLS
// stream is written.
struct AsyncOnly {
  tcp::socket& socket;
  using executor_type = tcp::socket::executor_type;
  executor_type get_executor() { return socket.get_executor(); }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return socket.async_write_some(b, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return socket.async_read_some(b, std::forward<Token>(token));
  }
};

char patternByte(std::size_t at) { return static_cast<char>(at * 131 % 253); }

TEST(SocketIo, AMessageTheSocketCannotTakeAtOnceArrivesWholeAndInOrder) {
  // 1 MiB to a peer that reads only after a while: the socket takes a part,
  // and the rest must follow from exactly where it stopped. A header of 40
  // long fields (320 KB), or of 12 longer ones (360 KB, few enough lines for
  // one gathered write), is itself more than the socket takes at once: what
  // it took of the header must not be sent again. Through the serializer the
  // header goes alone, then the body in two pieces (the first ends with
  // need_buffer, as a relayed body's pieces do); sent as it is, the header
  // goes with the first piece and the second follows.
  constexpr std::size_t size = 1 << 20;
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = patternByte(i);
  for (bool serializer : {true, false}) {
    for (auto [fields, fieldSize] : {std::pair<std::size_t, std::size_t>{0, 0}, {40, 8000}, {12, 30000}}) {
      for (bool direct : {true, false}) {
        SCOPED_TRACE(std::string(serializer ? "serializer" : "as it is") + ", " +
                     (direct ? "plain TCP" : "asynchronous only") + ", " + std::to_string(fields) + " fields of " +
                     std::to_string(fieldSize));
        asio::io_context ioc;
        auto [mine, theirs] = connectedPair(ioc);
        mine.set_option(tcp::socket::send_buffer_size(8192));
        std::string got;
        std::thread reader([&theirs, &got] {
          std::this_thread::sleep_for(50ms);
          error_code ec;
          asio::read(theirs, asio::dynamic_buffer(got), ec);
        });
        bhttp::response<bhttp::buffer_body> res;
        res.result(bhttp::status::ok);
        for (std::size_t i = 0; i < fields; ++i) {
          res.set("X-Field-" + std::to_string(i), std::string(fieldSize, static_cast<char>('a' + i % 26)));
        }
        res.content_length(size);
        std::ostringstream headerText;
        headerText << res.base();
        const std::string header = headerText.str();
        bhttp::response_serializer<bhttp::buffer_body> sr(res);
        AsyncOnly asyncOnly{mine};
        auto write = [&](bool headerOnly) {
          return direct ? http::detail::writeMessage(mine, sr, headerOnly)
                        : http::detail::writeMessage(asyncOnly, sr, headerOnly);
        };
        const asio::const_buffer first(body.data(), size / 2 + 1), second(body.data() + size / 2 + 1, size / 2 - 1);
        auto results = asio::co_spawn(
            ioc,
            [&]() -> asio::awaitable<std::vector<error_code>> {
              std::vector<error_code> out;
              if (serializer) {
                out.push_back(co_await write(true));
                res.body() = {const_cast<void*>(first.data()), first.size(), true};
                out.push_back(co_await write(false));
                res.body() = {const_cast<void*>(second.data()), second.size(), false};
                out.push_back(co_await write(false));
              } else if (direct) {
                out.push_back(co_await http::detail::writeHeaderThen(mine, res.base(), first));
                out.push_back(co_await http::detail::writeBytes(mine, second));
              } else {
                out.push_back(co_await http::detail::writeHeaderThen(asyncOnly, res.base(), first));
                out.push_back(co_await http::detail::writeBytes(asyncOnly, second));
              }
              error_code ec;
              mine.shutdown(tcp::socket::shutdown_send, ec);
              co_return out;
            },
            asio::use_future);
        ioc.run();
        reader.join();
        auto ecs = results.get();
        if (serializer) {
          ASSERT_EQ(ecs.size(), 3u);
          EXPECT_EQ(ecs[1], bhttp::error::need_buffer) << ecs[1].message();
          ecs.erase(ecs.begin() + 1);
        }
        for (const auto& ec : ecs) EXPECT_FALSE(ec) << ec.message();
        ASSERT_EQ(got.size(), header.size() + size);
        EXPECT_EQ(got.substr(0, header.size()), header);
        EXPECT_TRUE(got.compare(header.size(), size, body) == 0) << "the body arrived changed";
      }
    }
  }
}

TEST(SocketIo, AReadToldThatBytesWaitWaitsForWhatHasNotCome) {
  // What the peer has sent before the read starts, and what it sends (or
  // whether it closes) a while later. The request behind the header stays
  // in the buffer.
  const std::string header = "GET /a HTTP/1.1\r\nHost: h\r\nX-Long: " + std::string(3000, 'v') + "\r\n\r\n";
  const std::string next = "GET /next HTTP/1.1\r\n\r\n";
  struct Case {
    const char* name;
    std::string before, later;
    bool closeLater;
    error_code want;
  };
  const Case cases[] = {
      {"all there", header + next, "", false, {}},
      {"half there", header.substr(0, 40), header.substr(40) + next, false, {}},
      {"none there after all", "", header + next, false, {}},
      {"closed with nothing sent", "", "", true, bhttp::error::end_of_stream},
      {"closed inside the header", header.substr(0, 40), "", true, bhttp::error::partial_message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    auto [mine, theirs] = connectedPair(ioc);
    asio::write(theirs, asio::buffer(c.before));
    if (!c.before.empty()) std::this_thread::sleep_for(20ms);  // here, as far as loopback goes
    std::thread sender([&] {
      std::this_thread::sleep_for(50ms);
      asio::write(theirs, asio::buffer(c.later));
      error_code ec;
      if (c.closeLater) theirs.shutdown(tcp::socket::shutdown_send, ec);
    });
    boost::beast::flat_buffer buffer(8192);
    bhttp::request_parser<bhttp::buffer_body> parser;
    auto read = asio::co_spawn(
        ioc, http::detail::readHeader(mine, buffer, parser, 8192, [] {}, [](std::string_view) {}, true),
        asio::use_future);
    ioc.run();
    sender.join();
    error_code ec = read.get();
    EXPECT_EQ(ec, c.want) << ec.message();
    if (c.want) continue;
    ASSERT_TRUE(parser.is_header_done());
    EXPECT_EQ(parser.get().target(), "/a");
    EXPECT_EQ(parser.get()["X-Long"].size(), 3000u);
    std::string rest(static_cast<const char*>(buffer.data().data()), buffer.size());
    EXPECT_TRUE(next.starts_with(rest) && !rest.empty()) << rest;
  }
}

}  // namespace

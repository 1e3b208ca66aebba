// Shared by the HTTP client tests: an io_context run by two threads (the
// client is used from coroutines on strands of a multi-threaded context, as
// in the proxy), a way to run a coroutine to its end, and one exchange read
// whole.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "http/client.h"
#include "tests/support/test_resolver.h"
#include "tests/support/upstream_server.h"

namespace http::testing {

// The client's tests use the short names the HTTP files use.
namespace asio = detail::asio;
namespace bhttp = detail::bhttp;
using detail::error_code;

class ClientFixture : public ::testing::Test {
 protected:
  ClientFixture() : guard_(asio::make_work_guard(ioc_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  // The resolver of the clients that makeClient makes: a few threads do
  // for a test.
  static std::shared_ptr<Resolver> resolver() {
    static std::shared_ptr<Resolver> shared = [] {
      ResolverOptions options;
      options.threads = 4;
      return Resolver::start(options).value();
    }();
    return shared;
  }
  ~ClientFixture() override {
    guard_.reset();
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  // Runs `op` on a strand of its own (of `on`, by default the fixture's
  // context) and waits for it; the wait is a guard against hangs only.
  template <class T>
  T run(asio::awaitable<T> op, asio::io_context* on = nullptr) {
    auto future = asio::co_spawn(asio::make_strand(on != nullptr ? *on : ioc_), std::move(op), asio::use_future);
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not finish";
      std::abort();
    }
    return future.get();
  }

  std::unique_ptr<Client> makeClient(ClientOptions options = {}) {
    if (!options.resolver) options.resolver = testsupport::testResolver();
    return std::make_unique<Client>(std::move(options));
  }

  struct Got {
    platform::Error error;
    unsigned status = 0;
    bhttp::response_header<> header;
    std::string body;
    platform::Error bodyError;
  };

  // One roundTrip, its body read whole in pieces of `piece` bytes, closed.
  Got exchange(Client& client, Request request, std::size_t piece = 4096, asio::io_context* on = nullptr) {
    return run([](Client& c, Request r, std::size_t size) -> asio::awaitable<Got> {
      Got got;
      auto exchanged = co_await c.roundTrip(std::move(r));
      if (!exchanged) {
        got.error = exchanged.error();
        co_return got;
      }
      Response& response = *exchanged;
      got.status = response.header.result_int();
      got.header = response.header;
      std::vector<char> buf(size);
      for (;;) {
        auto n = co_await response.body->read(asio::buffer(buf));
        if (!n) {
          got.bodyError = std::move(n).error();
          break;
        }
        if (*n == 0) break;
        got.body.append(buf.data(), *n);
      }
      response.body->close();
      co_return got;
    }(client, std::move(request), piece), on);
  }

  static Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
  }

  // A request body of `size` pattern bytes, handed out in pieces of at most
  // `piece` bytes.
  static BodyReader patternBody(std::uint64_t size, std::size_t piece = 50000) {
    auto offset = std::make_shared<std::uint64_t>(0);
    return [=](asio::mutable_buffer buf) -> asio::awaitable<platform::Result<std::size_t>> {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({buf.size(), piece, size - *offset}));
      auto* out = static_cast<char*>(buf.data());
      for (std::size_t i = 0; i < n; ++i) out[i] = testsupport::patternByte(*offset + i);
      *offset += n;
      co_return n;
    };
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace http::testing

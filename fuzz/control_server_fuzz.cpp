// Fuzz target: arbitrary bytes as the requests of one control connection,
// served to their end by a server with the three method shapes of the
// proxy's service, on a context that this thread runs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/io_context.hpp>

#include "control/bytes/connection.h"
#include "control/calls/server.h"
#include "control/codec/texts.h"
#include "control/errors.h"

namespace {

// The input, handed out in reads of at most `chunk` bytes, then the end.
class Input final : public control::Source {
 public:
  Input(const std::uint8_t* data, std::size_t size, std::size_t chunk) : data_(data), size_(size), chunk_(chunk) {}
  platform::Result<std::size_t> readSome(std::span<std::uint8_t> into) override {
    if (pos_ == size_) return control::eofError();
    std::size_t n = std::min({into.size(), size_ - pos_, chunk_});
    std::copy_n(data_ + pos_, n, into.begin());
    pos_ += n;
    return n;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_, chunk_, pos_ = 0;
};

control::Server& server() {
  static control::Server* s = [] {
    auto* srv = new control::Server(control::TypeRegistry::processWide(), {.callThreads = 1});
    control::Service service("VarnelProxy");
    auto sites = [](control::TextList& list, bool& reply) -> boost::asio::awaitable<platform::Error> {
      reply = !list.empty();
      co_return platform::Error();
    };
    service.addAsyncMethod<control::TextList, bool>("BlockSites", sites)
        .addAsyncMethod<control::TextList, bool>("ResetProxy", sites)
        .addAsyncMethod<control::TextMap, bool>(
            "UpdateProperties", [](control::TextMap& p, bool& reply) -> boost::asio::awaitable<platform::Error> {
              reply = true;
              for (const auto& [key, value] : p) {
                if (key == "fail") co_return platform::Error("refused");
              }
              co_return platform::Error();
            });
    srv->registerService(std::move(service));
    return srv;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The peer hangs up after its requests: the server reads them all, then the
  // end of the stream; its replies go nowhere. Odd sizes come in tiny reads.
  Input in(data, size, size % 2 == 0 ? 4096 : 3);
  boost::asio::io_context io(1);
  server().serve(control::sourceConnection(io.get_executor(), in));
  io.run();
  return 0;
}

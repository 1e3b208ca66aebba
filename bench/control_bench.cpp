// Benchmarks of the control protocol: encoding and decoding a list of 1,000
// texts, and call round trips over loopback TCP from 1 and from 8 threads,
// to a method that blocks and to one that awaits.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "control/bytes/connection.h"
#include "control/bytes/transport.h"
#include "control/calls/client.h"
#include "control/calls/server.h"
#include "control/codec/decoder.h"
#include "control/codec/encoder.h"
#include "platform/io_threads.h"

namespace {

using Sites = std::vector<std::string>;

Sites thousandSites() {
  Sites sites;
  for (int i = 0; i < 1000; ++i) sites.push_back("site" + std::to_string(i) + ".example.com");
  return sites;
}

// Discards what it is given.
class NullSink final : public control::Sink {
 public:
  platform::Error write(std::span<const std::uint8_t> bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    return {};
  }
};

// Collects what it is given.
class CollectingSink final : public control::Sink {
 public:
  platform::Error write(std::span<const std::uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::vector<std::uint8_t> bytes_;
};

// Hands out a prefix once and then one message over and over.
class RepeatingSource final : public control::Source {
 public:
  RepeatingSource(std::vector<std::uint8_t> prefix, std::vector<std::uint8_t> repeated)
      : prefix_(std::move(prefix)), repeated_(std::move(repeated)) {}
  platform::Result<std::size_t> readSome(std::span<std::uint8_t> into) override {
    const auto& from = inPrefix_ ? prefix_ : repeated_;
    std::size_t n = std::min(into.size(), from.size() - pos_);
    std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(pos_), n, into.begin());
    pos_ += n;
    if (pos_ == from.size()) {
      pos_ = 0;
      inPrefix_ = false;
    }
    return n;
  }

 private:
  std::vector<std::uint8_t> prefix_, repeated_;
  bool inPrefix_ = true;
  std::size_t pos_ = 0;
};

void BM_EncodeListOf1000Texts(benchmark::State& state) {
  const Sites sites = thousandSites();
  NullSink sink;
  control::TypeRegistry ids;
  control::Encoder encoder(sink, ids);
  encoder.encode(sites);  // the definition goes out once per stream
  for (auto _ : state) {
    if (auto e = encoder.encode(sites)) state.SkipWithError(e.message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeListOf1000Texts);

void BM_DecodeListOf1000Texts(benchmark::State& state) {
  const Sites sites = thousandSites();
  control::TypeRegistry ids;
  CollectingSink definition, value;
  control::Encoder first(definition, ids);
  first.encode(Sites{});  // the definition and an empty list
  control::Encoder second(value, ids);
  second.encode(sites);
  // The value message alone: strip the definition that `second` sent too.
  std::vector<std::uint8_t> message(value.bytes_.begin() + static_cast<std::ptrdiff_t>(definition.bytes_.size() - 5),
                                    value.bytes_.end());
  std::vector<std::uint8_t> prefix(definition.bytes_.begin(), definition.bytes_.end() - 5);
  RepeatingSource source(prefix, message);
  control::Decoder decoder(source);
  Sites back;
  for (auto _ : state) {
    if (auto e = decoder.decode(back)) state.SkipWithError(e.message().c_str());
  }
  if (back != sites) state.SkipWithError("decoded list differs");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(message.size()));
}
BENCHMARK(BM_DecodeListOf1000Texts);

// A server on 127.0.0.1 with two BlockSites-shaped methods, one that runs on
// the server's worker threads (a method that blocks) and one that runs on
// the connection's I/O thread (an awaitable method, as the proxy's are), and
// one client that every benchmark thread shares, as the controller's poll
// tasks do; server and client each on an I/O thread of their own. Both live
// until the process ends; the server serves the one connection the client
// makes.
class SharedPeer {
 public:
  SharedPeer() : acceptor_(serverIo_.first(), {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    control::Service service("VarnelProxy");
    service.addMethod<Sites, bool>("BlockSites", [](const Sites& sites, bool& reply) {
      reply = !sites.empty();
      return platform::Error();
    });
    service.addAsyncMethod<Sites, bool>("BlockSitesInPlace",
                                        [](Sites& sites, bool& reply) -> boost::asio::awaitable<platform::Error> {
                                          reply = !sites.empty();
                                          co_return platform::Error();
                                        });
    server_.registerService(std::move(service));
    serving_ = std::thread([this] {
      boost::asio::ip::tcp::socket socket(serverIo_.first());
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      server_.serve(control::tcpConnection(std::move(socket)));
    });
    auto c = control::Client::dial(clientIo_.first().get_executor(),
                                   "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()));
    if (!c) std::abort();
    client_ = *c;
  }
  ~SharedPeer() {
    serving_.join();
    // The client closes its connection; the server's loop ends.
    client_.reset();
  }
  control::Client& client() { return *client_; }

 private:
  platform::IoThreads serverIo_{1}, clientIo_{1};
  boost::asio::ip::tcp::acceptor acceptor_;
  control::Server server_;
  std::shared_ptr<control::Client> client_;
  std::thread serving_;
};

control::Client& sharedClient() {
  static SharedPeer peer;
  return peer.client();
}

void BM_CallRoundTrip(benchmark::State& state) {
  control::Client& client = sharedClient();
  const Sites sites{"example.com"};
  for (auto _ : state) {
    bool reply = false;
    if (auto e = client.call("VarnelProxy.BlockSites", sites, reply)) state.SkipWithError(e.message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallRoundTrip)->Threads(1)->Threads(8)->UseRealTime();

void BM_CallRoundTripAwaitableMethod(benchmark::State& state) {
  control::Client& client = sharedClient();
  const Sites sites{"example.com"};
  for (auto _ : state) {
    bool reply = false;
    if (auto e = client.call("VarnelProxy.BlockSitesInPlace", sites, reply)) state.SkipWithError(e.message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallRoundTripAwaitableMethod)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

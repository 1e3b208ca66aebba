// Time from a restart of the proxy (closeServer) until the port answers
// again: the next connection accepted by the next pass and its request
// answered by the new engine. Real sockets on 127.0.0.1.
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "proxy/blockrules.h"
#include "proxy/serving.h"
#include "proxy/blockpage/blockpage.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// One non-proxy request on a new connection; true once its reply arrives.
bool answered(asio::io_context& ioc, std::uint16_t port) {
  tcp::socket s(ioc);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return false;
  static constexpr std::string_view req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(s, asio::buffer(req), ec);
  if (ec) return false;
  char status[12];
  asio::read(s, asio::buffer(status), ec);
  return !ec;
}

void BM_RestartToNextAnswer(benchmark::State& state) {
  proxy::BlockRules rules;
  auto page = blockpage::Blockpage::load().value();
  auto vp = std::make_unique<proxy::VarnelProxy>(rules, *page, nullptr, "0");
  std::jthread loop([&](std::stop_token stop) { proxy::serveLoop(*vp, stop); });
  while (!vp->currentListener()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto port = vp->currentListener()->Addr().port();
  vp->setProxyPort(std::to_string(port));

  asio::io_context ioc;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    proxy::closeServer(*vp);
    while (!answered(ioc, port)) {
    }
    auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    state.SetIterationTime(elapsed.count());
  }
  loop.request_stop();
}
BENCHMARK(BM_RestartToNextAnswer)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

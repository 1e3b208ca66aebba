// The connection cap's cost: a newcomer at the cap (one connection gives way
// to it and the newcomer ends again), with the slots held by one address or
// spread over one address per connection; and what every request pays, a
// connection falling idle and its next request arriving.
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "http/connection_cap.h"

namespace {

using http::ConnectionCap;
using Entry = ConnectionCap::Entry;

ConnectionCap::Address nthAddress(std::uint32_t n) { return boost::asio::ip::address_v4(0x0a000000u + n); }

// Fills the cap with idle connections, from one address or each from its own.
struct Full {
  Full(std::size_t size, bool oneAddress) : entries(size), cap(size) {
    for (std::size_t i = 0; i < size; ++i) {
      entries[i] = std::make_unique<Entry>();
      cap.admit(*entries[i], nthAddress(oneAddress ? 1 : static_cast<std::uint32_t>(i + 1)),
                [](Entry&) { return true; });
    }
  }
  std::vector<std::unique_ptr<Entry>> entries;  // before the cap: outlives it
  ConnectionCap cap;
};

void BM_NewcomerAtTheCap(benchmark::State& state) {
  std::size_t size = static_cast<std::size_t>(state.range(0));
  Full full(size, state.range(1) == 1);
  // Each round, a newcomer takes a slot and ends; the one that gave way is
  // counted in again from the same address, idle, so the cap stays full.
  Entry newcomer;
  const auto newcomerAddress = nthAddress(1u << 20);
  for (auto _ : state) {
    Entry* gave = nullptr;
    auto admission = full.cap.admit(newcomer, newcomerAddress, [&](Entry& e) {
      gave = &e;
      return true;
    });
    benchmark::DoNotOptimize(admission);
    full.cap.release(newcomer);
    full.cap.admit(*gave, admission.gaveWayAddress, [](Entry&) { return true; });
  }
  state.SetLabel(state.range(1) == 1 ? "one address holds every slot" : "one address per connection");
}
BENCHMARK(BM_NewcomerAtTheCap)->ArgsProduct({{64, 1000, 10000}, {1, 0}});

void BM_IdleThenBusyPerRequest(benchmark::State& state) {
  std::size_t size = static_cast<std::size_t>(state.range(0));
  Full full(size, true);
  Entry& conn = *full.entries[size / 2];
  for (auto _ : state) {
    full.cap.setIdle(conn, false);
    full.cap.setIdle(conn, true);
  }
}
BENCHMARK(BM_IdleThenBusyPerRequest)->Arg(1)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();

// Benchmarks of the block decision at growing list sizes (it must stay flat),
// of replacing a million-entry list, of the one parse of a request's URL that
// comes before a decision, and, for comparison, of the one pattern per entry
// that the site index replaces.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "http/host.h"
#include "platform/log.h"
#include "proxy/blockrules.h"

namespace {

std::vector<std::string> makeList(std::size_t n, char tag) {
  std::vector<std::string> sites;
  sites.reserve(n);
  for (std::size_t i = 0; i < n; ++i) sites.push_back("site" + std::to_string(i) + tag + ".example.com");
  return sites;
}

// The update's log line for a large list is many megabytes; keep it off the
// terminal but still pay for formatting it.
std::ostream& nullLog() {
  static std::ostream sink(nullptr);
  return sink;
}

// The block state that every benchmark here decides on and updates.
proxy::BlockRules& rules() {
  static proxy::BlockRules state;
  return state;
}

void setList(std::size_t n) {
  static std::size_t current = static_cast<std::size_t>(-1);
  if (current == n) return;
  platform::setLogStream(&nullLog());
  rules().updateBlockSites(makeList(n, 'a'));
  current = n;
}

using http::HostPort;

// Targets whose last labels are an entry (a subdomain, on port 80 or 443).
std::vector<HostPort> hitHosts(std::size_t n) {
  std::vector<HostPort> hosts;
  for (std::size_t k = 0; k < 64; ++k) {
    std::size_t i = (k * 2654435761u) % n;
    hosts.push_back({"www.cdn.site" + std::to_string(i) + "a.example.com", std::uint16_t(k % 2 ? 443 : 80)});
  }
  return hosts;
}

std::vector<HostPort> missHosts() {
  std::vector<HostPort> hosts;
  for (std::size_t k = 0; k < 64; ++k) {
    hosts.push_back({"www.cdn.other" + std::to_string(k) + ".example.org", std::uint16_t(k % 2 ? 443 : 80)});
  }
  return hosts;
}

void BM_DecisionHit(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  if (state.thread_index() == 0) setList(n);
  const std::vector<HostPort> hosts = hitHosts(n);
  std::size_t k = 0;
  for (auto _ : state) {
    bool blocked = rules().isBlocked(hosts[k++ & 63]);
    if (!blocked) state.SkipWithError("a listed host passed");
    benchmark::DoNotOptimize(blocked);
  }
}
BENCHMARK(BM_DecisionHit)->Arg(10)->Arg(10'000)->Arg(1'000'000);
BENCHMARK(BM_DecisionHit)->Arg(1'000'000)->Threads(2)->UseRealTime();

void BM_DecisionMiss(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  if (state.thread_index() == 0) setList(n);
  const std::vector<HostPort> hosts = missHosts();
  std::size_t k = 0;
  for (auto _ : state) {
    bool blocked = rules().isBlocked(hosts[k++ & 63]);
    if (blocked) state.SkipWithError("an unlisted host was blocked");
    benchmark::DoNotOptimize(blocked);
  }
}
BENCHMARK(BM_DecisionMiss)->Arg(10)->Arg(10'000)->Arg(1'000'000);

// The engine's one parse of a request's URL into its canonical target, paid
// once per plain request before the decision.
void BM_ParseRequestTarget(benchmark::State& state) {
  const std::string urls[] = {"http://www.cdn.Example.org/assets/app.js?v=12", "https://127.0.0.1:8443/",
                              "http://%77ww.example.org./"};
  std::size_t k = 0;
  for (auto _ : state) {
    auto parsed = http::parseRequestTarget(urls[k++ % 3]);
    if (!parsed) state.SkipWithError("a valid URL did not parse");
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseRequestTarget);

// Replaces a million-entry list by another one each iteration (two lists
// alternate, so every call is a change).
void BM_UpdateBlockSites(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  platform::setLogStream(&nullLog());
  const std::vector<std::string> lists[2] = {makeList(n, 'x'), makeList(n, 'y')};
  std::size_t k = 0;
  for (auto _ : state) {
    bool changed = rules().updateBlockSites(lists[k++ & 1]);
    if (!changed) state.SkipWithError("update reported no change");
  }
  rules().updateBlockSites({});
}
BENCHMARK(BM_UpdateBlockSites)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(6);

// For comparison: a miss decided by one pattern per entry, which is what the
// index saves (misses are the common case and scan the whole list).
void BM_PerEntryPatternsMiss(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::unique_ptr<RE2>> patterns;
  for (const std::string& site : makeList(n, 'a')) patterns.push_back(std::make_unique<RE2>(proxy::sitePattern(site)));
  std::vector<std::string> hosts;
  for (const HostPort& h : missHosts()) hosts.push_back(h.text());
  std::size_t k = 0;
  for (auto _ : state) {
    const std::string& host = hosts[k++ & 63];
    bool blocked = false;
    for (const auto& p : patterns) {
      if (RE2::PartialMatch(host, *p)) {
        blocked = true;
        break;
      }
    }
    benchmark::DoNotOptimize(blocked);
  }
}
BENCHMARK(BM_PerEntryPatternsMiss)->Arg(10)->Arg(1'000)->Arg(10'000);

}  // namespace

BENCHMARK_MAIN();

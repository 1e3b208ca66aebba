// Whether memory comes back after a large block list: the resident size of a
// process that was sent a 1,000,000-entry list and then a 10-entry one,
// against that of a process that was only ever sent the 10-entry list. Both
// get their lists as the proxy does, as the bytes of a control request served
// by the control server, while four threads decide requests as the proxy's
// I/O threads do. With argument 0 those threads make no decision after the
// small list arrives (idle I/O threads); with 1 each makes one more.
//
// Each case runs in a child process of its own, which holds only what the
// proxy would: the requests are encoded beforehand, as the controller would
// send them, and that memory is gone before the small list arrives.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <span>
#include <fstream>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "control/bytes/connection.h"
#include "control/bytes/transport.h"
#include "control/calls/headers.h"
#include "control/calls/server.h"
#include "control/codec/encoder.h"
#include "control/codec/texts.h"
#include "control/errors.h"
#include "platform/log.h"
#include "proxy/blockrules.h"

namespace {

using Sites = std::vector<std::string>;

Sites makeList(std::size_t n) {
  Sites sites;
  sites.reserve(n);
  for (std::size_t i = 0; i < n; ++i) sites.push_back("site" + std::to_string(i) + ".example.com");
  return sites;
}

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Threads that each decide one request whenever they are told to, and are
// idle in between.
class Deciders {
 public:
  Deciders(const proxy::BlockRules& rules, int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, &rules, i] {
        std::uint64_t seen = 0;
        std::unique_lock lock(mutex_);
        for (;;) {
          cv_.wait(lock, [&] { return stop_ || round_ != seen; });
          if (stop_) return;
          seen = round_;
          lock.unlock();
          bool blocked = rules.isBlocked({"www.site" + std::to_string(i) + ".example.com", 443});
          benchmark::DoNotOptimize(blocked);
          lock.lock();
          ++done_;
          cv_.notify_all();
        }
      });
    }
  }
  ~Deciders() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      cv_.notify_all();
    }
    for (auto& t : threads_) t.join();
  }
  // Every thread decides once; returns when all have.
  void decideOnce() {
    std::unique_lock lock(mutex_);
    ++round_;
    const std::uint64_t target = round_ * threads_.size();
    cv_.notify_all();
    cv_.wait(lock, [&] { return done_ == target; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t round_ = 0, done_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// A control connection that delivers one encoded request and then ends;
// the replies are dropped.
class RequestBytes final : public control::Transport {
 public:
  explicit RequestBytes(const Sites& sites) {
    control::TypeRegistry ids;  // as a controller process numbers its types
    control::Encoder encoder(*this, ids);
    (void)encoder.encode(control::RequestHeader{"VarnelProxy.BlockSites", 0});
    (void)encoder.encode(sites);
  }
  platform::Result<std::size_t> readSome(std::span<std::uint8_t> into) override {
    std::size_t n = std::min(into.size(), bytes_.size() - pos_);
    if (n == 0) return control::eofError();
    std::memcpy(into.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  platform::Error write(std::span<const std::uint8_t> bytes) override {
    if (encoding_) bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }
  void close() override {}
  void doneEncoding() { encoding_ = false; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool encoding_ = true;
};

// Runs in the child: the proxy's side of the control connections that bring
// the lists, and the deciders.
long scenario(bool large, bool decideAfter) {
  static std::ostream nullLog(nullptr);  // the update logs the whole list
  platform::setLogStream(&nullLog);
  proxy::BlockRules rules;

  control::Server server;
  control::Service service("VarnelProxy");
  service.addMethod<control::TextList, bool>("BlockSites", [&rules](const control::TextList& sites, bool& reply) {
    rules.updateBlockSites(sites);
    reply = true;
    return platform::Error();
  });
  (void)server.registerService(std::move(service));
  // One connection per list, served to its end (the call included) before
  // the next, so the lists take effect in order.
  auto deliver = [&server](std::size_t entries) {
    RequestBytes connection(makeList(entries));
    connection.doneEncoding();
    boost::asio::io_context io(1);
    server.serve(control::sourceConnection(io.get_executor(), connection));
    io.run();
  };

  Deciders deciders(rules, 4);
  if (large) {
    deliver(1'000'000);
    deciders.decideOnce();
  }
  deliver(10);
  if (!large || decideAfter) deciders.decideOnce();
  return rssKiB();
}

template <class F>
long inChild(F f) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    long v = f();
    (void)!write(fds[1], &v, sizeof v);
    _exit(0);
  }
  close(fds[1]);
  long v = -1;
  if (read(fds[0], &v, sizeof v) != sizeof v) v = -1;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return v;
}

void BM_RssAfterMillionEntryListReplaced(benchmark::State& state) {
  const bool decideAfter = state.range(0) != 0;
  long fresh = -1, replaced = -1;
  for (auto _ : state) {
    fresh = inChild([] { return scenario(false, true); });
    replaced = inChild([&] { return scenario(true, decideAfter); });
  }
  if (fresh <= 0 || replaced <= 0) {
    state.SkipWithError("child failed");
    return;
  }
  state.counters["fresh10_MB"] = static_cast<double>(fresh) / 1024;
  state.counters["1M_then10_MB"] = static_cast<double>(replaced) / 1024;
  state.counters["ratio"] = static_cast<double>(replaced) / static_cast<double>(fresh);
}
BENCHMARK(BM_RssAfterMillionEntryListReplaced)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// What hostile control streams cost the server: the peak memory of one
// request that carries a 100 MB text, measured against the size of the
// request, and the CPU time of a stream that defines one huge request header
// type and then alternates tiny new definitions with requests. Each run
// happens in a child process of its own, so that its peak resident size is
// its own and nothing it leaves behind skews the next one.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "control/bytes/connection.h"
#include "control/bytes/transport.h"
#include "control/calls/server.h"
#include "control/errors.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// --- building the stream by hand ------------------------------------------------

void putUint(Bytes& b, std::uint64_t v) {
  if (v < 0x80) {
    b.push_back(static_cast<std::uint8_t>(v));
    return;
  }
  std::uint8_t digits[8];
  int n = 0;
  for (; v != 0; v >>= 8) digits[n++] = static_cast<std::uint8_t>(v);
  b.push_back(static_cast<std::uint8_t>(256 - n));
  while (n > 0) b.push_back(digits[--n]);
}
void putInt(Bytes& b, std::int64_t i) {
  putUint(b, i < 0 ? ((~static_cast<std::uint64_t>(i)) << 1) | 1 : static_cast<std::uint64_t>(i) << 1);
}
void putText(Bytes& b, std::string_view s) {
  putUint(b, s.size());
  b.insert(b.end(), s.begin(), s.end());
}
Bytes framed(const Bytes& payload) {
  Bytes m;
  putUint(m, payload.size());
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

// A request header value of type 65.
Bytes requestHeader(std::string_view method, std::uint64_t seq) {
  Bytes p;
  putInt(p, 65);
  putUint(p, 1);
  putText(p, method);
  if (seq != 0) {
    putUint(p, 1);
    putUint(p, seq);
  }
  putUint(p, 0);
  return framed(p);
}

// The definition of a list of text under `id`.
Bytes listDefinition(std::int64_t id) {
  Bytes p;
  putInt(p, -id);
  putUint(p, 2);  // list definition
  putUint(p, 1);  // common part
  putUint(p, 2);  // id (the empty name is left out)
  putInt(p, id);
  putUint(p, 0);
  putUint(p, 1);  // element id
  putInt(p, 6);
  putUint(p, 0);
  putUint(p, 0);
  return framed(p);
}

// A list of one text under `id`, the text `fill` bytes of 'x'.
Bytes listValueHead(std::int64_t id, std::size_t fill, std::size_t& payloadSize) {
  Bytes p;
  putInt(p, id);
  putUint(p, 0);
  putUint(p, 1);
  putUint(p, fill);
  payloadSize = p.size() + fill;
  Bytes m;
  putUint(m, payloadSize);
  m.insert(m.end(), p.begin(), p.end());
  return m;
}

// The definition of "Request" under 65 with its two real fields and then
// `extra` fields named "Fill" of type int, about `extra` * 9 bytes.
Bytes hugeRequestDefinition(std::size_t extra) {
  Bytes p;
  putInt(p, -65);
  putUint(p, 3);  // record definition
  putUint(p, 1);  // common part
  putUint(p, 1);  // its name
  putText(p, "Request");
  putUint(p, 1);
  putInt(p, 65);
  putUint(p, 0);
  putUint(p, 1);  // field descriptions
  putUint(p, 2 + extra);
  auto field = [&](std::string_view name, std::int64_t id) {
    putUint(p, 1);
    putText(p, name);
    putUint(p, 1);
    putInt(p, id);
    putUint(p, 0);
  };
  field("ServiceMethod", 6);
  field("Seq", 3);
  for (std::size_t i = 0; i < extra; ++i) field("Fill", 2);
  putUint(p, 0);
  putUint(p, 0);
  return framed(p);
}

// A connection whose peer sends fixed pieces, some of them long runs of one
// byte that are never held in memory, then hangs up; replies are dropped.
// Reads return at most 64 KiB, as a loopback socket's typically do.
class ScriptedTransport final : public control::Transport {
 public:
  static constexpr std::size_t kMaxRead = 64 * 1024;

  void add(Bytes bytes) { pieces_.push_back({std::move(bytes), 0}); }
  void addRun(std::size_t count) { pieces_.push_back({{}, count}); }

  platform::Result<std::size_t> readSome(std::span<std::uint8_t> into) override {
    while (piece_ < pieces_.size()) {
      Piece& p = pieces_[piece_];
      std::size_t size = p.run != 0 ? p.run : p.bytes.size();
      if (pos_ == size) {
        ++piece_;
        pos_ = 0;
        continue;
      }
      std::size_t n = std::min({into.size(), size - pos_, kMaxRead});
      if (p.run != 0) {
        std::memset(into.data(), 'x', n);
      } else {
        std::memcpy(into.data(), p.bytes.data() + pos_, n);
      }
      pos_ += n;
      return n;
    }
    return control::eofError();
  }
  platform::Error write(std::span<const std::uint8_t>) override { return {}; }
  void close() override {}

 private:
  struct Piece {
    Bytes bytes;
    std::size_t run = 0;
  };
  std::vector<Piece> pieces_;
  std::size_t piece_ = 0, pos_ = 0;
};

// Serves the scripted connection to its end on the calling thread.
void serveToTheEnd(control::Server& server, control::Source& in) {
  boost::asio::io_context io(1);
  server.serve(control::sourceConnection(io.get_executor(), in));
  io.run();
}

// Calls that the server ran, to tell a stream served to its end from one
// refused on the way.
std::atomic<int> callsRun{0};

control::Server& newServer(control::ServerOptions options = {}) {
  auto* server = new control::Server(control::TypeRegistry::processWide(), options);
  control::Service service("VarnelProxy");
  service.addMethod<std::vector<std::string>, bool>("BlockSites", [](const std::vector<std::string>& sites,
                                                                     bool& reply) {
    ++callsRun;
    reply = !sites.empty();
    return platform::Error();
  });
  (void)server->registerService(std::move(service));
  return *server;
}

long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::stol(line.substr(n));
  }
  return -1;
}

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs `child` in a forked process and returns the doubles it reports.
template <class F>
std::vector<double> inChild(F child) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::vector<double> out = child();
    (void)!write(fds[1], out.data(), out.size() * sizeof(double));
    _exit(0);
  }
  close(fds[1]);
  std::vector<double> out(8);
  ssize_t got = read(fds[0], out.data(), out.size() * sizeof(double));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  out.resize(got > 0 ? static_cast<std::size_t>(got) / sizeof(double) : 0);
  return out;
}

// One BlockSites request whose list holds a single 100 MB text: with the
// format's own bound on a message (2^30) rather than the program's, to see
// what the framing and the decoder hold for a message of that size.
void BM_ServerPeakMemoryFor100MBText(benchmark::State& state) {
  constexpr std::size_t kText = 100u << 20;
  std::vector<double> r;
  for (auto _ : state) {
    r = inChild([] {
      control::ServerOptions options;
      options.limits.message = std::size_t{1} << 30;
      control::Server& server = newServer(options);
      ScriptedTransport t;
      Bytes hdrDef;  // the request header's definition, as a client sends it
      {
        Bytes p;
        putInt(p, -65);
        putUint(p, 3);
        putUint(p, 1);
        putUint(p, 1);
        putText(p, "Request");
        putUint(p, 1);
        putInt(p, 65);
        putUint(p, 0);
        putUint(p, 1);
        putUint(p, 2);
        for (auto [name, id] : {std::pair<std::string_view, int>{"ServiceMethod", 6}, {"Seq", 3}}) {
          putUint(p, 1);
          putText(p, name);
          putUint(p, 1);
          putInt(p, id);
          putUint(p, 0);
        }
        putUint(p, 0);
        putUint(p, 0);
        hdrDef = framed(p);
      }
      t.add(hdrDef);
      t.add(requestHeader("VarnelProxy.BlockSites", 0));
      t.add(listDefinition(66));
      std::size_t payload = 0;
      t.add(listValueHead(66, kText, payload));
      t.addRun(kText);
      const long before = statusKiB("VmRSS:");
      serveToTheEnd(server, t);
      const long peak = statusKiB("VmHWM:");
      return std::vector<double>{static_cast<double>(payload), static_cast<double>(before) * 1024,
                                 static_cast<double>(peak) * 1024};
    });
  }
  if (r.size() != 3) {
    state.SkipWithError("child failed");
    return;
  }
  state.counters["message_MB"] = r[0] / (1 << 20);
  state.counters["peak_growth_MB"] = (r[2] - r[1]) / (1 << 20);
  state.counters["peak_over_message"] = (r[2] - r[1]) / r[0];
}
BENCHMARK(BM_ServerPeakMemoryFor100MBText)->Iterations(1)->Unit(benchmark::kMillisecond);

// A 25 MB request header type, one request, then 300 rounds of a new list
// definition and a request whose body is of that list type. With argument 0
// the server has its usual limits (the type is refused); with 1 the limit on
// definitions is raised so that the stream is served to its end.
void BM_ServerCpuForHugeHeaderTypeThen300Rounds(benchmark::State& state) {
  control::ServerOptions options;
  if (state.range(0) != 0) options.limits.definitionBytes = std::size_t{1} << 30;
  std::vector<double> r;
  for (auto _ : state) {
    r = inChild([&] {
      control::Server& server = newServer(options);
      ScriptedTransport t;
      Bytes def = hugeRequestDefinition((25u << 20) / 9);
      double bytes = static_cast<double>(def.size());
      t.add(std::move(def));
      std::size_t payload = 0;
      auto request = [&](std::uint64_t seq, std::int64_t listId) {
        Bytes b = requestHeader("VarnelProxy.BlockSites", seq);
        Bytes v = listValueHead(listId, 3, payload);
        v.insert(v.end(), {'a', 'b', 'c'});
        b.insert(b.end(), v.begin(), v.end());
        return b;
      };
      Bytes first = listDefinition(66);
      Bytes req = request(0, 66);
      first.insert(first.end(), req.begin(), req.end());
      bytes += static_cast<double>(first.size());
      t.add(std::move(first));
      for (std::int64_t i = 0; i < 300; ++i) {
        Bytes round = listDefinition(67 + i);
        Bytes rq = request(static_cast<std::uint64_t>(i + 1), 67 + i);
        round.insert(round.end(), rq.begin(), rq.end());
        bytes += static_cast<double>(round.size());
        t.add(std::move(round));
      }
      const double start = cpuSeconds();
      serveToTheEnd(server, t);
      return std::vector<double>{cpuSeconds() - start, bytes, static_cast<double>(callsRun.load())};
    });
  }
  if (r.size() != 3) {
    state.SkipWithError("child failed");
    return;
  }
  state.counters["cpu_s"] = r[0];
  state.counters["stream_MB"] = r[1] / (1 << 20);
  state.counters["calls_run"] = r[2];
}
BENCHMARK(BM_ServerCpuForHugeHeaderTypeThen300Rounds)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

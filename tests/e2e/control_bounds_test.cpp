// What the control port can make a real proxy hold: thousands of idle
// control connections cost it no thread and leave calls and the proxy port
// working; a process short of threads serves both ports, restarts and looks
// names up, and stays alive; a list of 16 Mi entries peaks within a small
// multiple of its bytes on the wire; user properties beyond their bound are
// refused whole, and nothing of them is kept.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "control/bytes/transport.h"
#include "control/calls/headers.h"
#include "control/codec/decoder.h"
#include "control/codec/encoder.h"
#include "control/codec/texts.h"
#include "platform/os.h"
#include "tests/support/control_golden.h"
#include "tests/support/engine_client.h"
#include "tests/support/eventually.h"
#include "tests/support/process.h"
#include "tests/support/threads.h"
#include "tests/support/upstream_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::eventually;

// Under a sanitizer the programs' memory is the sanitizer's allocator's and
// shadow's: resident sizes say nothing of what the program holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryFiguresHold = false;
#else
constexpr bool kMemoryFiguresHold = true;
#endif
constexpr const char* kNoMemoryFigures = "under a sanitizer, whose allocator and shadow make the resident size";
using testsupport::RawClient;
using Bytes = std::vector<std::uint8_t>;

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A field of /proc/<pid>/status in its first number ("VmRSS:" in KiB), or
// -1.
long status(std::int64_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// Starts counting the process's peak resident size afresh.
void resetPeak(std::int64_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

testsupport::RunResult blockctl(std::vector<std::string> args) {
  return testsupport::run(VP_BLOCKCTL_BIN, std::move(args), {}, 60s);
}

// Collects what an encoder writes.
class Collected final : public control::Sink {
 public:
  platform::Error write(std::span<const std::uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }
  std::string text() const { return std::string(bytes_.begin(), bytes_.end()); }
  Bytes bytes_;
};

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

// The first BlockSites request of a new controller, written by hand so that
// a list of millions of entries never exists as strings here: the request
// header and list definitions, then the list value of `entries` texts, the
// i-th of which is `entry(i)`.
template <class Entry>
std::string blockSitesRequest(std::size_t entries, Entry entry) {
  Bytes payload = {0xFF, 0x84, 0x00};  // type id 66, the singleton 0
  putUint(payload, entries);
  for (std::size_t i = 0; i < entries; ++i) {
    const std::string e = entry(i);
    putUint(payload, e.size());
    payload.insert(payload.end(), e.begin(), e.end());
  }
  Bytes message;
  putUint(message, payload.size());
  message.insert(message.end(), payload.begin(), payload.end());
  const std::string header = std::string("\x1B\xFF\x82\x01\x16", 5) + "VarnelProxy.BlockSites" + std::string(1, '\0');
  const std::string listDefinition("\x0C\xFF\x83\x02\x01\x02\xFF\x84\x00\x01\x0C\x00\x00", 13);
  return std::string(testsupport::kRequestDefinition) + header + listDefinition +
         std::string(message.begin(), message.end());
}

// The proxy's first reply of a process: the reply header's definition, the
// header, and true.
std::string firstTrueReply() {
  return std::string("\x3A\xFF\x81\x03\x01\x01\x08", 7) + "Response" + std::string("\x01\xFF\x82\x00\x01\x03\x01\x0D", 8) +
         "ServiceMethod" + std::string("\x01\x0C\x00\x01\x03", 5) + "Seq" + std::string("\x01\x06\x00\x01\x05", 5) +
         "Error" + std::string("\x01\x0C\x00\x00\x00", 5) + std::string("\x1B\xFF\x82\x01\x16", 5) +
         "VarnelProxy.BlockSites" + std::string(1, '\0') + std::string("\x03\x02\x00\x01", 4);
}

class ControlBounds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Thousands of sockets on this side too.
    platform::raiseOpenFileLimit();
  }

  // Starts `launcher` (the proxy itself unless told) with the proxy's path
  // and arguments, and waits until both ports answer.
  void start(std::vector<std::string> launcher = {}, std::vector<std::string> extra = {}) {
    port_ = testsupport::freePort();
    std::string path = VP_PROXY_BIN;
    std::vector<std::string> args;
    if (!launcher.empty()) {
      path = launcher.front();
      args.assign(launcher.begin() + 1, launcher.end());
      args.push_back(VP_PROXY_BIN);
    }
    args.push_back("-port");
    args.push_back(std::to_string(port_));
    args.insert(args.end(), extra.begin(), extra.end());
    proxy_ = std::make_unique<testsupport::Process>(path, args);
    ASSERT_TRUE(eventually([&] { return RawClient(port_).connected(); })) << proxy_->err();
    ASSERT_TRUE(eventually([&] { return RawClient(9090).connected(); })) << proxy_->err();
    ASSERT_TRUE(proxy_->waitForErr("new connection established\n", 30s)) << proxy_->err();
  }

  // The status of a plain GET through the proxy (0 when none arrives), and
  // its body.
  std::pair<unsigned, std::string> get(const std::string& url) {
    std::unique_ptr<RawClient> c;
    EXPECT_TRUE(eventually([&] {
      c = std::make_unique<RawClient>(port_);
      return c->connected();
    }));
    c->send(testsupport::proxyGet(url));
    auto response = c->readResponse();
    if (!response) return {0, {}};
    return {response->result_int(), response->body()};
  }

  // `n` control connections that send nothing, each logged by the proxy.
  std::vector<std::unique_ptr<RawClient>> idleControlConnections(std::size_t n) {
    const std::size_t before = count(proxy_->err(), "new connection established\n");
    std::vector<std::unique_ptr<RawClient>> idle;
    for (std::size_t i = 0; i < n; ++i) {
      idle.push_back(std::make_unique<RawClient>(9090));
      EXPECT_TRUE(idle.back()->connected()) << i;
    }
    EXPECT_TRUE(eventually([&] { return count(proxy_->err(), "new connection established\n") >= before + n; }))
        << count(proxy_->err(), "new connection established\n") - before;
    return idle;
  }

  void expectSuccess(const testsupport::RunResult& r, const std::string& method, const std::string& what) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Calling method: " + method + " with " + what + "\nSuccess\n");
  }

  std::int64_t pid() const { return proxy_->pid(); }

  std::uint16_t port_ = 0;
  testsupport::UpstreamServer upstream_{[](const testsupport::RecordedRequest&) {
    testsupport::Reply reply;
    reply.body = "hello";
    return reply;
  }};
  std::unique_ptr<testsupport::Process> proxy_;
};

TEST_F(ControlBounds, IdleControlConnectionsCostNoThreadAndCallsAndRequestsGoOn) {
  start();
  const int threads = testsupport::threadsOfProcess(pid());
  ASSERT_GT(threads, 0);
  const long rssBefore = status(pid(), "VmRSS:");

  auto idle = idleControlConnections(3000);
  EXPECT_EQ(testsupport::threadsOfProcess(pid()), threads);
  // A few KiB each, nothing like a thread's stack. (A Wine process's memory
  // is Wine's as much as the program's.)
  if (kMemoryFiguresHold && !testsupport::programsUnderWine()) {
    EXPECT_LT(status(pid(), "VmRSS:") - rssBefore, 3000 * 16) << "KiB";
  }

  expectSuccess(blockctl({"-blacklist", "blocked.test"}), "VarnelProxy.BlockSites", "sites: [blocked.test]");
  EXPECT_EQ(get("http://blocked.test/").first, 403u);
  // An idle connection that has waited all along makes a call of its own.
  RawClient& late = *idle[1234];
  ASSERT_TRUE(late.send(blockSitesRequest(1, [](std::size_t) { return std::string("other.test"); })));
  EXPECT_EQ(late.read(firstTrueReply().size()), firstTrueReply());
  EXPECT_EQ(get("http://other.test/").first, 403u);
  // The proxy port forwards as ever, and the lookup of a name starts no
  // thread either.
  EXPECT_EQ(get(upstream_.origin("allowed.test") + "/").first, 200u);
  EXPECT_EQ(testsupport::threadsOfProcess(pid()), threads);
  EXPECT_TRUE(proxy_->running());
}

TEST_F(ControlBounds, AProcessShortOfThreadsServesRestartsAndStaysAlive) {
  VP_SKIP_UNDER_WINE("a Windows program under Wine has no task limit");
  if (access("/usr/bin/prlimit", X_OK) != 0 || access("/usr/bin/setpriv", X_OK) != 0 || geteuid() != 0) {
    GTEST_SKIP() << "needs root, prlimit and setpriv to run the proxy under a task limit";
  }
  // The limit on tasks binds only processes that are not root, and counts
  // every task of their user: the proxy runs under a user of its own.
  const std::string uid = std::to_string(61000 + getpid() % 4000);
  const std::vector<std::string> asUser = {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups",
                                           "--"};
  start(asUser);
  const int started = testsupport::threadsOfProcess(pid());
  ASSERT_GT(started, 0);
  proxy_.reset();

  std::vector<std::string> limited = {"/usr/bin/prlimit", "--nproc=" + std::to_string(started + 2), "--"};
  limited.insert(limited.end(), asUser.begin(), asUser.end());
  start(limited);
  ASSERT_EQ(testsupport::threadsOfProcess(pid()), started);

  // Enough proxy connections that their end, at the restart below, is a
  // burst after which the I/O threads are renewed; each of them looks a
  // name up.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 100; ++i) {
    auto c = std::make_unique<RawClient>(port_);
    ASSERT_TRUE(c->send(testsupport::proxyGet(upstream_.origin("allowed.test") + "/")));
    auto response = c->readResponse();
    ASSERT_TRUE(response && response->result_int() == 200) << i << "\n" << proxy_->err();
    clients.push_back(std::move(c));
  }
  auto idle = idleControlConnections(1000);
  EXPECT_LE(testsupport::threadsOfProcess(pid()), started + 2);

  // A restart closes the hundred; a control call and a name lookup work
  // afterwards, and the process lives on.
  expectSuccess(blockctl({"-blacklist", "blocked.test"}), "VarnelProxy.BlockSites", "sites: [blocked.test]");
  for (auto& c : clients) EXPECT_TRUE(c->readToEnd(30s).has_value());
  clients.clear();
  EXPECT_EQ(get("http://blocked.test/").first, 403u);
  EXPECT_EQ(get(upstream_.origin("www.allowed.test") + "/").first, 200u);
  expectSuccess(blockctl({"-user-id", "after"}), "VarnelProxy.UpdateProperties", "properties: map[userID:after]");
  EXPECT_TRUE(proxy_->running()) << proxy_->err();
  EXPECT_LE(testsupport::threadsOfProcess(pid()), started + 2);
  EXPECT_EQ(proxy_->err().find("terminate called"), std::string::npos) << proxy_->err();
}

TEST_F(ControlBounds, ASixteenMebiEntryListPeaksWithinFourTimesItsBytesOnTheWire) {
  VP_SKIP_UNDER_WINE("/proc of a Wine process does not show the program's memory");
  if (!kMemoryFiguresHold) GTEST_SKIP() << kNoMemoryFigures;
  struct Case {
    const char* name;
    std::string (*entry)(std::size_t);
  };
  const Case cases[] = {
      {"empty entries (block everything)", [](std::size_t) { return std::string(); }},
      {"one-letter entries", [](std::size_t i) { return std::string(1, static_cast<char>('a' + i % 26)); }},
  };
  constexpr std::size_t kEntries = std::size_t{16} << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    const std::string request = blockSitesRequest(kEntries, c.entry);
    RawClient controller(9090);
    ASSERT_TRUE(controller.connected());
    resetPeak(pid());
    const long before = status(pid(), "VmRSS:");
    ASSERT_TRUE(controller.send(request));
    EXPECT_EQ(controller.read(firstTrueReply().size(), 120s), firstTrueReply()) << proxy_->err().substr(0, 2000);
    const long peakGrowth = status(pid(), "VmHWM:") - before;
    const double wireKiB = static_cast<double>(request.size()) / 1024;
    EXPECT_LE(static_cast<double>(peakGrowth), 4 * wireKiB) << "KiB, " << peakGrowth / wireKiB << " times";
    RecordProperty(std::string(c.name) + " peak over wire", std::to_string(peakGrowth / wireKiB));
    proxy_.reset();
  }
}

TEST_F(ControlBounds, PropertiesBeyondTheirBoundAreRefusedAndNothingOfThemIsKept) {
  start({}, {"-user-id", "start"});
  ASSERT_EQ(blockctl({"-blacklist", "blocked.test"}).status, 0);
  auto page = [&] { return get("http://blocked.test/").second; };
  ASSERT_NE(page().find("var userID = \"start\";"), std::string::npos);

  auto dialled = control::dialTcp("127.0.0.1:9090");
  ASSERT_TRUE(dialled) << dialled.error().message();
  std::unique_ptr<control::Transport> conn = std::move(*dialled);
  control::TypeRegistry ids;  // as a controller process numbers its types
  Collected out;
  control::Encoder encoder(out, ids);
  control::Decoder replies(*conn);
  std::uint64_t seq = 0;
  // Calls UpdateProperties with the pairs and returns the reply's error text.
  auto update = [&](const control::TextMap& properties) {
    out.bytes_.clear();
    EXPECT_FALSE(encoder.encode(control::RequestHeader{"VarnelProxy.UpdateProperties", seq++}));
    EXPECT_FALSE(encoder.encode(properties));
    EXPECT_FALSE(conn->write(out.bytes_));
    control::ResponseHeader header;
    EXPECT_FALSE(replies.decode(header));
    if (!header.error.empty()) {
      EXPECT_FALSE(replies.skip());  // a failed reply's body is the empty record
      return header.error;
    }
    bool reply = false;
    EXPECT_FALSE(replies.decode(reply));
    EXPECT_TRUE(reply);
    return header.error;
  };
  // A million new keys, a changed userID among them.
  auto manyKeys = [](int round) {
    control::TextMap properties;
    properties.insert("userID", "changed");
    for (int i = 0; i < 1'000'000; ++i) properties.insert("k" + std::to_string(round) + "_" + std::to_string(i), "");
    return properties;
  };

  EXPECT_EQ(update(manyKeys(0)), "user properties: more than 256 keys; nothing was changed");
  EXPECT_NE(page().find("var userID = \"start\";"), std::string::npos);

  control::TextMap large;
  large.insert("userID", std::string(70 * 1024, 'x'));
  // The four keys' names and the new value; the other values are empty.
  const std::size_t bytes = std::string("mixpanelTokenuserIDdeviceIDaccountType").size() + 70 * 1024;
  EXPECT_EQ(update(large), "user properties: " + std::to_string(bytes) +
                               " bytes of keys and values, more than 65536; nothing was changed");
  EXPECT_NE(page().find("var userID = \"start\";"), std::string::npos);

  control::TextMap fine;
  fine.insert("userID", "42");
  EXPECT_EQ(update(fine), "");
  EXPECT_NE(page().find("var userID = \"42\";"), std::string::npos);
  EXPECT_TRUE(proxy_->running());

  // Refused calls one after another leave nothing behind.
  VP_SKIP_UNDER_WINE("/proc of a Wine process does not show the program's memory");
  if (!kMemoryFiguresHold) GTEST_SKIP() << kNoMemoryFigures;
  const long after1 = status(pid(), "VmRSS:");
  for (int round = 1; round < 6; ++round) {
    EXPECT_EQ(update(manyKeys(round)), "user properties: more than 256 keys; nothing was changed");
  }
  // Each call was about 13 MB on the wire; none of it stays (what a call
  // freed goes back to the OS just after its reply).
  EXPECT_TRUE(eventually([&] { return status(pid(), "VmRSS:") - after1 < 16 * 1024; }, 10s))
      << status(pid(), "VmRSS:") - after1 << " KiB";
}

}  // namespace

// The real `proxy` against hostile and careless peers: each request or reply
// of the table gets its answer or its close and the proxy serves on; tunnels
// closed by their clients give back every descriptor; the open-file limit is
// raised at start, and with descriptors nearly gone, new clients are refused
// while control calls still work; and one address holding every slot with
// idle tunnels does not keep a browser on another address out.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os.h"
#include "tests/support/echo_server.h"
#include "tests/support/engine_client.h"
#include "tests/support/eventually.h"
#include "tests/support/http_requests.h"
#include "tests/support/process.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/threads.h"
#include "tests/support/upstream_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::connectRequest;
using testsupport::eventually;
using testsupport::RawClient;
using testsupport::ScriptedPeer;
using Script = ScriptedPeer::Script;

// Why the tests that bring the proxy to its connection cap through the
// open-file limit cannot run against the Windows program.
constexpr const char* kNoDescriptorLimit =
    "Windows sets no limit on open descriptors to run out of (a shell's ulimit reaches neither "
    "the program's sockets nor the Wine server that holds them)";

class HostileInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Thousands of sockets on this side too.
    platform::raiseOpenFileLimit();
  }

  // Starts the proxy (under `sh -c`, when a shell prefix is given) and waits
  // until it answers on its port and its control port.
  void start(const std::string& shellPrefix = {}) {
    port_ = testsupport::freePort();
    if (shellPrefix.empty()) {
      proxy_ = std::make_unique<testsupport::Process>(VP_PROXY_BIN, std::vector<std::string>{"-port", std::to_string(port_)});
    } else {
      proxy_ = std::make_unique<testsupport::Process>(
          "/bin/sh", std::vector<std::string>{"-c", shellPrefix + " && exec \"$0\" -port \"$1\"", VP_PROXY_BIN,
                                              std::to_string(port_)});
    }
    ASSERT_TRUE(eventually([&] { return servesNonProxy(); })) << proxy_->err();
    ASSERT_TRUE(eventually([&] { return RawClient(9090).connected(); })) << proxy_->err();
  }

  bool servesNonProxy() {
    RawClient c(port_);
    if (!c.connected() || !c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) return false;
    auto res = c.readResponse(false, 5s);
    return res && res->result_int() == 500;
  }

  // A plain request on a fresh connection reaches the upstream.
  bool servesNormally() {
    RawClient c(port_);
    if (!c.send(testsupport::proxyGet(upstream_.origin("allowed.test") + "/"))) return false;
    auto res = c.readResponse();
    return res && res->result_int() == 200 && res->body() == "normal";
  }

  std::uint16_t port_ = 0;
  std::unique_ptr<testsupport::Process> proxy_;
  testsupport::UpstreamServer upstream_{[](const testsupport::RecordedRequest&) {
    testsupport::Reply reply;
    reply.body = "normal";
    return reply;
  }};
};

TEST_F(HostileInput, EachHostileRequestOrReplyGetsItsAnswerAndTheProxyServesOn) {
  start();
  auto blocked = testsupport::run(VP_BLOCKCTL_BIN, {"-blacklist", "blocked.test"}, {}, 60s);
  ASSERT_EQ(blocked.status, 0) << blocked.err;

  const std::string big(65534, 'v');
  std::string emptyLines;
  for (int i = 0; i < 100000; ++i) emptyLines += "X:\r\n";
  struct Case {
    const char* what;
    std::optional<Script> upstream;  // played by the upstream at {up}; else a normal upstream is there
    std::string request;   // "{up}" stands for the upstream's host:port
    bool halfClose;        // end the client's sending side after the request
    std::string expect;    // what the client receives, up to the close
    bool exact;            // all of it, rather than how it starts
  } cases[] = {
      {"a field value of 65,534 bytes", std::nullopt, "GET http://allowed.test/ HTTP/1.1\r\nHost: allowed.test\r\nX-Big: " + big + "\r\n\r\n",
       false, "HTTP/1.1 431 Request Header Fields Too Large\r\n", false},
      {"the same for a blocked host", std::nullopt, "GET http://blocked.test/ HTTP/1.1\r\nHost: blocked.test\r\nX-Big: " + big + "\r\n\r\n",
       false, "HTTP/1.1 431 ", false},
      {"the same for a tunnel", std::nullopt, "CONNECT allowed.test:443 HTTP/1.1\r\nHost: allowed.test\r\nX-Big: " + big + "\r\n\r\n",
       false, "HTTP/1.1 431 ", false},
      {"a field name of 65,534 bytes", std::nullopt, "GET http://allowed.test/ HTTP/1.1\r\n" + big + ": 1\r\n\r\n", false,
       "HTTP/1.1 431 ", false},
      {"1 MiB of header that never ends", std::nullopt, "GET http://allowed.test/ HTTP/1.1\r\nX: " + std::string(1 << 20, 'x'),
       false, "HTTP/1.1 431 ", false},
      {"100,000 header lines with an empty value", std::nullopt,
       "GET http://allowed.test/ HTTP/1.1\r\nHost: allowed.test\r\n" + emptyLines + "\r\n", false,
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", false},
      {"a request line that is not one", std::nullopt, "HELLO\r\n\r\n", false, "HTTP/1.1 400 Bad Request\r\n", false},
      {"a final coding other than chunked", std::nullopt,
       "POST http://{up}/ HTTP/1.1\r\nHost: {up}\r\nTransfer-Encoding: gzip\r\n\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n", false,
       "HTTP/1.1 400 ", false},
      {"chunked in an HTTP/1.0 request", std::nullopt,
       "POST http://{up}/ HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false, "HTTP/1.1 400 ", false},
      {"a folded Transfer-Encoding", std::nullopt,
       "POST http://{up}/ HTTP/1.1\r\nHost: {up}\r\nTransfer-Encoding: gzip,\r\n chunked\r\n\r\n0\r\n\r\n", false,
       "HTTP/1.1 400 ", false},
      {"a bad chunk size while relaying", Script{Script::Await::Header, "", Script::Then::Hold},
       "POST http://{up}/ HTTP/1.1\r\nHost: {up}\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nsome\r\nzz\r\n", false,
       "HTTP/1.1 400 Bad Request\r\n", false},
      {"a reply field of 65,534 bytes",
       Script{Script::Await::Header, "HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\nContent-Length: 0\r\n\r\n", Script::Then::Hold},
       "GET http://{up}/ HTTP/1.1\r\nHost: {up}\r\nConnection: close\r\n\r\n", false, "HTTP/1.1 500 Internal Server Error\r\n",
       false},
      {"100,000 reply header lines with an empty value",
       Script{Script::Await::Header, "HTTP/1.1 200 OK\r\n" + emptyLines + "Content-Length: 0\r\n\r\n", Script::Then::Hold},
       "GET http://{up}/ HTTP/1.1\r\nHost: {up}\r\nConnection: close\r\n\r\n", false, "HTTP/1.1 500 Internal Server Error\r\n",
       false},
      {"a reply said to be gzip that is not",
       Script{Script::Await::Header, "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 9\r\n\r\nnot gzip!",
              Script::Then::Hold},
       "GET http://{up}/ HTTP/1.1\r\nHost: {up}\r\nConnection: close\r\n\r\n", false, "HTTP/1.1 500 Internal Server Error\r\n",
       false},
      {"101 to a plain request",
       Script{Script::Await::Header, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\nraw bytes",
        Script::Then::Hold},
       "GET http://{up}/ HTTP/1.1\r\nHost: {up}\r\nConnection: close\r\n\r\n", false, "HTTP/1.1 500 Internal Server Error\r\n",
       false},
      {"a tunnel whose client half-closes", Script{Script::Await::End, "the answer", Script::Then::Close},
       "CONNECT {up} HTTP/1.1\r\nHost: {up}\r\n\r\nthe question", true, "HTTP/1.0 200 OK\r\n\r\nthe answer", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<ScriptedPeer> peer;
    if (c.upstream) peer.emplace(*c.upstream);
    std::string up = "upstream.test:" + std::to_string(peer ? peer->port() : upstream_.port());
    std::string request = c.request;
    for (auto at = request.find("{up}"); at != std::string::npos; at = request.find("{up}")) request.replace(at, 4, up);

    RawClient client(port_);
    std::thread sender([&] {
      client.send(request);
      if (c.halfClose) client.shutdownSend();
    });
    auto got = client.readToEnd();
    client.shutdownSend();
    sender.join();
    ASSERT_TRUE(got) << "no close";
    if (c.exact) {
      EXPECT_EQ(*got, c.expect);
    } else {
      EXPECT_EQ(got->rfind(c.expect, 0), 0u) << got->substr(0, 200);
    }
    ASSERT_TRUE(proxy_->running()) << proxy_->err();
    EXPECT_TRUE(servesNormally());
    // A broken upstream connection is not kept for reuse.
    if (peer) {
      EXPECT_TRUE(eventually([&] { return peer->open() == 0; }));
    }
  }
}

TEST_F(HostileInput, TunnelsClosedByTheirClientsGiveBackEveryDescriptor) {
  testsupport::EchoServer echo;
  start();
  const std::string target = "upstream.test:" + std::to_string(echo.port());
  auto openTunnel = [&] {
    auto c = std::make_unique<RawClient>(port_);
    c->send(connectRequest(target) + "ping");
    EXPECT_EQ(c->read(23), "HTTP/1.0 200 OK\r\n\r\nping");
    return c;
  };
  openTunnel().reset();
  ASSERT_TRUE(eventually([&] { return echo.open() == 0; }));
  // The probe connections of start() and the tunnel above end in their own time.
  std::this_thread::sleep_for(200ms);
  const int atStart = testsupport::openDescriptorsOfProcess(proxy_->pid());
  ASSERT_GT(atStart, 0);

  std::vector<std::unique_ptr<RawClient>> tunnels;
  for (int i = 0; i < 2000; ++i) tunnels.push_back(openTunnel());
  // Under Wine the program's sockets are held by the Wine server; the Wine
  // process's /proc shows only a cache of descriptors.
  const char* kWineDescriptors = "the Wine server holds the program's sockets, so /proc cannot count them";
  if (!testsupport::programsUnderWine()) {
    EXPECT_GE(testsupport::openDescriptorsOfProcess(proxy_->pid()), atStart + 4000);
  }
  tunnels.clear();
  // The client's end reaches the upstream, which closes; then both of the
  // proxy's sides of every tunnel close. How soon is a figure, not a check
  // (a third of a second in a release build, up to a second and more under
  // AddressSanitizer on a busy machine): the wait is only a hang guard.
  ASSERT_TRUE(eventually([&] { return echo.open() == 0; }));
  VP_SKIP_UNDER_WINE(kWineDescriptors);
  EXPECT_TRUE(eventually([&] { return testsupport::openDescriptorsOfProcess(proxy_->pid()) == atStart; }))
      << testsupport::openDescriptorsOfProcess(proxy_->pid()) << " open, " << atStart << " at start";
}

TEST_F(HostileInput, WithDescriptorsNearlyGoneNewClientsAreRefusedAndControlCallsStillWork) {
  VP_SKIP_UNDER_WINE(kNoDescriptorLimit);
  // 256 descriptors allow 256 / 2 - 64 = 64 client connections. The proxy
  // starts with a soft limit of 128 (room for no client at all) and must
  // raise it to the hard limit first.
  start("ulimit -Sn 128 && ulimit -Hn 256");
  // Each client's slot is in the middle of a request (an upload the proxy
  // has asked for and waits on), so none may give way to a newcomer.
  const std::string upload = "PUT " + upstream_.origin("allowed.test") +
                             "/ HTTP/1.1\r\nHost: allowed.test\r\nContent-Length: 100\r\n"
                             "Expect: 100-continue\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> clients;
  std::size_t served = 0, refused = 0;
  for (int i = 0; i < 300; ++i) {
    auto c = std::make_unique<RawClient>(port_);
    c->send(upload);
    if (c->read(25) == "HTTP/1.1 100 Continue\r\n\r\n") {
      ++served;
      clients.push_back(std::move(c));
    } else {
      ++refused;
    }
  }
  // A probe connection of start() may still count for a moment.
  EXPECT_LE(served, 64u);
  EXPECT_GE(served, 60u);
  EXPECT_EQ(served + refused, 300u);

  auto call = testsupport::run(VP_BLOCKCTL_BIN, {"-blacklist", "blocked.test"}, {}, 60s);
  EXPECT_EQ(call.status, 0) << call.err;
  EXPECT_NE(call.out.find("Success\n"), std::string::npos) << call.out;
  ASSERT_TRUE(proxy_->running()) << proxy_->err();

  clients.clear();
  EXPECT_TRUE(eventually([&] { return servesNormally(); }));
}

TEST_F(HostileInput, WhenOneAddressHoldsEverySlotWithIdleTunnelsANewcomerFromAnotherIsServed) {
  VP_SKIP_UNDER_WINE(kNoDescriptorLimit);
  testsupport::EchoServer echo;
  // 64 client connections, as above.
  start("ulimit -Sn 128 && ulimit -Hn 256");
  // The probe connections of start() end in their own time.
  std::this_thread::sleep_for(200ms);
  const std::string target = "upstream.test:" + std::to_string(echo.port());
  auto openTunnel = [&](const char* from) {
    auto c = std::make_unique<RawClient>(port_, from);
    c->send(connectRequest(target) + "ping");
    if (c->read(23) != "HTTP/1.0 200 OK\r\n\r\nping") c.reset();
    return c;
  };
  auto echoes = [](RawClient& c) { return c.send("again") && c.read(5) == "again"; };

  // Another machine of the network fills every slot with idle tunnels.
  std::vector<std::unique_ptr<RawClient>> hog;
  for (int i = 0; i < 64; ++i) {
    hog.push_back(openTunnel("127.0.0.1"));
    ASSERT_TRUE(hog.back()) << "tunnel " << i;
  }
  // A browser on another address is served, and the tunnel idle longest
  // made room for it.
  RawClient browser(port_, "127.0.0.2");
  ASSERT_TRUE(browser.connected());
  auto browse = [&] {
    if (!browser.send(testsupport::proxyGet(upstream_.origin("allowed.test") + "/"))) return false;
    auto res = browser.readResponse();
    return res && res->result_int() == 200 && res->body() == "normal";
  };
  EXPECT_TRUE(browse());
  EXPECT_EQ(hog.front()->readToEnd(), "");
  EXPECT_TRUE(echoes(*hog[1]));
  EXPECT_TRUE(echoes(*hog.back()));
  EXPECT_TRUE(eventually([&] { return proxy_->err().find("64 connections open, the limit; closing the longest idle ones "
                                                         "of the address holding the most (127.0.0.1, 64)") !=
                                      std::string::npos; }))
      << proxy_->err();

  // The hog's further tunnels take its own idle slots, never the browser's
  // kept connection, and none of it is logged as a copy error.
  for (int i = 0; i < 20; ++i) {
    hog.push_back(openTunnel("127.0.0.1"));
    ASSERT_TRUE(hog.back()) << "further tunnel " << i;
  }
  EXPECT_TRUE(browse());
  EXPECT_TRUE(echoes(*hog.back()));
  EXPECT_EQ(proxy_->err().find("WARN"), std::string::npos) << proxy_->err();
  ASSERT_TRUE(proxy_->running()) << proxy_->err();
}

}  // namespace

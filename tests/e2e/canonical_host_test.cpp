// The real proxy, given the block list "blocked.test,127.0.0.1" through
// blockctl: other spellings of a blocked host (percent-encoded, in brackets
// on CONNECT, an address in decimal, capitals with a trailing dot) are
// blocked and never reach the local upstream, while an allowed host still
// does, so the upstreams are known to be reachable.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/echo_server.h"
#include "tests/support/engine_client.h"
#include "tests/support/process.h"
#include "tests/support/upstream_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::RawClient;

class CanonicalHost : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy_ = std::make_unique<testsupport::Process>(VP_PROXY_BIN, std::vector<std::string>{"-port", std::to_string(port_)});
    auto r = testsupport::run(VP_BLOCKCTL_BIN, {"-blacklist", "blocked.test,127.0.0.1"}, {}, 60s);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(proxy_->waitForErr("Updated blocks: [blocked.test 127.0.0.1]\n", 30s)) << proxy_->err();
  }

  // The reply to one request on a fresh connection; the list change has
  // restarted the proxy, so the first connection may need a few tries.
  std::string send(const std::string& bytes, std::size_t replySize) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      RawClient client(port_);
      if (client.connected() && client.send(bytes)) {
        if (replySize == 0) return client.readToEnd().value_or("(still open)");
        auto response = client.read(replySize);
        return response;
      }
      std::this_thread::sleep_for(20ms);
    }
    return "(no connection)";
  }

  std::uint16_t port_ = testsupport::freePort();
  testsupport::UpstreamServer upstream_{[](const testsupport::RecordedRequest&) {
    testsupport::Reply reply;
    reply.body = "upstream";
    return reply;
  }};
  testsupport::EchoServer echo_;
  std::unique_ptr<testsupport::Process> proxy_;
};

TEST_F(CanonicalHost, OtherSpellingsOfABlockedHostAreBlockedAndNeverReachTheUpstream) {
  const std::string web = std::to_string(upstream_.port());
  const std::string tls = std::to_string(echo_.port());
  const std::string forbidden = "HTTP/1.1 403 Forbidden\r\n";
  struct Case {
    std::string request;
    std::string reply;  // its first bytes; empty: closed without a byte
  } cases[] = {
      {"GET http://%62locked.test:" + web + "/ HTTP/1.1\r\nHost: allowed.test\r\n\r\n", forbidden},
      {"GET http://www.blocked%2Etest:" + web + "/ HTTP/1.1\r\nHost: allowed.test\r\n\r\n", forbidden},
      {"GET http://2130706433:" + web + "/ HTTP/1.1\r\nHost: allowed.test\r\n\r\n", forbidden},
      {"GET http://[::ffff:127.0.0.1]:" + web + "/ HTTP/1.1\r\nHost: allowed.test\r\n\r\n", forbidden},
      {"CONNECT [blocked.test]:" + tls + " HTTP/1.1\r\nHost: blocked.test\r\n\r\n", ""},
      {"CONNECT 2130706433:" + tls + " HTTP/1.1\r\nHost: allowed.test\r\n\r\n", ""},
      {"CONNECT BLOCKED.TEST.:0" + tls + " HTTP/1.1\r\nHost: allowed.test\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(send(c.request, c.reply.size()), c.reply);
  }
  EXPECT_EQ(upstream_.connections(), 0u);
  EXPECT_EQ(echo_.accepted(), 0u);

  // An allowed host reaches both, by name.
  EXPECT_EQ(send("GET http://allowed.test:" + web + "/ HTTP/1.1\r\nHost: allowed.test\r\n\r\n", 17),
            "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(send("CONNECT allowed.test:" + tls + " HTTP/1.1\r\nHost: allowed.test\r\n\r\nping", 23),
            "HTTP/1.0 200 OK\r\n\r\nping");
  EXPECT_EQ(upstream_.requests().size(), 1u);
  EXPECT_EQ(echo_.accepted(), 1u);
}

}  // namespace

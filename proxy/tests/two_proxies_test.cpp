// Two whole proxies in one process, each with its own block state, block
// page, serving loop on its own port and control service: what a control
// call changes on one never reaches the other.
#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/calls/client.h"
#include "platform/io_threads.h"
#include "proxy/blockpage/blockpage.h"
#include "proxy/blockrules.h"
#include "proxy/control_service.h"
#include "proxy/serving.h"
#include "tests/support/echo_server.h"
#include "tests/support/engine_client.h"
#include "tests/support/eventually.h"
#include "tests/support/http_requests.h"

namespace proxy {
namespace {

using Sites = std::vector<std::string>;
using Properties = std::map<std::string, std::string>;
using testsupport::RawClient;

// What start-up builds, once per proxy: the block state and page it owns,
// the service object over them, I/O threads shared by the serving loop and
// the control service (each on a port of the system's choice), and a
// control client connected to that service.
class OneProxy {
 public:
  OneProxy() : page_(blockpage::Blockpage::load().value()), vp_(rules_, *page_, nullptr, "0") {
    page_->regenerateBlockpage();
    loop_ = std::jthread([this](std::stop_token stop) { serveLoop(vp_, io_, stop); });
    EXPECT_TRUE(testsupport::eventually([&] { return vp_.currentListener() != nullptr; }));
    port_ = vp_.currentListener()->Addr().port();
    vp_.setProxyPort(std::to_string(port_));
    control_ = std::make_unique<ControlService>(vp_, io_,
                                                boost::asio::ip::tcp::endpoint{
                                                    boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    auto dialled = control::Client::dial(clientIo_.first().get_executor(),
                                         "127.0.0.1:" + std::to_string(control_->port()),
                                         {.callTimeout = std::chrono::seconds(30)});
    EXPECT_TRUE(dialled) << dialled.error().message();
    if (dialled) client_ = *dialled;
  }

  ~OneProxy() {
    client_.reset();
    control_->stop();
    loop_.request_stop();
    loop_.join();
  }

  // A remote call as blockctl makes it; true when it replied true.
  template <class Arg>
  bool call(const std::string& method, const Arg& argument) {
    if (!client_) return false;
    bool reply = false;
    platform::Error e = client_->call("VarnelProxy." + method, argument, reply);
    EXPECT_FALSE(e) << method << ": " << e.message();
    return !e && reply;
  }

  std::uint16_t port() const { return port_; }
  const BlockRules& rules() const { return rules_; }
  const blockpage::Blockpage& page() const { return *page_; }

 private:
  BlockRules rules_;
  std::unique_ptr<blockpage::Blockpage> page_;
  VarnelProxy vp_;
  platform::IoThreads io_{2};
  platform::IoThreads clientIo_{1};
  std::jthread loop_;
  std::unique_ptr<ControlService> control_;
  std::shared_ptr<control::Client> client_;
  std::uint16_t port_ = 0;
};

// The reply to a plain request for `url` through the proxy on `port`.
std::optional<boost::beast::http::response<boost::beast::http::string_body>> get(std::uint16_t port,
                                                                                 const std::string& url) {
  RawClient client(port);
  if (!client.send(testsupport::proxyGet(url))) return std::nullopt;
  return client.readResponse();
}

// What a tunnel to `target` through the proxy on `port` reads back after
// sending "ping": the 200 line and the echo, or nothing when refused.
std::string tunnel(std::uint16_t port, const std::string& target) {
  RawClient client(port);
  if (!client.send(testsupport::connectRequest(target) + "ping")) return "not sent";
  return client.read(23, std::chrono::seconds(10));
}

TEST(TwoProxies, AListOrPropertyChangeOnOneLeavesTheOtherAsItWas) {
  testsupport::EchoServer echo;
  const std::string echoTarget = "127.0.0.1:" + std::to_string(echo.port());
  const std::string opened = "HTTP/1.0 200 OK\r\n\r\nping";
  OneProxy a, b;
  ASSERT_NE(a.port(), b.port());

  // A list on the first only: its tunnels and plain requests to the listed
  // hosts are refused and blocked; the second still lets them through.
  ASSERT_TRUE(a.call("BlockSites", Sites{"127.0.0.1", "blocked.test"}));
  EXPECT_EQ(tunnel(a.port(), echoTarget), "");
  EXPECT_EQ(tunnel(b.port(), echoTarget), opened);
  auto fromA = get(a.port(), "http://www.blocked.test/");
  auto fromB = get(b.port(), "http://www.blocked.test/");
  ASSERT_TRUE(fromA && fromB);
  EXPECT_EQ(fromA->result_int(), 403u);
  EXPECT_NE(fromB->result_int(), 403u);
  EXPECT_EQ(a.rules().blockState().sitesBlocking, (Sites{"127.0.0.1", "blocked.test"}));
  EXPECT_TRUE(b.rules().blockState().sitesBlocking.empty());

  // Each now blocks the same host; a user property set on the first shows
  // on its block page only.
  ASSERT_TRUE(b.call("BlockSites", Sites{"blocked.test"}));
  ASSERT_TRUE(a.call("UpdateProperties", Properties{{"userID", "alice"}}));
  fromA = get(a.port(), "http://blocked.test/");
  fromB = get(b.port(), "http://blocked.test/");
  ASSERT_TRUE(fromA && fromB);
  ASSERT_EQ(fromA->result_int(), 403u);
  ASSERT_EQ(fromB->result_int(), 403u);
  EXPECT_NE(fromA->body().find("var userID = \"alice\";\n"), std::string::npos);
  EXPECT_NE(fromB->body().find("var userID = \"\";\n"), std::string::npos);
  EXPECT_EQ(fromA->body(), *a.page().currentBlockpage());
  EXPECT_EQ(fromB->body(), *b.page().currentBlockpage());
  EXPECT_EQ(b.page().userPropertiesSnapshot().at("userID"), "");
  // The second's list change left the first's in force: its tunnel to
  // 127.0.0.1 is still refused, the second's still opens.
  EXPECT_EQ(tunnel(a.port(), echoTarget), "");
  EXPECT_EQ(tunnel(b.port(), echoTarget), opened);
}

}  // namespace
}  // namespace proxy

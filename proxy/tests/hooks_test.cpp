// The request and tunnel hooks: which host text a plain request is decided
// on, and what each hook answers for a blocked and an allowed host.
#include "proxy/hooks.h"

#include <gtest/gtest.h>

#include "proxy/blockpage/blockpage.h"
#include "proxy/blockrules.h"

namespace proxy {
namespace {

namespace bhttp = boost::beast::http;

bhttp::request_header<> request(std::string target, std::string host = "header.test") {
  bhttp::request_header<> req;
  req.method(bhttp::verb::get);
  req.target(target);
  req.set(bhttp::field::host, host);
  return req;
}

TEST(RequestHost, IsTheAuthorityOfTheUrlAsWritten) {
  struct Case {
    std::string target, host;
  } cases[] = {
      {"http://s.test/", "s.test"},
      {"http://s.test:443/x?y", "s.test:443"},
      {"https://user:pw@a.s.test:8080/", "a.s.test:8080"},
      {"http://S.Test/", "S.Test"},
      {"http://127.0.0.1:80", "127.0.0.1:80"},
      {"http://[::1]:8080/", "[::1]:8080"},
      {"/path", "header.test"},  // no host in the request line: the Host header
  };
  for (auto& c : cases) {
    auto req = request(c.target);
    EXPECT_EQ(requestHost(req), c.host) << c.target;
  }
}

class HooksTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    initExceptions();
    blockpage::initBlockpage();
    blockpage::regenerateBlockpage();
  }
  ~HooksTest() override { updateBlockSites({}); }
  platform::http::ProxyCtx ctx_;
};

TEST_F(HooksTest, ABlockedPlainRequestGetsThe403BlockPageAndTheRequestStaysAsItIs) {
  updateBlockSites({"s.test"});
  for (std::string target : {"http://s.test/", "http://www.s.test:443/a", "https://s.test/"}) {
    auto req = request(target, "elsewhere.test");
    auto reply = handleHttp(req, ctx_);
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->header.result(), bhttp::status::forbidden);
    EXPECT_EQ(std::distance(reply->header.begin(), reply->header.end()), 1);
    EXPECT_EQ(reply->header[bhttp::field::content_type], "text/html");
    ASSERT_TRUE(reply->body);
    EXPECT_EQ(*reply->body, *blockpage::currentBlockpage());
    EXPECT_EQ(req.target(), target);
    EXPECT_EQ(req[bhttp::field::host], "elsewhere.test");
  }
  // The Host header of an absolute-form request plays no part.
  for (std::string target : {"http://s.test:80/", "http://nots.test/"}) {
    auto req = request(target, "s.test");
    EXPECT_FALSE(handleHttp(req, ctx_)) << target;
  }
}

TEST_F(HooksTest, TunnelsToBlockedTargetsAreRefusedOthersAcceptedTargetUnchanged) {
  using platform::http::ConnectAction;
  updateBlockSites({"s.test"});
  struct Case {
    std::string target;
    ConnectAction action;
  } cases[] = {{"s.test:443", ConnectAction::Reject},
               {"s.test", ConnectAction::Reject},
               {"a.s.test:443", ConnectAction::Reject},
               {"s.test:8443", ConnectAction::Accept},
               {"other.test:443", ConnectAction::Accept}};
  for (auto& c : cases) {
    auto d = handleHttps(c.target, ctx_);
    ASSERT_TRUE(d) << c.target;
    EXPECT_EQ(d->action, c.action) << c.target;
    EXPECT_EQ(d->target, c.target);
  }
}

}  // namespace
}  // namespace proxy

// The request and tunnel hooks: they decide on the target the engine parsed
// (never on the Host header), and what each answers for a blocked and an
// allowed target.
#include "proxy/hooks.h"

#include <gtest/gtest.h>

#include "proxy/blockpage/blockpage.h"
#include "proxy/blockrules.h"

namespace proxy {
namespace {

namespace bhttp = boost::beast::http;
using http::HostPort;

class HooksTest : public ::testing::Test {
 protected:
  HooksTest() : page_(blockpage::Blockpage::load().value()) { page_->regenerateBlockpage(); }

  // A request as the engine hands it over: the request line and Host header
  // as the client sent them, and the URL parsed.
  static std::pair<bhttp::request_header<>, http::RequestTarget> request(const std::string& url,
                                                                                   const std::string& host) {
    bhttp::request_header<> req;
    req.method(bhttp::verb::get);
    req.target(url);
    req.set(bhttp::field::host, host);
    auto target = http::parseRequestTarget(url);
    EXPECT_TRUE(target) << url;
    return {std::move(req), target ? std::move(*target) : http::RequestTarget{}};
  }

  BlockRules rules_;
  std::unique_ptr<blockpage::Blockpage> page_;
  http::ProxyCtx ctx_;
};

TEST_F(HooksTest, ABlockedPlainRequestGetsThe403BlockPageAndTheRequestStaysAsItIs) {
  rules_.updateBlockSites({"s.test"});
  for (std::string url : {"http://s.test/", "http://WWW.S.Test.:8080/a", "https://s.test/", "http://%73.test/"}) {
    auto [req, target] = request(url, "elsewhere.test");
    auto reply = handleHttp(rules_, *page_, req, target, ctx_);
    ASSERT_TRUE(reply) << url;
    EXPECT_EQ(reply->header.result(), bhttp::status::forbidden);
    EXPECT_EQ(std::distance(reply->header.begin(), reply->header.end()), 1);
    EXPECT_EQ(reply->header[bhttp::field::content_type], "text/html");
    ASSERT_TRUE(reply->body);
    EXPECT_EQ(*reply->body, *page_->currentBlockpage());
    EXPECT_EQ(req.target(), url);
    EXPECT_EQ(req[bhttp::field::host], "elsewhere.test");
  }
  // The Host header of an absolute-form request plays no part.
  auto [req, target] = request("http://nots.test/", "s.test");
  EXPECT_FALSE(handleHttp(rules_, *page_, req, target, ctx_));
}

TEST_F(HooksTest, TunnelsToBlockedTargetsAreRefusedOthersAcceptedTargetUnchanged) {
  using http::ConnectAction;
  rules_.updateBlockSites({"s.test", "p.test:8443"});
  struct Case {
    HostPort target;
    ConnectAction action;
  } cases[] = {{{"s.test", 443}, ConnectAction::Reject},   {{"s.test", 80}, ConnectAction::Reject},
               {{"a.s.test", 8443}, ConnectAction::Reject}, {{"p.test", 8443}, ConnectAction::Reject},
               {{"p.test", 443}, ConnectAction::Accept},   {{"other.test", 443}, ConnectAction::Accept}};
  for (auto& c : cases) {
    auto d = handleHttps(rules_, c.target, ctx_);
    ASSERT_TRUE(d) << c.target.text();
    EXPECT_EQ(d->action, c.action) << c.target.text();
    EXPECT_EQ(d->target, c.target);
  }
}

}  // namespace
}  // namespace proxy

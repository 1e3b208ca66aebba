// blockctl in poll mode against a fake web service and a fake control
// service. The service's addresses are real host names, so blockctl reaches
// the fake the way a user behind a proxy would: HTTPS_PROXY names a CONNECT
// proxy that hands every tunnel to a local TLS server with a certificate for
// the requested host, and SSL_CERT_FILE names the test CA that issued it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tests/support/fake_control_server.h"
#include "tests/support/fake_proxy.h"
#include "tests/support/process.h"
#include "tests/support/test_ca.h"
#include "tests/support/upstream_server.h"

namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::RecordedRequest;
using testsupport::Reply;
using Sites = std::vector<std::string>;
namespace bhttp = boost::beast::http;

constexpr auto kHangGuard = 30s;
const std::string kToken = "tok-3f9a.Secret";

// Waits until `done` holds, checking every few milliseconds; false after the
// hang guard.
bool waitUntil(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string listReply(const Sites& sites) {
  std::string body = R"({"device":"d1","enabled_uris":[)";
  for (std::size_t i = 0; i < sites.size(); ++i) body += (i ? ",\"" : "\"") + sites[i] + "\"";
  return body + "]}";
}

// A port on 127.0.0.1 where nothing listens.
std::uint16_t closedPort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

class BlockctlPoll : public ::testing::Test {
 protected:
  BlockctlPoll() {
    testsupport::FakeProxy::Options options;
    options.tunnelCa = &ca_;
    options.tunnelHandler = [this](const RecordedRequest& request) {
      std::lock_guard lock(mutex_);
      return service_(request);
    };
    proxy_ = std::make_unique<testsupport::FakeProxy>(std::move(options));
    control_ = std::make_unique<testsupport::FakeControlServer>();
  }

  ~BlockctlPoll() override {
    if (blockctl_) {
      blockctl_->kill();
      blockctl_->wait(kHangGuard);
    }
    blockctl_.reset();
    control_.reset();
    proxy_.reset();
  }

  // What the fake service answers from now on.
  void serve(std::function<Reply(const RecordedRequest&)> service) {
    std::lock_guard lock(mutex_);
    service_ = std::move(service);
  }
  void serveList(const Sites& sites, unsigned status = 200) {
    serve([body = listReply(sites), status](const RecordedRequest&) { return Reply{status, {}, body}; });
  }

  void startBlockctl(std::vector<std::string> extraArgs = {}, std::string proxyUrl = "",
                     std::string interval = "200ms") {
    ASSERT_EQ(control_->listenError(), "");
    std::vector<std::string> args{"-oauth", kToken, "-interval", interval};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    blockctl_ = std::make_unique<testsupport::Process>(
        VP_BLOCKCTL_BIN, args,
        std::map<std::string, std::optional<std::string>>{
            {"HTTPS_PROXY", proxyUrl.empty() ? proxy_->url() : proxyUrl},
            {"SSL_CERT_FILE", ca_.caFile()},
            {"https_proxy", std::nullopt},
            {"HTTP_PROXY", std::nullopt},
            {"http_proxy", std::nullopt},
            {"NO_PROXY", std::nullopt},
            {"no_proxy", std::nullopt},
        });
  }

  // Ends blockctl; its output stays readable, complete.
  void stopBlockctl() {
    blockctl_->kill();
    ASSERT_TRUE(blockctl_->wait(kHangGuard).has_value());
  }

  // Waits until the output holds `count` copies of `text`.
  bool waitForOutCount(const std::string& text, std::size_t count) {
    return waitUntil([&] {
      std::string out = blockctl_->out();
      std::size_t n = 0;
      for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
      return n >= count;
    });
  }

  std::vector<RecordedRequest> requests() { return proxy_->tunnelServer()->requests(); }

  // Waits until the service has been asked `more` times after now.
  void waitForMoreRequests(std::size_t more) {
    std::size_t target = requests().size() + more;
    ASSERT_TRUE(waitUntil([&] { return requests().size() >= target; })) << blockctl_->err();
  }

  // Logged lines without their date and time.
  std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    std::istringstream in(blockctl_->err());
    for (std::string line; std::getline(in, line);) lines.push_back(line.size() > 20 ? line.substr(20) : line);
    return lines;
  }
  std::vector<std::string> logLinesStarting(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& line : logLines()) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }

  std::vector<Sites> pushedLists() {
    std::vector<Sites> out;
    for (const auto& call : control_->calls()) {
      EXPECT_EQ(call.serviceMethod, "VarnelProxy.BlockSites");
      out.push_back(call.sites);
    }
    return out;
  }

  testsupport::TestCa ca_;
  std::mutex mutex_;
  std::function<Reply(const RecordedRequest&)> service_ = [](const RecordedRequest&) {
    return Reply{200, {}, R"({"enabled_uris":[]})"};
  };
  std::unique_ptr<testsupport::FakeProxy> proxy_;
  std::unique_ptr<testsupport::FakeControlServer> control_;
  std::unique_ptr<testsupport::Process> blockctl_;
};

TEST_F(BlockctlPoll, KeepsTheProxyOnTheServiceList) {
  serveList({"a", "b"});
  startBlockctl();
  ASSERT_TRUE(control_->waitForCalls(1)) << blockctl_->err();
  EXPECT_EQ(pushedLists(), (std::vector<Sites>{{"a", "b"}}));

  // The same list again and again: nothing.
  waitForMoreRequests(3);
  EXPECT_EQ(control_->calls().size(), 1u);

  serveList({"b", "a"});  // another order
  ASSERT_TRUE(control_->waitForCalls(2)) << blockctl_->err();
  serveList({"B", "a"});  // another letter case
  ASSERT_TRUE(control_->waitForCalls(3)) << blockctl_->err();
  waitForMoreRequests(3);
  ASSERT_TRUE(waitForOutCount("Success\n", 3)) << blockctl_->out();
  stopBlockctl();

  EXPECT_EQ(pushedLists(), (std::vector<Sites>{{"a", "b"}, {"b", "a"}, {"B", "a"}}));
  EXPECT_THAT(logLines(), ElementsAre("Uris are not the same: old [], new [a b]",
                                      "Uris are not the same: old [a b], new [b a]",
                                      "Uris are not the same: old [b a], new [B a]"));
  EXPECT_EQ(blockctl_->out(),
            "Calling method: VarnelProxy.BlockSites with sites: [a b]\nSuccess\n"
            "Calling method: VarnelProxy.BlockSites with sites: [b a]\nSuccess\n"
            "Calling method: VarnelProxy.BlockSites with sites: [B a]\nSuccess\n");

  // Every poll is the same request, to the development service, through the
  // proxy.
  auto asked = requests();
  ASSERT_GE(asked.size(), 8u);
  for (const auto& r : asked) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/devices/enabled/");
    EXPECT_EQ(r.serverName, "dev-api.varnel.com");
    EXPECT_EQ(r.headers[bhttp::field::authorization], "Bearer " + kToken);
    EXPECT_EQ(r.headers[bhttp::field::content_length], "0");
    EXPECT_EQ(r.bodySize, 0u);
  }
  EXPECT_THAT(proxy_->connectTargets(), Each(std::string("dev-api.varnel.com:443")));
}

TEST_F(BlockctlPoll, ProdAsksTheProductionService) {
  startBlockctl({"-prod"});
  waitForMoreRequests(1);
  EXPECT_EQ(requests()[0].serverName, "api.varnel.com");
  EXPECT_EQ(proxy_->connectTargets()[0], "api.varnel.com:443");
}

// One kind of reply from the first poll on; the ones that bring no usable
// list change nothing, which the first real list then shows: it is still
// compared with the empty start.
TEST_F(BlockctlPoll, RepliesThatChangeNothing) {
  struct Case {
    const char* name;
    Reply reply;
    std::string line;  // logged on every such poll, if any
  };
  const Case cases[] = {
      {"empty first list", Reply{200, {}, R"({"enabled_uris":[]})"}, ""},
      {"HTML error page", Reply{502, {{"Content-Type", "text/html"}}, "<html><body>Bad gateway</body></html>"},
       "JsonDecode Error: invalid JSON at byte 0: syntax error"},
      {"empty body", Reply{200, {}, ""}, "JsonDecode Error: invalid JSON at byte 0: incomplete JSON"},
      {"null", Reply{200, {}, "null"}, "JsonDecode Error: the reply is null, not a JSON object"},
      {"no list", Reply{200, {}, R"({"enabled":["a"]})"},
       "JsonDecode Error: the reply has no \"enabled_uris\" member"},
      {"not a list", Reply{200, {}, R"({"enabled_uris":{"a":1}})"},
       "JsonDecode Error: \"enabled_uris\" is an object, not an array"},
      {"not a text", Reply{200, {}, R"({"enabled_uris":["a",7]})"},
       "JsonDecode Error: \"enabled_uris\" entry 1 is a number, not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve([reply = c.reply](const RecordedRequest&) { return reply; });
    startBlockctl();
    if (!c.line.empty()) {
      ASSERT_TRUE(waitUntil([&] { return logLinesStarting("JsonDecode").size() >= 2; })) << blockctl_->err();
    } else {
      waitForMoreRequests(3);
    }
    serveList({"z"});
    ASSERT_TRUE(control_->waitForCalls(1)) << blockctl_->err();
    ASSERT_TRUE(blockctl_->waitForErr("Uris are not the same: old [], new [z]\n", kHangGuard));
    stopBlockctl();
    EXPECT_EQ(pushedLists(), (std::vector<Sites>{{"z"}}));
    EXPECT_THAT(logLinesStarting("Uris"), ElementsAre("Uris are not the same: old [], new [z]"));
    for (const auto& line : logLines()) {
      if (line.rfind("Uris", 0) != 0) {
        EXPECT_EQ(line, c.line);
      }
    }

    blockctl_.reset();
    control_.reset();  // frees the port first
    control_ = std::make_unique<testsupport::FakeControlServer>();
  }
}

// An interval that is unusable falls back to 10 s instead of starting polls
// without a pause. The second poll is not due for 10 s, so a flood would show
// well within the second that this waits.
TEST_F(BlockctlPoll, UnusableIntervalPollsAtTheDefaultPace) {
  struct Case {
    std::string interval;
    bool parseLine;
  };
  const Case cases[] = {{"0", false}, {"-1s", false}, {"every minute", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    std::size_t before = requests().size();
    startBlockctl({}, "", c.interval);
    ASSERT_TRUE(waitUntil([&] { return requests().size() > before; })) << blockctl_->err();
    std::this_thread::sleep_for(1s);
    stopBlockctl();
    EXPECT_EQ(requests().size(), before + 1);
    if (c.parseLine) {
      EXPECT_THAT(logLines(), ElementsAre(StartsWith("ParsingDuration Error: ")));
    } else {
      EXPECT_THAT(logLines(), IsEmpty());
    }
  }
}

TEST_F(BlockctlPoll, ErrorStatusWithAListIsUsed) {
  serve([](const RecordedRequest&) {
    return Reply{401, {}, R"({"error":"token expired","enabled_uris":["a.com"]} and some trailing text)"};
  });
  startBlockctl();
  ASSERT_TRUE(control_->waitForCalls(1)) << blockctl_->err();
  ASSERT_TRUE(blockctl_->waitForErr("Uris are not the same: old [], new [a.com]\n", kHangGuard));
  stopBlockctl();
  EXPECT_EQ(pushedLists(), (std::vector<Sites>{{"a.com"}}));
  EXPECT_THAT(logLines(), ElementsAre("Uris are not the same: old [], new [a.com]"));
}

TEST_F(BlockctlPoll, GzipReplyIsInflated) {
  serve([](const RecordedRequest& r) {
    Reply reply{200, {}, listReply({"g.com", "g.com"})};
    reply.gzip = r.headers[bhttp::field::accept_encoding] == "gzip";
    return reply;
  });
  startBlockctl();
  ASSERT_TRUE(control_->waitForCalls(1)) << blockctl_->err();
  EXPECT_EQ(pushedLists(), (std::vector<Sites>{{"g.com", "g.com"}}));
}

TEST_F(BlockctlPoll, UnreachableServiceIsOneLinePerPollAndPollingGoesOn) {
  startBlockctl({}, "http://127.0.0.1:" + std::to_string(closedPort()));
  ASSERT_TRUE(waitUntil([&] { return logLines().size() >= 3; })) << blockctl_->err();
  EXPECT_THAT(logLines(), Each(AllOf(StartsWith("ClientDoRequest Error: POST \"https://dev-api.varnel.com/devices/enabled/\""),
                                     Not(HasSubstr(kToken)))));
  EXPECT_TRUE(blockctl_->running());
  EXPECT_THAT(control_->calls(), IsEmpty());
}

TEST_F(BlockctlPoll, RedirectIsFollowedWithoutTheToken) {
  serve([](const RecordedRequest& r) {
    if (r.target == "/devices/enabled/") {
      return Reply{302, {{"Location", "https://other.varnel.com/lists/enabled"}}, ""};
    }
    return Reply{200, {}, R"({"enabled_uris":["r.com"]})"};
  });
  startBlockctl();
  ASSERT_TRUE(control_->waitForCalls(1)) << blockctl_->err();
  EXPECT_EQ(pushedLists(), (std::vector<Sites>{{"r.com"}}));

  auto asked = requests();
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0].method, "POST");
  EXPECT_EQ(asked[0].headers[bhttp::field::authorization], "Bearer " + kToken);
  // The next poll may start before the redirect is followed (a slow
  // machine, Wine): the followed request is the one for the new place.
  auto followed = std::find_if(asked.begin(), asked.end(), [](const RecordedRequest& r) {
    return r.serverName == "other.varnel.com";
  });
  ASSERT_NE(followed, asked.end());
  EXPECT_EQ(followed->method, "GET");
  EXPECT_EQ(followed->target, "/lists/enabled");
  EXPECT_EQ(followed->headers.count(bhttp::field::authorization), 0u);
  EXPECT_THAT(proxy_->connectTargets(), Contains("other.varnel.com:443"));
}

TEST_F(BlockctlPoll, EndlessRedirectsFailThePoll) {
  serve([](const RecordedRequest&) { return Reply{302, {{"Location", "/again"}}, ""}; });
  startBlockctl();
  ASSERT_TRUE(waitUntil([&] { return !logLines().empty(); })) << blockctl_->err();
  EXPECT_THAT(logLines()[0], AllOf(StartsWith("ClientDoRequest Error: "), HasSubstr("10 redirects")));
  EXPECT_THAT(control_->calls(), IsEmpty());
}

TEST_F(BlockctlPoll, ControlServiceGoneEndsTheRunAtTheFirstChange) {
  startBlockctl();
  waitForMoreRequests(2);  // connected, and the empty list changes nothing
  control_.reset();
  serveList({"a"});
  auto status = blockctl_->wait(kHangGuard);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(logLines(), Contains("Uris are not the same: old [], new [a]"));
  EXPECT_THAT(logLines(), Contains(StartsWith("proxy error:")));
  EXPECT_THAT(blockctl_->out(), HasSubstr("Calling method: VarnelProxy.BlockSites with sites: [a]\n"));
  EXPECT_THAT(blockctl_->out(), Not(HasSubstr("Success")));
}

// The program's own deadline, in both modes at once: a proxy that takes the
// calls and never answers them ends each run, a minute after its call, with
// the usual failed-call line and status 1, so that the host application
// never hangs with the controller.
TEST_F(BlockctlPoll, AProxyThatNeverRepliesEndsEitherKindOfRunAfterAMinute) {
  control_.reset();
  control_ = std::make_unique<testsupport::FakeControlServer>(
      [](const testsupport::ControlCall&) { return testsupport::ControlAnswer::noReply(); });
  serveList({"a"});
  const auto began = std::chrono::steady_clock::now();
  startBlockctl();
  testsupport::Process oneShot(VP_BLOCKCTL_BIN, {"-blacklist", "a"});
  struct Run {
    const char* mode;
    testsupport::Process& process;
  };
  for (const Run& run : {Run{"poll", *blockctl_}, Run{"one-shot", oneShot}}) {
    SCOPED_TRACE(run.mode);
    auto status = run.process.wait(60s + kHangGuard);
    ASSERT_TRUE(status.has_value()) << "still waiting";
    EXPECT_EQ(*status, 1);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 60s);
    EXPECT_THAT(run.process.err(),
                HasSubstr(" proxy error:call VarnelProxy.BlockSites timed out: no reply within 60s\n"));
    EXPECT_THAT(run.process.out(), Not(HasSubstr("Success")));
  }
  EXPECT_EQ(control_->calls().size(), 2u);
}

}  // namespace

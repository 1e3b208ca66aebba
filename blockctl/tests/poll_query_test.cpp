// Tests of the enabled-site request and its reply: the request as it reaches
// a local server, which replies count, and the decoding of the body.
#include "blockctl/poll_query.h"


#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/log.h"
#include "tests/support/engine_log.h"
#include "tests/support/upstream_server.h"

namespace blockctl {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testsupport::RecordedRequest;
using testsupport::Reply;

// The logger's lines of one case, without their time prefix.
class LogCapture : public testsupport::CapturedLines {
 public:
  LogCapture() : CapturedLines(Sink::Log) {}
};

http::Client::Fetched fetchedWith(std::string body) {
  http::Client::Fetched f;
  f.body = std::move(body);
  return f;
}

TEST(DecodeJsonTest, ReadsOneObjectAndIgnoresWhatFollows) {
  struct Case {
    std::string body;
    std::string member;  // a member the object must have
  };
  const Case cases[] = {
      {R"({"enabled_uris":["a","b"]})", "enabled_uris"},
      {" \r\n{\"x\":1}\n", "x"},
      {R"({"x":1}{"y":2})", "x"},
      {R"({"x":1} <html>not json</html>)", "x"},
      {R"({"x":1}])", "x"},
      {R"({"x":{"deep":[1,{"n":null}]}})", "x"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto respJson = DecodeJson(fetchedWith(c.body));
    ASSERT_TRUE(respJson) << c.body << ": " << respJson.error().message();
    EXPECT_TRUE(respJson->contains(c.member)) << c.body;
    EXPECT_THAT(log.lines(), IsEmpty()) << c.body;
  }
}

TEST(DecodeJsonTest, AnythingButAnObjectIsOneJsonDecodeLine) {
  struct Case {
    std::string body;
    std::string problem;  // part of the message
  };
  const Case cases[] = {
      {"", "incomplete"},
      {"<html><body>502 Bad Gateway</body></html>", "invalid JSON at byte 0"},
      {R"({"enabled_uris":["a")", "incomplete"},
      {R"({"a":1,})", "invalid JSON"},
      {"null", "the reply is null, not a JSON object"},
      {R"(["a","b"])", "the reply is an array, not a JSON object"},
      {R"("text")", "the reply is a string, not a JSON object"},
      {"42 {}", "the reply is a number, not a JSON object"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto respJson = DecodeJson(fetchedWith(c.body));
    ASSERT_FALSE(respJson) << c.body;
    const auto& err = respJson.error();
    EXPECT_THAT(err.message(), HasSubstr(c.problem)) << c.body;
    EXPECT_THAT(log.lines(), ::testing::ElementsAre("JsonDecode Error: " + err.message())) << c.body;
  }
}

TEST(SitesFromUrisTest, TakesStringsInOrderAndRefusesOtherEntries) {
  // A refused array yields no list at all, not the strings before the bad entry.
  EXPECT_FALSE(sitesFromUris(boost::json::array{"a", 1, "b"}));
  auto refused = sitesFromUris(boost::json::array{"a", nullptr});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "\"enabled_uris\" entry 1 is null, not a string");

  auto sites = sitesFromUris(boost::json::array{"b.com", "a.com", "b.com", ""});
  ASSERT_TRUE(sites) << sites.error().message();
  EXPECT_EQ(*sites, (std::vector<std::string>{"b.com", "a.com", "b.com", ""}));
}

TEST(NewOAuthRequestTest, BuildsTheBearerRequest) {
  LogCapture log;
  auto made = NewOAuthRequest("POST", "https://dev-api.varnel.com/devices/enabled/", {}, "t0k en");
  ASSERT_TRUE(made) << made.error().message();
  const http::Request& request = *made;
  EXPECT_EQ(request.method, boost::beast::http::verb::post);
  EXPECT_EQ(request.url, "https://dev-api.varnel.com/devices/enabled/");
  EXPECT_EQ(request.headers[boost::beast::http::field::authorization], "Bearer t0k en");
  EXPECT_EQ(std::distance(request.headers.begin(), request.headers.end()), 1);
  EXPECT_FALSE(request.body);
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(NewOAuthRequestTest, UnusableAddressOrTokenIsOneRequestLineWithoutTheToken) {
  struct Case {
    std::string url, token;
  };
  const Case cases[] = {
      {"not a url", "secret"},
      {"ftp://dev-api.varnel.com/devices/enabled/", "secret"},
      {"https:///devices/enabled/", "secret"},
      {"https://dev-api.varnel.com/devices/enabled/", "secret\r\nX-Injected: 1"},
      {"https://dev-api.varnel.com/devices/enabled/", std::string("sec\0ret", 7)},
  };
  for (const auto& c : cases) {
    LogCapture log;
    ASSERT_FALSE(NewOAuthRequest("POST", c.url, {}, c.token)) << c.url;
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << c.url;
    EXPECT_THAT(lines[0], ::testing::StartsWith("Request Error: "));
    EXPECT_THAT(lines[0], Not(HasSubstr("sec")));
  }
}

// queryUrisAt against a plain local server standing in for the service.
class QueryFixture : public ::testing::Test {
 protected:
  static platform::Result<boost::json::array> query(const std::string& origin, std::string token = "tok") {
    boost::asio::io_context ioc;
    platform::Result<boost::json::array> result = platform::Error("query did not finish");
    boost::asio::co_spawn(ioc, queryUrisAt(origin + "/devices/enabled/", token, http::ClientOptions()),
                          [&](std::exception_ptr e, platform::Result<boost::json::array> r) {
                            if (e) std::rethrow_exception(e);
                            result = std::move(r);
                          });
    ioc.run();
    return result;
  }

  LogCapture log_;
};

TEST_F(QueryFixture, SendsThePostWithTheTokenAndNoBody) {
  testsupport::UpstreamServer server([](const RecordedRequest&) {
    return Reply{200, {{"Content-Type", "application/json"}}, R"({"enabled_uris":["a.com","b.com"],"other":1})"};
  });
  auto uris = query(server.origin(), "abc.DEF-123");
  ASSERT_TRUE(uris) << uris.error().message();
  EXPECT_EQ(*uris, (boost::json::array{"a.com", "b.com"}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/devices/enabled/");
  EXPECT_EQ(requests[0].headers[boost::beast::http::field::authorization], "Bearer abc.DEF-123");
  EXPECT_EQ(requests[0].headers[boost::beast::http::field::content_length], "0");
  EXPECT_EQ(requests[0].bodySize, 0u);
  EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(QueryFixture, TheBodyCountsWhateverTheStatus) {
  struct Case {
    Reply reply;
    boost::json::array uris;
  };
  const std::string list = R"({"enabled_uris":["x","X","x"]})";
  const Case cases[] = {
      {Reply{401, {}, list}, {"x", "X", "x"}},
      {Reply{500, {}, list}, {"x", "X", "x"}},
      {Reply{301, {{"Location", "/elsewhere"}}, list}, {"x", "X", "x"}},
      {Reply{307, {{"Location", "/elsewhere"}}, list}, {"x", "X", "x"}},
      {Reply{200, {}, list, /*gzip=*/true}, {"x", "X", "x"}},
      {Reply{200, {}, R"({"enabled_uris":[]})"}, {}},
  };
  for (const auto& c : cases) {
    testsupport::UpstreamServer server([&](const RecordedRequest&) { return c.reply; });
    auto uris = query(server.origin());
    ASSERT_TRUE(uris) << c.reply.status << ": " << uris.error().message();
    EXPECT_EQ(*uris, c.uris) << c.reply.status;
    EXPECT_EQ(server.requests().size(), 1u) << c.reply.status;
  }
  EXPECT_THAT(log_.lines(), IsEmpty());
}

TEST_F(QueryFixture, ReplyWithoutAUsableListIsOneJsonDecodeLine) {
  struct Case {
    std::string body, line;
  };
  const Case cases[] = {
      {R"({"enabled":["a"]})", "JsonDecode Error: the reply has no \"enabled_uris\" member"},
      {R"({"enabled_uris":"a,b"})", "JsonDecode Error: \"enabled_uris\" is a string, not an array"},
      {R"({"enabled_uris":null})", "JsonDecode Error: \"enabled_uris\" is null, not an array"},
      {"null", "JsonDecode Error: the reply is null, not a JSON object"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    testsupport::UpstreamServer server([&](const RecordedRequest&) { return Reply{200, {}, c.body}; });
    EXPECT_FALSE(query(server.origin())) << c.body;
    EXPECT_THAT(log.lines(), ::testing::ElementsAre(c.line));
  }
}

TEST_F(QueryFixture, RedirectIsFollowedWithAGetWithoutTheToken) {
  testsupport::UpstreamServer server([](const RecordedRequest& r) {
    if (r.target == "/devices/enabled/") return Reply{302, {{"Location", "/moved/"}}, "see elsewhere"};
    return Reply{200, {}, R"({"enabled_uris":["moved.com"]})"};
  });
  auto uris = query(server.origin(), "secret-token");
  ASSERT_TRUE(uris) << uris.error().message();
  EXPECT_EQ(*uris, boost::json::array{"moved.com"});
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, "/moved/");
  EXPECT_EQ(requests[1].headers.count(boost::beast::http::field::authorization), 0u);
}

TEST_F(QueryFixture, UnreachableServiceIsOneClientDoRequestLine) {
  std::string origin;
  {
    testsupport::UpstreamServer gone([](const RecordedRequest&) { return Reply{}; });
    origin = gone.origin();
  }
  EXPECT_FALSE(query(origin, "secret-token"));
  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("ClientDoRequest Error: "));
  EXPECT_THAT(lines[0], Not(HasSubstr("secret-token")));
}

TEST_F(QueryFixture, SilentServiceIsGivenUpOnAfterTheOverallLimit) {
  testsupport::UpstreamServer server([](const RecordedRequest&) {
    Reply reply;
    reply.hang = true;
    return reply;
  });
  boost::asio::io_context ioc;
  // Stays a value only if the query never finishes.
  platform::Result<boost::json::array> result = boost::json::array();
  boost::asio::co_spawn(ioc,
                        queryUrisAt(server.origin() + "/devices/enabled/", "tok", http::ClientOptions(),
                                    std::chrono::milliseconds(200)),
                        [&](std::exception_ptr, platform::Result<boost::json::array> r) { result = std::move(r); });
  ioc.run();
  EXPECT_FALSE(result);
  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], AllOf(::testing::StartsWith("ClientDoRequest Error: "), HasSubstr("within")));
}

}  // namespace
}  // namespace blockctl

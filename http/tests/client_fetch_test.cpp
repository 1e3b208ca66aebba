// Client::fetch, the whole-reply exchange of the site poller: 302 and 303
// followed with a GET that drops the body and Authorization, the tenth
// redirect in a row failing, other statuses taken as the reply, and the time
// limits on connecting and on the whole fetch.
#include <memory>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>

#include "http/tests/client_fixture.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // designated initializers name only what a case needs

namespace http::testing {
namespace {

using platform::Error;

using ::testing::HasSubstr;
using testsupport::Reply;
using testsupport::UpstreamServer;

// Sends requests through the client to servers inside the test process and checks both ends: the
// reply or error text the caller gets, and the requests the server recorded. A server is built
// from a function that turns one recorded request into one Reply, so a chain of redirects depends
// on the target alone. The helper blocks until the coroutine has finished on the fixture's
// threads, so the recorded requests are read only after the fetch is over.
class FetchTest : public ClientFixture {
 protected:
  // Cases that are not about time leave the limit at zero and still get whole replies, so zero
  // does not mean an immediate timeout. The request is moved into the coroutine and is spent after
  // the call.
  platform::Result<Client::Fetched> fetch(Client& client, Request request,
                                          std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
    return run(client.fetch(std::move(request), limit));
  }
};

TEST_F(FetchTest, Follows302And303WithAPlainGet) {
  UpstreamServer server([](const auto& r) {
    if (r.target == "/start") return Reply{.status = 302, .headers = {{"Location", "/second?x=1"}}};
    // A relative Location is resolved against the URL that sent it: "third" replaces the last
    // segment of /second and the query x=1 goes, which gives the /third checked below.
    if (r.target == "/second?x=1") return Reply{.status = 303, .headers = {{"Location", "third"}}};
    return Reply{.body = "{\"enabled_uris\":[\"a\"]}", .gzip = true};
  });
  auto client = makeClient();
  auto request = get(server.origin() + "/start");
  request.method = bhttp::verb::post;
  request.headers.set(bhttp::field::authorization, "Bearer secret");
  request.headers.set("X-Other", "kept");
  request.body = patternBody(10);
  request.bodyLength = 10;
  auto fetched = fetch(*client, std::move(request));
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(fetched->header.result_int(), 200);
  EXPECT_EQ(fetched->body, "{\"enabled_uris\":[\"a\"]}");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].headers["Authorization"], "Bearer secret");
  EXPECT_EQ(seen[0].bodySize, 10u);
  // Authorization goes although both redirects stay on the same server, while an unrelated header,
  // X-Other, is carried along.
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(seen[i].method, "GET");
    EXPECT_EQ(seen[i].headers.count("Authorization"), 0u);
    EXPECT_EQ(seen[i].headers.count("Content-Length"), 0u);
    EXPECT_EQ(seen[i].headers["X-Other"], "kept");
    EXPECT_EQ(seen[i].bodySize, 0u);
  }
  EXPECT_EQ(seen[1].target, "/second?x=1");
  EXPECT_EQ(seen[2].target, "/third");
}

TEST_F(FetchTest, OtherStatusesAreTheReply) {
  // All four replies carry a Location and a body, so the status alone decides: 301 and 307 are not
  // followed, and 401 and 500 come back as values rather than as an Error.
  for (unsigned status : {301u, 307u, 401u, 500u}) {
    UpstreamServer server([=](const auto&) {
      return Reply{.status = status, .headers = {{"Location", "/elsewhere"}}, .body = "{\"enabled_uris\":[]}"};
    });
    auto client = makeClient();
    auto fetched = fetch(*client, get(server.origin() + "/"));
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(fetched->header.result_int(), static_cast<int>(status));
    EXPECT_EQ(fetched->body, "{\"enabled_uris\":[]}");
    EXPECT_EQ(server.requests().size(), 1u) << status;
  }
}

TEST_F(FetchTest, TheTenthRedirectInARowFails) {
  for (int redirects : {9, 10}) {
    UpstreamServer server([=](const auto& r) {
      int n = std::stoi(r.target.substr(1));
      // The target counts the redirects so far. With 9, /0 to /8 redirect and /9 answers, ten
      // requests in all; with 10, the reply to /9 is the tenth redirect, and the fetch fails
      // without asking for /10, which also makes ten.
      if (n < redirects) return Reply{.status = 302, .headers = {{"Location", "/" + std::to_string(n + 1)}}};
      return Reply{.body = "end"};
    });
    auto client = makeClient();
    auto fetched = fetch(*client, get(server.origin() + "/0"));
    if (redirects == 9) {
      ASSERT_TRUE(fetched) << fetched.error().message();
      EXPECT_EQ(fetched->body, "end");
    } else {
      ASSERT_FALSE(fetched);
      EXPECT_THAT(fetched.error().message(), HasSubstr("stopped after 10 redirects"));
      EXPECT_EQ(server.requests().size(), 10u);
    }
  }
}

TEST_F(FetchTest, ErrorsNameTheRequest) {
  asio::ip::tcp::acceptor probe(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
  auto closedPort = std::to_string(probe.local_endpoint().port());
  probe.close();
  auto client = makeClient();
  auto request = get("http://127.0.0.1:" + closedPort + "/devices/enabled/");
  request.method = bhttp::verb::post;
  auto fetched = fetch(*client, std::move(request));
  ASSERT_FALSE(fetched);
  EXPECT_THAT(fetched.error().message(),
              HasSubstr("POST \"http://127.0.0.1:" + closedPort + "/devices/enabled/\": dial tcp 127.0.0.1:" + closedPort));
}

TEST_F(FetchTest, OverallLimitEndsASilentServer) {
  UpstreamServer server([](const auto&) { return Reply{.hang = true}; });
  auto client = makeClient();
  auto fetched = fetch(*client, get(server.origin() + "/"), std::chrono::milliseconds(300));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message(), "GET \"" + server.origin() + "/\": no complete reply within 300ms");
  // The client stays usable.
  UpstreamServer other([](const auto&) { return Reply{.body = "fine"}; });
  auto again = fetch(*client, get(other.origin() + "/"), std::chrono::seconds(30));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->body, "fine");
}

TEST_F(FetchTest, ConnectLimitEndsAConnectThatHangs) {
  // A listener whose backlog is full drops further connection requests, so
  // connecting to it hangs until the limit.
  asio::ip::tcp::acceptor full(ioc_);
  full.open(asio::ip::tcp::v4());
  full.bind({asio::ip::make_address("127.0.0.1"), 0});
  full.listen(0);
  auto endpoint = full.local_endpoint();
  // Connects that are started and never awaited fill the queue without
  // waiting for the ones that hang (a blocking connect would wait for the
  // kernel to give up). Nothing runs this context: they stay pending.
  asio::io_context fillerContext;
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> fillers;
  // A kernel may queue a connection even with a backlog of 0, so a single filler might leave room
  // for the client's connect.
  for (int i = 0; i < 3; ++i) {
    auto& filler = fillers.emplace_back(std::make_unique<asio::ip::tcp::socket>(fillerContext));
    filler->async_connect(endpoint, [](boost::system::error_code) {});
  }
  auto client = makeClient({.connectTimeout = std::chrono::milliseconds(300)});
  auto fetched =
      fetch(*client, get("http://127.0.0.1:" + std::to_string(endpoint.port()) + "/"), std::chrono::seconds(10));
  ASSERT_FALSE(fetched);
  // Where the kernel did complete the connect, nothing accepts it, so the request gets no reply
  // and the 10 second limit ends the fetch instead. That says nothing about the connect limit, so
  // the case is skipped.
  if (fetched.error().message().find("no complete reply") != std::string::npos) {
    GTEST_SKIP() << "this kernel accepted beyond the backlog";
  }
  EXPECT_THAT(fetched.error().message(), HasSubstr("connect: timed out after 300ms"));
}

}  // namespace
}  // namespace http::testing

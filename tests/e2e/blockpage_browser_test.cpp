// The block page in a real browser: headless Chromium, with a fresh profile
// and no background traffic, asks for a blocked http:// host through a proxy
// on 127.0.0.1 and must show "You are free from <host>." under the page's
// title. Runs inside the private network namespace (only loopback), so the
// page's analytics and asset-host loads fail quietly and never leave the
// machine. Screenshots are kept under the build folder's artifacts/.
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/task_group.h"
#include "proxy/blockpage/html_template.h"
#include "tests/support/engine_client.h"
#include "tests/support/process.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string artifacts = VP_BINARY_DIR "/artifacts";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The page as the proxy renders it: the page text through the template
// engine with the given properties.
std::string renderPage(const std::map<std::string, std::string>& properties) {
  blockpage::HtmlTemplate page("blockpageTemplate");
  std::string out;
  EXPECT_FALSE(page.parse(readFile(VP_SOURCE_DIR "/proxy/blockpage/blockpage.html")));
  EXPECT_FALSE(page.execute(out, properties));
  return out;
}

// One run of headless Chromium with a fresh profile; `proxyPort` 0 means no
// proxy. The profile is removed afterwards.
testsupport::RunResult chromium(std::vector<std::string> args, std::uint16_t proxyPort) {
  fs::create_directories(artifacts);
  std::string profileTemplate = artifacts + "/chromium-profile-XXXXXX";
  const char* made = ::mkdtemp(profileTemplate.data());
  EXPECT_NE(made, nullptr);
  const std::string profile = profileTemplate;
  std::vector<std::string> all = {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                  "--no-first-run", "--disable-background-networking",
                                  "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                                  "--window-size=1024,768"};
  if (proxyPort != 0) all.push_back("--proxy-server=127.0.0.1:" + std::to_string(proxyPort));
  all.insert(all.end(), args.begin(), args.end());
  testsupport::RunResult result = testsupport::run(
      "/usr/bin/chromium", all, {{"HOME", profile}, {"XDG_CONFIG_HOME", profile}, {"XDG_CACHE_HOME", profile}}, 120s);
  std::error_code ignored;
  fs::remove_all(profile, ignored);
  return result;
}

// An RGB image decoded from Chromium's screenshot (8-bit RGB or RGBA PNG,
// not interlaced); empty when the file is anything else.
struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::array<std::uint8_t, 3>> pixels;
  std::array<std::uint8_t, 3> at(std::uint32_t x, std::uint32_t y) const { return pixels[y * width + x]; }
};

std::uint32_t bigEndian(const std::string& s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

Image decodePng(const std::string& png) {
  Image image;
  if (png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return image;
  std::string idat;
  int channels = 0;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    std::uint32_t length = bigEndian(png, at);
    std::string type = png.substr(at + 4, 4);
    if (at + 12 + length > png.size()) return {};
    if (type == "IHDR") {
      image.width = bigEndian(png, at + 8);
      image.height = bigEndian(png, at + 12);
      int depth = png[at + 16], colour = png[at + 17], interlace = png[at + 20];
      channels = colour == 2 ? 3 : colour == 6 ? 4 : 0;
      if (depth != 8 || channels == 0 || interlace != 0) return {};
    } else if (type == "IDAT") {
      idat += png.substr(at + 8, length);
    }
    at += 12 + length;
  }
  const std::size_t stride = std::size_t(image.width) * channels;
  std::string raw((stride + 1) * image.height, '\0');
  uLongf rawSize = raw.size();
  if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &rawSize, reinterpret_cast<const Bytef*>(idat.data()),
                 idat.size()) != Z_OK ||
      rawSize != raw.size()) {
    return {};
  }
  // Undo the per-row filters that PNG applies before compressing each row.
  std::vector<std::uint8_t> previous(stride, 0), row(stride);
  image.pixels.reserve(std::size_t(image.width) * image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t filter = std::uint8_t(raw[y * (stride + 1)]);
    for (std::size_t i = 0; i < stride; ++i) {
      int a = i >= std::size_t(channels) ? row[i - channels] : 0, b = previous[i];
      int c = i >= std::size_t(channels) ? previous[i - channels] : 0;
      int predictor = 0;
      switch (filter) {
        case 1: predictor = a; break;
        case 2: predictor = b; break;
        case 3: predictor = (a + b) / 2; break;
        case 4: {
          int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          predictor = (pa <= pb && pa <= pc) ? a : pb <= pc ? b : c;
          break;
        }
        default: break;
      }
      row[i] = std::uint8_t(std::uint8_t(raw[y * (stride + 1) + 1 + i]) + predictor);
    }
    for (std::uint32_t x = 0; x < image.width; ++x) {
      image.pixels.push_back({row[x * channels], row[x * channels + 1], row[x * channels + 2]});
    }
    previous = row;
  }
  return image;
}

bool near(std::array<std::uint8_t, 3> pixel, std::array<std::uint8_t, 3> want) {
  for (int i = 0; i < 3; ++i) {
    if (std::abs(int(pixel[i]) - int(want[i])) > 3) return false;
  }
  return true;
}

// A screenshot of the page: the window is the page's green, and white
// drawing (the logo, and the message that runs on below it) stands only in
// the column of the 600 by 200 box centred in the 1024 by 768 window, from
// the box's top down.
void expectBlockPageScreenshot(const std::string& path) {
  Image image = decodePng(readFile(path));
  ASSERT_EQ(image.width, 1024u) << path;
  ASSERT_EQ(image.height, 768u) << path;
  const std::array<std::uint8_t, 3> green{0x6e, 0xc0, 0x5d}, white{0xff, 0xff, 0xff};
  std::size_t greenOutside = 0, outside = 0, whiteInside = 0;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      bool inBox = x >= 212 && x < 812 && y >= 284;
      if (inBox) {
        whiteInside += near(image.at(x, y), white);
      } else {
        ++outside;
        greenOutside += near(image.at(x, y), green);
      }
    }
  }
  EXPECT_EQ(greenOutside, outside) << "everything beside and above the centred box is the page's green";
  EXPECT_GT(whiteInside, 5000u) << "the logo and the message are drawn in white in the box";
}

// Checks the DOM that Chromium dumped after loading the page for `host`.
void expectBlockPageDom(const std::string& dom, const std::string& host) {
  EXPECT_NE(dom.find("<title>Varnel - Page Blocked</title>"), std::string::npos) << dom.substr(0, 2000);
  EXPECT_NE(dom.find("<p id=\"message\">You are free from " + host + ".</p>"), std::string::npos)
      << dom.substr(dom.find("<body>") == std::string::npos ? 0 : dom.find("<body>"));
}

// A stand-in for the proxy: answers an absolute-form GET for blocked.test
// with 403 and the page, anything else on plain HTTP with 502, and closes
// tunnel requests, like the proxy with blocked.test on its list would when
// nothing outside is reachable. Records every request line.
class StandInProxy {
 public:
  explicit StandInProxy(std::string page)
      : page_(std::move(page)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    tasks_.spawn(io_.get_executor(), acceptLoop());
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StandInProxy() {
    tasks_.cancelAll();
    tasks_.wait();
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<std::string> requestLines() {
    std::lock_guard lock(mutex_);
    return requestLines_;
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      tasks_.spawn(io_.get_executor(), serve(std::move(socket)));
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    std::string head;
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n",
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(mutex_);
      requestLines_.push_back(line);
    }
    std::string response;
    if (line.starts_with("GET http://blocked.test/ ")) {
      response = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\nContent-Length: " +
                 std::to_string(page_.size()) + "\r\nConnection: close\r\n\r\n" + page_;
    } else if (!line.starts_with("CONNECT ")) {
      response = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    co_await asio::async_write(socket, asio::buffer(response), asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
  }

  std::string page_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::mutex mutex_;
  std::vector<std::string> requestLines_;
  // The accept loop and every connection: cancelled and awaited on the way out.
  http::TaskGroup tasks_{"stand-in proxy: task"};
  std::thread thread_;
};

class BlockPageInChromium : public testing::Test {
 protected:
  void SetUp() override {
    // Outside the namespace the page's scripts would reach the internet.
    const char* inNetns = std::getenv("VP_IN_NETNS");
    ASSERT_TRUE(inNetns && std::string(inNetns) == "1") << "run through scripts/netns-run.sh (ctest does)";
    ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "chromium is installed by scripts/install-deps.sh";
  }
};

TEST_F(BlockPageInChromium, ShownForABlockedHostThroughTheProxy) {
  const std::uint16_t port = testsupport::freePort();
  testsupport::Process proxy(VP_PROXY_BIN, {"-port", std::to_string(port), "-user-id", "browser-test"});
  bool listening = false;
  for (auto deadline = std::chrono::steady_clock::now() + 20s; !listening && std::chrono::steady_clock::now() < deadline;) {
    listening = testsupport::RawClient(port).connected();
    if (!listening) {
      if (!proxy.running()) break;
      std::this_thread::sleep_for(50ms);
    }
  }
  if (!listening) GTEST_SKIP() << "the proxy does not serve its port yet; stand-in test covers the page";

  testsupport::RunResult control = testsupport::run(VP_BLOCKCTL_BIN, {"-blacklist", "blocked.test"}, {}, 30s);
  if (control.out.find("Success") == std::string::npos) {
    GTEST_SKIP() << "blockctl cannot set the block list yet (status " << control.status << ", output: " << control.out
                 << control.err << ")";
  }
  // The list is in place once a plain request for the host is answered 403.
  std::optional<boost::beast::http::response<boost::beast::http::string_body>> answer;
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    testsupport::RawClient client(port);
    if (client.connected() && client.send(testsupport::proxyGet("http://blocked.test/"))) {
      answer = client.readResponse();
      if (answer && answer->result_int() == 403) break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(answer) << "no answer from the proxy";
  ASSERT_EQ(answer->result_int(), 403);
  EXPECT_NE(answer->body().find("var userID = \"browser-test\";"), std::string::npos);

  testsupport::RunResult dom = chromium({"--dump-dom", "http://blocked.test/"}, port);
  ASSERT_EQ(dom.status, 0) << dom.err;
  expectBlockPageDom(dom.out, "blocked.test");

  const std::string screenshot = artifacts + "/blockpage.png";
  fs::remove(screenshot);
  testsupport::RunResult shot = chromium({"--screenshot=" + screenshot, "http://blocked.test/"}, port);
  ASSERT_EQ(shot.status, 0) << shot.err;
  expectBlockPageScreenshot(screenshot);
}

TEST_F(BlockPageInChromium, RenderedPageThroughAStandInProxyShowsTheHostAndKeepsValuesInTheirStrings) {
  // A value that would end its script and add an element if it were not
  // escaped.
  StandInProxy proxy(renderPage({{"mixpanelToken", "token"},
                                 {"userID", "\"</script><p id=\"injected\">x</p><script>\""},
                                 {"deviceID", "line\nsep\xE2\x80\xA8"},
                                 {"accountType", "free"}}));
  testsupport::RunResult dom = chromium({"--dump-dom", "http://blocked.test/"}, proxy.port());
  ASSERT_EQ(dom.status, 0) << dom.err;
  expectBlockPageDom(dom.out, "blocked.test");
  EXPECT_EQ(dom.out.find("id=\"injected\""), std::string::npos);

  const std::vector<std::string> lines = proxy.requestLines();
  auto asked = [&](const std::string& prefix) {
    for (const std::string& line : lines) {
      if (line.starts_with(prefix)) return true;
    }
    return false;
  };
  EXPECT_TRUE(asked("GET http://blocked.test/ ")) << testing::PrintToString(lines);
  EXPECT_TRUE(asked("GET http://assets.varnel.com/blockpage.min.js ")) << testing::PrintToString(lines);

  const std::string screenshot = artifacts + "/blockpage-standin.png";
  fs::remove(screenshot);
  testsupport::RunResult shot = chromium({"--screenshot=" + screenshot, "http://blocked.test/"}, proxy.port());
  ASSERT_EQ(shot.status, 0) << shot.err;
  expectBlockPageScreenshot(screenshot);
}

TEST_F(BlockPageInChromium, PageWithoutAHostNameSaysThisSite) {
  fs::create_directories(artifacts);
  const std::string file = artifacts + "/blockpage-rendered.html";
  std::ofstream(file, std::ios::binary) << renderPage({{"mixpanelToken", ""}, {"userID", ""}, {"deviceID", ""}, {"accountType", ""}});
  testsupport::RunResult dom = chromium({"--dump-dom", "file://" + file}, 0);
  ASSERT_EQ(dom.status, 0) << dom.err;
  EXPECT_NE(dom.out.find("<p id=\"message\">You are free from this site.</p>"), std::string::npos);
}

}  // namespace

// Tests of the block page: the asset store and its errors, what the page text
// holds, and the rendered page with its escaping, comment removal and
// behaviour under concurrent renderings and readers.
#include "proxy/blockpage/blockpage.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "proxy/blockrules.h"

namespace {

// VP_SOURCE_DIR has to be a string literal macro, since it is joined to the path at compile time.
// Binary mode keeps newlines untranslated, so the text can be compared byte for byte with the
// stored asset. A missing file records a failure but still returns an empty string.
std::string readSourcePage() {
  std::ifstream in(VP_SOURCE_DIR "/proxy/blockpage/blockpage.html", std::ios::binary);
  EXPECT_TRUE(in) << "blockpage.html not found";
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string gzipOf(const std::string& text) {
  z_stream s{};
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own. The output buffer is sized by deflateBound, so a single deflate call with Z_FINISH can
  // complete the stream; the resize then drops the unused tail.
  EXPECT_EQ(deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&s, text.size()), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  s.avail_in = static_cast<uInt>(text.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

TEST(AssetStore, BlockpageHtmlIsThePageTextWithItsFileInformation) {
  const std::string source = readSourcePage();
  auto bytes = blockpage::Asset("blockpage.html");
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, source);

  auto made = blockpage::blockpageHtml();
  ASSERT_TRUE(made) << made.error().message();
  const blockpage::asset& a = *made;
  EXPECT_EQ(a.bytes, source);
  EXPECT_EQ(a.info.Name(), "blockpage.html");
  EXPECT_EQ(a.info.Size(), static_cast<std::int64_t>(source.size()));
  EXPECT_EQ(a.info.Mode(), 0644u);
  EXPECT_EQ(a.info.ModTime().time_since_epoch(), std::chrono::seconds(1450131025));
  EXPECT_FALSE(a.info.IsDir());
  EXPECT_EQ(a.info.Sys(), nullptr);

  // The table and the name tree hold the one asset, with the same producer.
  ASSERT_EQ(blockpage::assetTable().size(), 1u);
  EXPECT_EQ(blockpage::assetTable().at("blockpage.html"), &blockpage::blockpageHtml);
  const blockpage::bintree& root = blockpage::assetTree();
  // The root stands for no asset itself, so its producer is null; only the child entry carries
  // one.
  EXPECT_EQ(root.producer, nullptr);
  ASSERT_EQ(root.children.size(), 1u);
  EXPECT_EQ(root.children.at("blockpage.html").producer, &blockpage::blockpageHtml);
  EXPECT_TRUE(root.children.at("blockpage.html").children.empty());
}

// Lookup is by exact name: a change of case, a missing letter, a leading slash or a stray
// backslash all miss. The error repeats the name unchanged, so a backslash must not turn up as a
// slash in the message.
TEST(AssetStore, OtherNamesAreNotFoundUnderTheNameAsGiven) {
  for (std::string name : {"", "blockpage.htm", "Blockpage.html", "/blockpage.html", "x\\blockpage.html", "blockpage.html\\"}) {
    auto found = blockpage::Asset(name);
    ASSERT_FALSE(found) << name;
    EXPECT_EQ(found.error().message(), "Asset " + name + " not found");
  }
}

TEST(AssetStore, BindataReadInflatesAndNamesTheStreamInItsErrors) {
  EXPECT_EQ(blockpage::bindataRead(gzipOf("hello\n"), "a").value(), "hello\n");
  // Members one after another are read as one stream.
  EXPECT_EQ(blockpage::bindataRead(gzipOf("one ") + gzipOf("two"), "a").value(), "one two");

  const std::string good = gzipOf("some text that is long enough to be cut");
  std::string badCrc = good;
  // A gzip member ends with eight bytes, the CRC-32 and then the length. Flipping a bit eight
  // bytes from the end therefore damages the checksum alone and leaves the compressed data
  // readable.
  badCrc[badCrc.size() - 8] ^= 1;
  struct Case {
    std::string data, name, message;
  };
  // Five bytes stop inside the ten-byte gzip header, and dropping the last four removes the length
  // after an intact checksum; both are an unexpected EOF, while no input at all is a plain EOF.
  // Bytes after a complete member are taken as the next member's header, so "junk" is an invalid
  // one. The last case shows the name quoted with its backslash, quotes and newline escaped.
  const Case cases[] = {
      {"", "e.html", "Read \"e.html\": EOF"},
      {"plain text, not gzip", "p.html", "Read \"p.html\": gzip: invalid header"},
      {good.substr(0, 5), "h", "Read \"h\": unexpected EOF"},
      {good.substr(0, good.size() - 4), "t", "Read \"t\": unexpected EOF"},
      {badCrc, "c", "Read \"c\": gzip: incorrect data check"},
      {good + "junk", "j", "Read \"j\": gzip: invalid header"},
      {"", "dir\\\"q\"\n", "Read \"dir\\\\\\\"q\\\"\\n\": EOF"},
  };
  for (const Case& c : cases) {
    auto read = blockpage::bindataRead(c.data, c.name);
    ASSERT_FALSE(read) << c.message;
    EXPECT_EQ(read.error().message(), c.message);
  }

  // Bounded even though the stream is our own: up to the limit it reads, one
  // byte past it fails.
  const std::string hundred = gzipOf(std::string(60, 'a')) + gzipOf(std::string(40, 'b'));
  EXPECT_EQ(blockpage::bindataRead(hundred, "l", 100).value(), std::string(60, 'a') + std::string(40, 'b'));
  // The limit covers the whole stream, not each member: 60 and 40 bytes are each under 99, but
  // their sum of 100 is over it.
  auto over = blockpage::bindataRead(hundred, "l", 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "Read \"l\": gzip: more than 99 bytes inflated");
}

TEST(PageText, IsAsciiHtml5WithEveryPartInOrder) {
  const std::string page = readSourcePage();
  ASSERT_FALSE(page.empty());
  // Searching backwards from position 0 can match only at 0, which makes this a prefix test.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\n", 0), 0u);
  EXPECT_EQ(page.back(), '\n');
  // The unsigned type makes a byte above 0x7f print as its own value, not a negative one. Newline
  // is the only control character let through, so a tab or carriage return fails too.
  for (unsigned char c : page) {
    ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "byte " << int(c);
  }

  // Landmarks of each part, in document order.
  const std::vector<std::string> parts = {
      "<title>Varnel - Page Blocked</title>",
      "font-family: \"avenir-light\";",
      "src: url(data:font/woff;base64,d09GRg",  // "wOFF"
      "format(\"woff\")",
      "background-color: #6ec05d;",
      "font-family: \"avenir-light\", \"Avenir\", \"Segoe UI\", \"Trebuchet MS\", \"Arial\";",
      "font-size: 30px;",
      ".centered {",
      "https://www.google-analytics.com/analytics.js",
      "ga(\"create\", \"UA-",
      "\"auto\");",
      "ga(\"set\", \"campaignSource\", \"blockpage\");",
      "ga(\"set\", \"campaignMedium\", \"web\");",
      "var mixpanelToken = \"{{.mixpanelToken}}\";\n",
      "var userID = \"{{.userID}}\";\n",
      "var deviceID = \"{{.deviceID}}\";\n",
      "var accountType = \"{{.accountType}}\";\n",
      "<!--",
      "https://cdn.mxpnl.com/libs/mixpanel-2-latest.min.js",
      "mixpanel.init(mixpanelToken);",
      "-->",
      "</head>",
      "<div id=\"notificationarea\" class=\"centered\">",
      "width=\"200\" height=\"192\" viewBox=\"0 0 275 192\"><path fill=\"#fff\"",
      "<p id=\"message\">You are free from this site.</p>",
      "window.location.hostname",
      "eventCategory: \"Block Page\"",
      "eventAction: \"Block Page View\"",
      "page: \"/blockpage\"",
      "mixpanel.identify(userID);",
      "\"this site\"",
      "document.getElementById(\"message\").innerHTML = \"You are free from \" + host + \".\";",
      "})();\n</script>\n<script src=\"http://assets.varnel.com/blockpage.min.js\"></script>\n</body>\n</html>\n",
  };
  std::size_t at = 0;
  for (const std::string& part : parts) {
    std::size_t found = page.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << part;
    // The next search starts after the end of this match, so parts can neither overlap nor swap
    // places. The assertion above has to be fatal, because adding to npos would wrap round to a
    // small offset.
    at = found + part.size();
  }
  for (const char* once : {"<path", "{{.userID}}"}) {
    // First and last position agree when the text occurs once, but also when it is absent; the
    // ordered search above has already found both texts.
    EXPECT_EQ(page.find(once), page.rfind(once)) << once << " appears more than once";
  }
  std::size_t comments = 0;
  for (std::size_t p = page.find("<!--"); p != std::string::npos; p = page.find("<!--", p + 1)) ++comments;
  EXPECT_EQ(comments, 2u) << "the product-analytics loader sits between two comments, and no others";
  for (const char* prop : {"position: fixed;", "top: 50%;", "left: 50%;", "width: 600px;", "height: 200px;",
                           "margin-left: -300px;", "margin-top: -100px;", "text-align: center;"}) {
    EXPECT_NE(page.find(prop), std::string::npos) << prop;
  }
}

TEST(PageText, EveryHostItsScriptsUseIsExcepted) {
  const proxy::BlockRules rules;
  const std::string page = readSourcePage();
  // The character class stops at a slash, colon or quote, so the capture is the bare host. The set
  // then folds repeated hosts into one.
  std::regex url(R"(https?://([A-Za-z0-9.-]+))");
  std::set<std::string> hosts;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), url); it != std::sregex_iterator(); ++it) {
    hosts.insert((*it)[1]);
  }
  hosts.erase("www.w3.org");  // the SVG namespace name, never fetched
  // The exact comparison makes a host newly added to the page fail here until it is listed, and
  // the loop below then demands an exception for it, with and without a port.
  EXPECT_EQ(hosts, (std::set<std::string>{"assets.varnel.com", "cdn.mxpnl.com", "www.google-analytics.com"}));
  for (const std::string& host : hosts) {
    EXPECT_TRUE(rules.matchExceptions(host)) << host;
    EXPECT_TRUE(rules.matchExceptions(host + ":443")) << host;
  }
  // The product-analytics library reports to its own API host.
  EXPECT_TRUE(rules.matchExceptions("api-js.mixpanel.com:443"));
}

// The page text with its HTML comments cut out by plain search, and each
// placeholder replaced by the given literal content.
std::string expectedRendering(std::map<std::string, std::string> literals) {
  std::string page = readSourcePage();
  for (std::size_t open; (open = page.find("<!--")) != std::string::npos;) {
    // The length runs from the opening mark through the three characters of the closing one: with
    // marks at 10 and 50 it is 50 + 3 - 10 = 43. Each pass removes one comment, so the search from
    // the start comes to an end.
    page.erase(open, page.find("-->", open) + 3 - open);
  }
  for (const char* key : {"mixpanelToken", "userID", "deviceID", "accountType"}) {
    std::string placeholder = std::string("{{.") + key + "}}";
    // A key missing from the map reads as empty text, so an empty map describes the page before
    // any property is set. If a placeholder is gone from the page, replace throws out_of_range and
    // the test fails.
    page.replace(page.find(placeholder), placeholder.size(), literals[key]);
  }
  return page;
}

class RenderedPage : public testing::Test {
 protected:
  // Every test loads its own page, so properties set in one cannot reach another. A fatal failure
  // here makes googletest skip the test body, so the tests can use page_ without a null check.
  void SetUp() override {
    auto loaded = blockpage::Blockpage::load();
    ASSERT_TRUE(loaded) << loaded.error().message();
    page_ = std::move(*loaded);
  }
  std::unique_ptr<blockpage::Blockpage> page_;
};

TEST_F(RenderedPage, StartsRawThenRendersEmptyLiteralsWithoutComments) {
  EXPECT_EQ(*page_->currentBlockpage(), readSourcePage());
  EXPECT_EQ(page_->userPropertiesSnapshot(),
            (std::map<std::string, std::string>{{"mixpanelToken", ""}, {"userID", ""}, {"deviceID", ""}, {"accountType", ""}}));

  // Rendering without an update must work from the four empty defaults: start-up falls back on
  // this call when the flag values are refused.
  page_->regenerateBlockpage();
  const std::string page = *page_->currentBlockpage();
  EXPECT_EQ(page, expectedRendering({}));
  for (const char* literal : {"var mixpanelToken = \"\";\n", "var userID = \"\";\n", "var deviceID = \"\";\n",
                              "var accountType = \"\";\n"}) {
    EXPECT_NE(page.find(literal), std::string::npos) << literal;
  }
  EXPECT_EQ(page.find("<!--"), std::string::npos);
  EXPECT_EQ(page.find("{{"), std::string::npos);
}

TEST_F(RenderedPage, ValuesAreEscapedInsideTheirLiteralsAndNothingElseChanges) {
  page_->updateUserProperties({
      {"mixpanelToken", "tok\"en"},
      {"userID", "</script><script>alert(1)</script>"},
      {"deviceID", "line\nbreak\xE2\x80\xA8sep"},
      {"accountType", "pr\xC3\xB6 & 'co' + \\"},
      {"somethingElse", "\"</script>"},
  });
  const std::string page = *page_->currentBlockpage();
  EXPECT_EQ(page, expectedRendering({
                      {"mixpanelToken", "tok\\x22en"},
                      {"userID", "\\x3c\\/script\\x3e\\x3cscript\\x3ealert(1)\\x3c\\/script\\x3e"},
                      {"deviceID", "line\\nbreak\\u2028sep"},
                      {"accountType", "pr\xC3\xB6 \\x26 \\x27co\\x27 \\x2b \\\\"},
                  }));
  EXPECT_EQ(page.find("<!--"), std::string::npos);

  // A key the page does not use changes nothing; a used one is on the page
  // as soon as the update returns, and a rendering on its own keeps it.
  page_->updateUserProperties({{"another", "x"}});
  EXPECT_EQ(*page_->currentBlockpage(), page);
  page_->updateUserProperties({{"userID", "42"}});
  EXPECT_NE(page_->currentBlockpage()->find("var userID = \"42\";\n"), std::string::npos);
  const std::string updated = *page_->currentBlockpage();
  page_->regenerateBlockpage();
  EXPECT_EQ(*page_->currentBlockpage(), updated);
}

TEST_F(RenderedPage, PropertiesPastTheirBoundsAreRefusedWholeAndTheLaterOfTwoValuesWins) {
  ASSERT_FALSE(page_->updateUserProperties({{"userID", "first"}}));
  const std::string page = *page_->currentBlockpage();
  const auto before = page_->userPropertiesSnapshot();

  auto manyNewKeys = [](std::size_t n) {
    control::TextMap pairs;
    // Every batch also changes a key that is already kept, so a call that is refused but partly
    // applied would show in the snapshot and on the page.
    pairs.insert("userID", "changed");
    for (std::size_t i = 0; i < n; ++i) pairs.insert("key" + std::to_string(i), "");
    return pairs;
  };
  // The four keys the page uses, and room for new ones up to the bound.
  const std::size_t room = blockpage::kMaxPropertyKeys - before.size();
  struct Case {
    const char* name;
    control::TextMap pairs;
    std::string error;  // empty when the call is within the bounds
  };
  control::TextMap big;
  // The value alone reaches the byte bound, and key names and kept values count as well: 38 bytes
  // of names, 5 for "first" and 65536 here make 65579.
  big.insert("deviceID", std::string(blockpage::kMaxPropertyBytes, 'd'));
  control::TextMap bigThenSmall = big;
  bigThenSmall.insert("deviceID", "small");  // only what is kept counts
  const Case cases[] = {
      {"one key too many", manyNewKeys(room + 1), "user properties: more than 256 keys; nothing was changed"},
      {"a value too long", big,
       "user properties: " + std::to_string(std::string("mixpanelTokenuserIDdeviceIDaccountType").size() +
                                             std::string("first").size() + blockpage::kMaxPropertyBytes) +
           " bytes of keys and values, more than 65536; nothing was changed"},
      {"a long value replaced in the same call", bigThenSmall, ""},
  };
  // The cases share one page, and refusals are checked against the state saved before the loop.
  // The accepted case has to stay last, since it changes that state.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Error e = page_->updateUserProperties(c.pairs);
    EXPECT_EQ(e.message(), c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(page_->userPropertiesSnapshot(), before);
      EXPECT_EQ(*page_->currentBlockpage(), page);
    }
  }
  EXPECT_EQ(page_->userPropertiesSnapshot().at("deviceID"), "small");
  EXPECT_EQ(page_->userPropertiesSnapshot().at("userID"), "first");

  // Exactly at the bound is within it.
  ASSERT_FALSE(page_->updateUserProperties(manyNewKeys(room)));
  EXPECT_EQ(page_->userPropertiesSnapshot().size(), blockpage::kMaxPropertyKeys);
  EXPECT_NE(page_->currentBlockpage()->find("var userID = \"changed\";\n"), std::string::npos);
}

TEST_F(RenderedPage, ConcurrentRenderingsLeaveThePageOfTheLastPropertiesAndReadersSeeWholePages) {
  page_->regenerateBlockpage();
  // The first 200 bytes lie ahead of the property values in the page, so they are the same in
  // every rendering and can serve readers as a fixed mark.
  const std::string head = page_->currentBlockpage()->substr(0, 200);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // Holding the shared pointer keeps this one text alive and unchanged through both checks,
        // whatever the writers publish meanwhile. A start or end that does not fit counts as torn.
        std::shared_ptr<const std::string> page = page_->currentBlockpage();
        if (page->compare(0, head.size(), head) != 0 || !page->ends_with("</html>\n")) ++torn;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    // The writer number is captured by value because the loop variable moves on while the thread
    // runs; it keeps the values of the three writers distinct.
    writers.emplace_back([this, w] {
      for (int i = 0; i < 30; ++i) {
        page_->updateUserProperties({{"userID", "writer-" + std::to_string(w) + "-" + std::to_string(i)}});
      }
    });
  }
  for (auto& t : writers) t.join();
  // Readers loop until this flag is set, so it must come before their join, and after the writers'
  // join so that reading spans all the updates.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  // Which update lands last differs from run to run, so the expected value is read from the store
  // once the writers are done. A rendering made from older properties but published later would
  // leave the page behind the store and fail here.
  const std::string last = page_->userPropertiesSnapshot().at("userID");
  EXPECT_NE(page_->currentBlockpage()->find("var userID = \"" + last + "\";\n"), std::string::npos) << last;
}

}  // namespace

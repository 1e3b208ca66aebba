// Tests of the page template engine: the script-string escaper, the contexts
// the scanner tells apart, comment removal, and the errors of parsing and
// rendering.
#include "proxy/blockpage/html_template.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using blockpage::escapeScriptString;
using blockpage::HtmlTemplate;

TEST(EscapeScriptString, EveryRowOfTheTableAndEverythingElseUnchanged) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {std::string("\0", 1), "\\0"},
      {"\t", "\\t"},
      {"\n", "\\n"},
      {"\v", "\\x0b"},
      {"\f", "\\f"},
      {"\r", "\\r"},
      {"\"", "\\x22"},
      {"&", "\\x26"},
      {"'", "\\x27"},
      {"+", "\\x2b"},
      {"/", "\\/"},
      {"<", "\\x3c"},
      {">", "\\x3e"},
      {"\\", "\\\\"},
      {"\xE2\x80\xA8", "\\u2028"},
      {"\xE2\x80\xA9", "\\u2029"},
      // Everything else goes through as it is: other control characters,
      // printable ASCII, letters outside ASCII, other code points of the
      // same lead byte as U+2028.
      {"\x01\x1f\x7f", "\x01\x1f\x7f"},
      {"abc XYZ 09 !#$%()*,-.:;=?@[]^_`{|}~", "abc XYZ 09 !#$%()*,-.:;=?@[]^_`{|}~"},
      {"Gr\xC3\xBC\xC3\x9F" "e \xD0\x9F\xD1\x80\xD0\xB8 \xE6\x97\xA5 \xF0\x9F\x98\x80",
       "Gr\xC3\xBC\xC3\x9F" "e \xD0\x9F\xD1\x80\xD0\xB8 \xE6\x97\xA5 \xF0\x9F\x98\x80"},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},
      // Bytes that do not begin valid UTF-8 are copied one by one, and the
      // next byte is read afresh: a cut-short U+2028 before a quote, a stray
      // continuation byte, an overlong "/", an encoded surrogate, bytes
      // beyond U+10FFFF.
      {"\xE2\x80\"", "\xE2\x80\\x22"},
      {"\x80<", "\x80\\x3c"},
      {"\xC0\xAF", "\xC0\xAF"},
      {"\xED\xA0\x80", "\xED\xA0\x80"},
      {"\xF4\x90\x80\x80\xFF", "\xF4\x90\x80\x80\xFF"},
      // A NUL before a digit would read back as an octal escape ("\01" is
      // U+0001), so there it takes the form that cannot.
      {std::string("\0" "1\0a", 4), "\\x001\\0a"},
      {"</script>", "\\x3c\\/script\\x3e"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeScriptString(c.in), c.out) << "input: " << testing::PrintToString(c.in);
  }
}

TEST(EscapeHtmlText, EscapesMarkupCharacters) {
  EXPECT_EQ(blockpage::escapeHtmlText(std::string("<a href='x'>\"&\"</a>") + '\0'),
            "&lt;a href=&#39;x&#39;&gt;&#34;&amp;&#34;&lt;/a&gt;\xEF\xBF\xBD");
}

std::string render(std::string_view text, const std::map<std::string, std::string>& data) {
  HtmlTemplate t("test");
  platform::Error err = t.parse(text);
  EXPECT_FALSE(err) << err.message();
  std::string out;
  err = t.execute(out, data);
  EXPECT_FALSE(err) << err.message();
  return out;
}

TEST(HtmlTemplate, EscapesEachValueForTheContextOfItsAction) {
  const std::map<std::string, std::string> data{{"v", "\"a'</script>"}};
  const std::string js = "\\x22a\\x27\\x3c\\/script\\x3e";
  const std::string html = "&#34;a&#39;&lt;/script&gt;";
  struct Case {
    std::string text, out;
  };
  const Case cases[] = {
      {"<p>{{.v}}</p>", "<p>" + html + "</p>"},
      {"<title>{{.v}}</title>", "<title>" + html + "</title>"},
      {"<script>var a = \"{{.v}}\";</script>", "<script>var a = \"" + js + "\";</script>"},
      {"<SCRIPT type=\"text/javascript\">f('{{.v}}')</SCRIPT >", "<SCRIPT type=\"text/javascript\">f('" + js + "')</SCRIPT >"},
      // A quoted attribute value may hold ">" without ending its tag.
      {"<div title=\"a>b\" data-x='c>d' e=f>{{.v}}</div>", "<div title=\"a>b\" data-x='c>d' e=f>" + html + "</div>"},
      // Quotes inside a regular expression, a comment or a division do not
      // open a string; a string's escaped quote does not close it.
      {"<script>var r = /\"[/\"]/g; var s = \"{{.v}}\";</script>", "<script>var r = /\"[/\"]/g; var s = \"" + js + "\";</script>"},
      {"<script>var x = (a) / 2 / b; var s = \"{{.v}}\";</script>", "<script>var x = (a) / 2 / b; var s = \"" + js + "\";</script>"},
      {"<script>x = typeof /'/; y = \"{{.v}}\"</script>", "<script>x = typeof /'/; y = \"" + js + "\"</script>"},
      {"<script>// don't\n/* it's */ s = \"\\\"{{.v}}\"</script>", "<script>// don't\n/* it's */ s = \"\\\"" + js + "\"</script>"},
      {"<script>s = `\"`; t = \"{{.v}}\"</script>", "<script>s = `\"`; t = \"" + js + "\"</script>"},
      // The end tag ends a script wherever it stands, even inside a string.
      {"<script>s = \"</script>{{.v}}", "<script>s = \"</script>" + html},
      {"<script>s=1</script><p>{{.v}}</p>", "<script>s=1</script><p>" + html + "</p>"},
      {"<style>p { color: red; }</style>{{.v}}", "<style>p { color: red; }</style>" + html},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(c.text, data), c.out) << "template: " << c.text;
  }
}

TEST(HtmlTemplate, DropsHtmlCommentsOutsideScriptAndStyleAndCopiesTheRest) {
  struct Case {
    std::string text, out;
  };
  const Case cases[] = {
      {"a<!-- one -->b\n<!-- two\nlines -->\nc", "ab\n\nc"},
      {"x<!---->y<!-->z<!--->w", "xyzw"},
      {"<p title=\"<!-- kept -->\">t</p>", "<p title=\"<!-- kept -->\">t</p>"},
      {"<script>var s = \"<!-- kept -->\";</script>", "<script>var s = \"<!-- kept -->\";</script>"},
      {"<style>/* <!-- kept --> */</style>", "<style>/* <!-- kept --> */</style>"},
      {"<title><!-- kept --></title>", "<title><!-- kept --></title>"},
      {"tail <!-- never closed", "tail "},
      {"<!DOCTYPE html>\r\n{ } }} a < b \xC3\xA9\xFF", "<!DOCTYPE html>\r\n{ } }} a < b \xC3\xA9\xFF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(c.text, {}), c.out) << "template: " << c.text;
  }
}

TEST(HtmlTemplate, FieldActionsTakeTheirKeyAndSpaces) {
  EXPECT_EQ(render("<script>s=\"{{ .a }}{{.b_2}}{{.missing}}\"</script>", {{"a", "1"}, {"b_2", "2"}}),
            "<script>s=\"12\"</script>");
}

TEST(HtmlTemplate, ParseRejectsWhatIsNotAFieldAction) {
  for (std::string text : {"a {{.v", "{{if .v}}x{{end}}", "{{v}}", "{{.}}", "{{.a.b}}", "{{}}", "{{/* c */}}", "{{.v|html}}"}) {
    HtmlTemplate t("page");
    platform::Error err = t.parse(text);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.message().rfind("template: page:1: ", 0), 0u) << err.message();
    std::string out = "before";
    EXPECT_TRUE(t.execute(out, {{"v", "x"}})) << "a template that failed to parse renders nothing";
    EXPECT_EQ(out, "before");
  }
}

TEST(HtmlTemplate, ActionInAContextWithoutAnEscaperFailsToParseAndRendersNothing) {
  for (std::string text : {
           "<script>var a = {{.v}};</script>",
           "<script>// {{.v}}\n</script>",
           "<script>s = `{{.v}}`</script>",
           "<script>r = /{{.v}}/</script>",
           "<a href=\"{{.v}}\">",
           "<a {{.v}}>",
           "<style>{{.v}}</style>",
           "x\n<!-- {{.v}} -->",
       }) {
    HtmlTemplate t("page");
    platform::Error err = t.parse(text);
    ASSERT_TRUE(err) << text;
    EXPECT_NE(err.message().find("{{.v}} appears in"), std::string::npos) << err.message();
    EXPECT_EQ(err.message().rfind("template: page:", 0), 0u) << err.message();
    std::string out;
    EXPECT_TRUE(t.execute(out, {{"v", "x"}})) << text;
    EXPECT_EQ(out, "") << text;
    EXPECT_EQ(t.render({{"v", "x"}}), "") << text;
  }
}

}  // namespace

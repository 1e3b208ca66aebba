// A small HTML template engine with contextual escaping, enough for the block
// page: text is copied byte for byte, "{{.key}}" field actions are filled from
// a text map, and each value is escaped for the place where its action stands
// (HTML text, or a string literal inside a script element). HTML comments
// outside script and style elements are left out of the output.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform {

// Escapes a value for use inside a quoted string literal of a script element.
// Reads the value as UTF-8 one code point at a time and replaces NUL, tab, line
// feed, vertical tab, form feed, carriage return, the double quote, "&", the
// apostrophe, "+", "/", "<", ">", the backslash, U+2028 and U+2029; everything
// else, including bytes that are not valid UTF-8, is copied unchanged. NUL is
// written "\0", except before a decimal digit where that would read as an
// octal escape; there it is written "\x00".
std::string escapeScriptString(std::string_view value);

// Escapes a value for HTML text: "&", "<", ">", the two quotes, and NUL (which
// becomes U+FFFD, as an HTML parser would read it anyway).
std::string escapeHtmlText(std::string_view value);

class HtmlTemplate {
 public:
  explicit HtmlTemplate(std::string name);

  // Parses `text`, replacing whatever was parsed before. The only action is
  // the field action "{{.key}}" (spaces inside the braces allowed); any other
  // action, or an unclosed one, is an error and leaves the template empty.
  Error parse(std::string_view text);

  // Renders the template with `data` and appends the result to `out`. Works
  // out the context of every action first; an action in a context that this
  // engine cannot escape for (a tag, an attribute, a style sheet, script code
  // outside a string literal, a comment) is an error, and then nothing is
  // appended. A key that `data` lacks renders as the empty text.
  Error execute(std::string& out, const std::map<std::string, std::string>& data) const;

  const std::string& name() const noexcept { return name_; }

 private:
  struct Node {
    bool isAction = false;
    std::string text;  // literal text, or the key of an action
    int line = 0;      // line of the action, for error texts
  };

  std::string name_;
  std::vector<Node> nodes_;
  bool parsed_ = false;
};

}  // namespace platform

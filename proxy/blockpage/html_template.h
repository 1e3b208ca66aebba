// A small HTML template engine with contextual escaping, enough for the block
// page: text is copied byte for byte, "{{.key}}" field actions are filled from
// a text map, and each value is escaped for the place where its action stands
// (HTML text, or a string literal inside a script element). HTML comments
// outside script and style elements are left out of the output.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace blockpage {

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

  // Parses `text`, replacing whatever was parsed before, and works out how
  // each action's value must be escaped: that depends only on the literal
  // text around it, so it is settled here once and rendering cannot fail.
  // The only action is the field action "{{.key}}" (spaces inside the braces
  // allowed). Any other action, an unclosed one, or an action in a context
  // that this engine cannot escape for (a tag, an attribute, a style sheet,
  // script code outside a string literal, a comment) is an error and leaves
  // the template empty.
  platform::Error parse(std::string_view text);

  // Whether the last parse succeeded.
  bool parsed() const noexcept { return parsed_; }

  // The template rendered with `data`: literal text as parsed (HTML comments
  // left out), each value escaped for its place. A key that `data` lacks
  // renders as the empty text; a template that is not parsed renders as the
  // empty text.
  std::string render(const std::map<std::string, std::string>& data) const;

  // Appends the rendering to `out`; fails, appending nothing, when the
  // template is not parsed.
  platform::Error execute(std::string& out, const std::map<std::string, std::string>& data) const;

  const std::string& name() const noexcept { return name_; }

 private:
  enum class Escaper { html, scriptString };
  // Literal text to copy, or an action: the key and how its value is escaped.
  struct Piece {
    std::string text;
    bool isAction = false;
    Escaper escaper = Escaper::html;
  };

  std::string name_;
  std::vector<Piece> pieces_;
  std::size_t literalBytes_ = 0;  // to size a rendering's buffer up front
  bool parsed_ = false;
};

}  // namespace blockpage

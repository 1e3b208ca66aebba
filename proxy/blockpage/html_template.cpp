// The page template engine: parsing of field actions, the context scanner that
// follows HTML, script and string-literal states through the literal text, and
// the escapers.
#include "proxy/blockpage/html_template.h"

#include <cstddef>
#include <optional>

#include "platform/text.h"

namespace blockpage {

using platform::Error;
using platform::isDigit;
using platform::isLetter;

namespace {

bool isHtmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool isIdentifier(std::string_view s) {
  if (s.empty() || !(isLetter(s[0]) || s[0] == '_')) return false;
  for (char c : s) {
    if (!(isLetter(c) || isDigit(c) || c == '_')) return false;
  }
  return true;
}

// Whether `text` at `pos` holds "</" + `tag` (any case) followed by a
// character that may end a tag name: the end tag that closes a raw-text
// element, wherever in its content it stands.
bool endTagAt(std::string_view text, std::size_t pos, std::string_view tag) {
  if (pos + 2 + tag.size() > text.size() || text[pos] != '<' || text[pos + 1] != '/') return false;
  for (std::size_t k = 0; k < tag.size(); ++k) {
    if (platform::lower(text[pos + 2 + k]) != tag[k]) return false;
  }
  std::size_t after = pos + 2 + tag.size();
  // An end tag cut by the end of a literal piece still counts; the page never
  // puts an action right behind a tag name.
  return after == text.size() || isHtmlSpace(text[after]) || text[after] == '/' || text[after] == '>';
}

// Words after which a "/" in script code starts a regular expression rather
// than a division.
bool wordAllowsRegexp(std::string_view word) {
  static constexpr std::string_view words[] = {"break", "case",   "continue", "delete", "do",   "else", "finally",
                                                "in",    "instanceof", "new",   "of",     "return", "throw", "try",
                                                "typeof", "void", "yield"};
  for (auto w : words) {
    if (w == word) return true;
  }
  return false;
}

enum class Context { html, scriptString };

// Follows the parser state of the page through its literal text. Each piece
// of literal text is fed through `scan`, which appends what is to be kept
// (everything but HTML comments in HTML text) and leaves the state at the end
// of the piece; `escaperHere` then tells how a value standing there must be
// escaped, if it can be at all.
class ContextScanner {
 public:
  void scan(std::string_view text, std::string& kept) {
    std::size_t i = 0;
    while (i < text.size()) {
      std::size_t start = i;
      i = step(text, i);
      if (state_ != State::comment && !droppedComment_) kept.append(text.substr(start, i - start));
      droppedComment_ = false;
    }
  }

  // The escaper for an action at the current position, or the name of the
  // context when none fits.
  std::optional<Context> escaperHere(const char*& contextName) const {
    switch (state_) {
      case State::text:
      case State::rcdata:
        return Context::html;
      case State::script:
        if (js_ == Js::doubleQuoted || js_ == Js::singleQuoted) return Context::scriptString;
        contextName = js_ == Js::code ? "script code" : "a script comment, template or regular expression";
        return std::nullopt;
      case State::comment:
        contextName = "an HTML comment";
        return std::nullopt;
      case State::rawText:
        contextName = "a style or other raw-text element";
        return std::nullopt;
      default:
        contextName = "a tag or attribute";
        return std::nullopt;
    }
  }

 private:
  enum class State { text, comment, tag, attrName, afterAttrName, beforeValue, valueDq, valueSq, valueUnquoted, rcdata, rawText, script };
  enum class Js { code, doubleQuoted, singleQuoted, templateLiteral, lineComment, blockComment, regexp, regexpClass };

  // Consumes one token of `text` at `i` and returns the position after it.
  std::size_t step(std::string_view text, std::size_t i) {
    char c = text[i];
    switch (state_) {
      case State::text:
        if (c == '<') return openAngle(text, i);
        return i + 1;
      case State::comment: {
        std::size_t end = text.find("-->", i);
        if (end == std::string_view::npos) return text.size();
        state_ = State::text;
        droppedComment_ = true;
        return end + 3;
      }
      case State::tag:
        if (c == '>') return endOfTag(i);
        if (isHtmlSpace(c) || c == '/') return i + 1;
        state_ = State::attrName;
        return i + 1;
      case State::attrName:
        if (isHtmlSpace(c)) { state_ = State::afterAttrName; return i + 1; }
        if (c == '=') { state_ = State::beforeValue; return i + 1; }
        if (c == '>') return endOfTag(i);
        if (c == '/') { state_ = State::tag; return i + 1; }
        return i + 1;
      case State::afterAttrName:
        if (isHtmlSpace(c)) return i + 1;
        if (c == '=') { state_ = State::beforeValue; return i + 1; }
        state_ = State::tag;
        return i;
      case State::beforeValue:
        if (isHtmlSpace(c)) return i + 1;
        if (c == '"') { state_ = State::valueDq; return i + 1; }
        if (c == '\'') { state_ = State::valueSq; return i + 1; }
        if (c == '>') return endOfTag(i);
        state_ = State::valueUnquoted;
        return i + 1;
      case State::valueDq:
        if (c == '"') state_ = State::tag;
        return i + 1;
      case State::valueSq:
        if (c == '\'') state_ = State::tag;
        return i + 1;
      case State::valueUnquoted:
        if (isHtmlSpace(c)) { state_ = State::tag; return i + 1; }
        if (c == '>') return endOfTag(i);
        return i + 1;
      case State::rcdata:
      case State::rawText:
        if (c == '<' && endTagAt(text, i, element_)) return enterEndTag(i, element_);
        return i + 1;
      case State::script:
        if (c == '<' && endTagAt(text, i, "script")) return enterEndTag(i, "script");
        return scriptStep(text, i);
    }
    return i + 1;
  }

  std::size_t openAngle(std::string_view text, std::size_t i) {
    std::string_view rest = text.substr(i);
    if (rest.starts_with("<!--")) {
      // "<!-->" and "<!--->" are complete (empty) comments to a browser.
      if (rest.substr(4).starts_with(">")) { droppedComment_ = true; return i + 5; }
      if (rest.substr(4).starts_with("->")) { droppedComment_ = true; return i + 6; }
      state_ = State::comment;
      return i + 4;
    }
    bool end = rest.size() > 1 && rest[1] == '/';
    std::size_t nameStart = i + (end ? 2 : 1);
    if (nameStart >= text.size() || !isLetter(text[nameStart])) return i + 1;  // a plain "<"
    std::size_t nameEnd = nameStart;
    while (nameEnd < text.size() && !isHtmlSpace(text[nameEnd]) && text[nameEnd] != '/' && text[nameEnd] != '>') ++nameEnd;
    std::string name;
    for (std::size_t k = nameStart; k < nameEnd; ++k) name += platform::lower(text[k]);
    element_ = end ? "" : name;
    state_ = State::tag;
    return nameEnd;
  }

  std::size_t enterEndTag(std::size_t i, std::string_view tag) {
    element_.clear();
    state_ = State::tag;
    return i + 2 + tag.size();
  }

  // The ">" that ends a tag: a start tag of a raw-text element switches to
  // that element's content.
  std::size_t endOfTag(std::size_t i) {
    if (element_ == "script") {
      state_ = State::script;
      js_ = Js::code;
      slashStartsRegexp_ = true;
      word_.clear();
    } else if (element_ == "style" || element_ == "xmp" || element_ == "iframe" || element_ == "noembed" ||
               element_ == "noframes") {
      state_ = State::rawText;
    } else if (element_ == "title" || element_ == "textarea") {
      state_ = State::rcdata;
    } else {
      state_ = State::text;
      element_.clear();
    }
    return i + 1;
  }

  std::size_t scriptStep(std::string_view text, std::size_t i) {
    char c = text[i];
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    switch (js_) {
      case Js::code: {
        bool wordChar = isLetter(c) || isDigit(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
        if (wordChar) {
          word_ += c;
          slashStartsRegexp_ = false;
          return i + 1;
        }
        if (!word_.empty()) {
          slashStartsRegexp_ = wordAllowsRegexp(word_);
          word_.clear();
        }
        if (isHtmlSpace(c)) return i + 1;
        switch (c) {
          case '"': js_ = Js::doubleQuoted; break;
          case '\'': js_ = Js::singleQuoted; break;
          case '`': js_ = Js::templateLiteral; break;
          case '/':
            if (next == '/') { js_ = Js::lineComment; return i + 2; }
            if (next == '*') { js_ = Js::blockComment; return i + 2; }
            if (slashStartsRegexp_) {
              js_ = Js::regexp;
            } else {
              slashStartsRegexp_ = true;  // a division
            }
            break;
          case ')':
          case ']':
            slashStartsRegexp_ = false;
            break;
          default:
            slashStartsRegexp_ = true;
        }
        return i + 1;
      }
      case Js::doubleQuoted:
      case Js::singleQuoted:
      case Js::templateLiteral: {
        char quote = js_ == Js::doubleQuoted ? '"' : js_ == Js::singleQuoted ? '\'' : '`';
        if (c == '\\') return i + 2 <= text.size() ? i + 2 : text.size();
        if (c == quote) {
          js_ = Js::code;
          slashStartsRegexp_ = false;
        }
        return i + 1;
      }
      case Js::lineComment:
        if (c == '\n' || c == '\r') js_ = Js::code;
        return i + 1;
      case Js::blockComment:
        if (c == '*' && next == '/') { js_ = Js::code; return i + 2; }
        return i + 1;
      case Js::regexp:
        if (c == '\\') return i + 2 <= text.size() ? i + 2 : text.size();
        if (c == '[') js_ = Js::regexpClass;
        if (c == '/' || c == '\n') {
          js_ = Js::code;
          slashStartsRegexp_ = false;
        }
        return i + 1;
      case Js::regexpClass:
        if (c == '\\') return i + 2 <= text.size() ? i + 2 : text.size();
        if (c == ']') js_ = Js::regexp;
        return i + 1;
    }
    return i + 1;
  }

  State state_ = State::text;
  Js js_ = Js::code;
  std::string element_;  // the element whose tag or content is being read
  std::string word_;     // the identifier being read in script code
  bool slashStartsRegexp_ = true;
  bool droppedComment_ = false;  // the last step consumed a whole comment
};

}  // namespace

std::string escapeScriptString(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    char c = value[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      switch (c) {
        case '\0':
          out += (i + 1 < value.size() && isDigit(value[i + 1])) ? "\\x00" : "\\0";
          break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\v': out += "\\x0b"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\x22"; break;
        case '&': out += "\\x26"; break;
        case '\'': out += "\\x27"; break;
        case '+': out += "\\x2b"; break;
        case '/': out += "\\/"; break;
        case '<': out += "\\x3c"; break;
        case '>': out += "\\x3e"; break;
        case '\\': out += "\\\\"; break;
        default: out += c;
      }
      ++i;
      continue;
    }
    std::size_t length = platform::decodeUtf8(value, i).length;
    if (length == 0) {  // not UTF-8: the byte goes through as it is
      out += c;
      ++i;
      continue;
    }
    std::string_view sequence = value.substr(i, length);
    if (sequence == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (sequence == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += sequence;
    }
    i += length;
  }
  return out;
}

std::string escapeHtmlText(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

HtmlTemplate::HtmlTemplate(std::string name) : name_(std::move(name)) {}

platform::Error HtmlTemplate::parse(std::string_view text) {
  pieces_.clear();
  literalBytes_ = 0;
  parsed_ = false;
  auto fail = [this](std::string message) {
    pieces_.clear();
    literalBytes_ = 0;
    return Error(std::move(message));
  };

  ContextScanner scanner;
  int line = 1;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t open = text.find("{{", pos);
    std::string_view literal = text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    for (char c : literal) line += c == '\n';
    if (!literal.empty()) {
      Piece piece;
      piece.text.reserve(literal.size());
      scanner.scan(literal, piece.text);
      literalBytes_ += piece.text.size();
      pieces_.push_back(std::move(piece));
    }
    if (open == std::string_view::npos) break;

    std::string where = "template: " + name_ + ":" + std::to_string(line) + ": ";
    std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return fail(where + "unclosed action");
    std::string_view inner = text.substr(open + 2, close - open - 2);
    std::size_t first = inner.find_first_not_of(" \t\r\n");
    std::size_t last = inner.find_last_not_of(" \t\r\n");
    std::string_view field = first == std::string_view::npos ? std::string_view() : inner.substr(first, last - first + 1);
    if (field.size() < 2 || field[0] != '.' || !isIdentifier(field.substr(1))) {
      return fail(where + "unsupported action {{" + std::string(inner) + "}}: only field actions such as {{.key}} are understood");
    }
    std::string key(field.substr(1));
    const char* context = "";
    std::optional<Context> escaper = scanner.escaperHere(context);
    if (!escaper) {
      return fail(where + "{{." + key + "}} appears in " + context + ", where no value can be escaped");
    }
    pieces_.push_back({std::move(key), true, *escaper == Context::scriptString ? Escaper::scriptString : Escaper::html});
    for (char c : inner) line += c == '\n';
    pos = close + 2;
  }
  parsed_ = true;
  return {};
}

std::string HtmlTemplate::render(const std::map<std::string, std::string>& data) const {
  std::string out;
  out.reserve(literalBytes_);
  for (const Piece& piece : pieces_) {
    if (!piece.isAction) {
      out += piece.text;
      continue;
    }
    auto found = data.find(piece.text);
    if (found == data.end()) continue;
    out += piece.escaper == Escaper::scriptString ? escapeScriptString(found->second) : escapeHtmlText(found->second);
  }
  return out;
}

platform::Error HtmlTemplate::execute(std::string& out, const std::map<std::string, std::string>& data) const {
  if (!parsed_) return Error("template: " + name_ + ": incomplete or empty template");
  out += render(data);
  return {};
}

}  // namespace blockpage

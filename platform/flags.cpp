// Command-line flag parsing and the usage listing.
#include "platform/flags.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string_view>

#include "platform/console.h"

namespace platform {
namespace {

// The boolean words a boolean flag accepts after "=": their value, or
// nothing for any other text.
std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view word : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == word) return true;
  }
  for (std::string_view word : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == word) return false;
  }
  return std::nullopt;
}

}  // namespace

FlagSet::FlagSet(std::string programName) : programName_(std::move(programName)) {}

void FlagSet::define(std::string name, Flag flag) {
  if (!flags_.emplace(std::move(name), std::move(flag)).second) {
    std::fputs("flag redefined\n", stderr);
    std::abort();
  }
}

void FlagSet::stringVar(std::string* target, std::string name, std::string defaultValue, std::string usage) {
  *target = defaultValue;
  Flag flag;
  flag.usage = std::move(usage);
  flag.defaultText = std::move(defaultValue);
  flag.text = target;
  define(std::move(name), std::move(flag));
}

void FlagSet::boolVar(bool* target, std::string name, bool defaultValue, std::string usage) {
  *target = defaultValue;
  Flag flag;
  flag.usage = std::move(usage);
  flag.defaultText = defaultValue ? "true" : "false";
  flag.boolean = target;
  define(std::move(name), std::move(flag));
}

ParseResult FlagSet::parse(const std::vector<std::string>& args, std::ostream& err) {
  auto reject = [&](std::string message) {
    err << message << '\n';
    printUsage(err);
    return ParseResult{ParseResult::Status::rejected, std::move(message)};
  };

  std::size_t i = 0;
  args_.clear();
  while (i < args.size()) {
    const std::string& arg = args[i];
    // "-" alone and anything without a leading dash end the flags and stay
    // in args().
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // a lone "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return reject("bad flag syntax: " + arg);
    ++i;

    std::string_view value;
    bool hasValue = false;
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    auto it = flags_.find(std::string(name));
    if (it == flags_.end()) {
      if (name == "h" || name == "help") {
        printUsage(err);
        return ParseResult{ParseResult::Status::help, {}};
      }
      return reject("flag provided but not defined: -" + std::string(name));
    }
    Flag& flag = it->second;

    if (flag.boolean != nullptr) {
      std::optional<bool> b = hasValue ? parseBool(value) : std::optional<bool>(true);
      if (!b) return reject("invalid boolean value " + quote(value) + " for -" + std::string(name) + ": parse error");
      *flag.boolean = *b;
      continue;
    }
    // A text flag takes the next argument whatever it looks like, so that
    // "-blacklist --" sets the value "--".
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return reject("flag needs an argument: -" + std::string(name));
    *flag.text = std::string(value);
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return ParseResult{};
}

void FlagSet::parseOrExit(int argc, char** argv) {
  std::vector<std::string> args;
  for (int k = 1; k < argc; ++k) args.emplace_back(argv[k]);
  ParseResult result = parse(args, std::cerr);
  if (!result.ok()) {
    std::cerr.flush();
    std::exit(2);
  }
}

void FlagSet::printUsage(std::ostream& out) const {
  std::string text = "Usage of " + programName_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    text += "  -" + name;
    if (flag.text != nullptr) text += " string";
    text += "\n    \t";
    for (char c : flag.usage) {
      text += c;
      if (c == '\n') text += "    \t";  // keep continuation lines indented
    }
    // Only defaults that differ from the kind's zero value are shown.
    if (flag.text != nullptr && !flag.defaultText.empty()) {
      text += " (default " + quote(flag.defaultText) + ")";
    } else if (flag.boolean != nullptr && flag.defaultText == "true") {
      text += " (default true)";
    }
    text += '\n';
  }
  out << text;
}

}  // namespace platform

// Command-line flags: text and boolean flags with defaults and usage texts,
// one or two leading dashes, values after "=" or as the next argument, and the
// usage listing that both programs print on a rejected command line.
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace platform {

struct ParseResult {
  enum class Status { ok, help, rejected };
  Status status = Status::ok;
  // The rejection message ("flag provided but not defined: -x" and the like);
  // empty for ok and help.
  std::string message;

  bool ok() const noexcept { return status == Status::ok; }
};

class FlagSet {
 public:
  explicit FlagSet(std::string programName);

  // Define a flag and set *target to its default. A name defined twice is a
  // bug and aborts.
  void stringVar(std::string* target, std::string name, std::string defaultValue, std::string usage);
  void boolVar(bool* target, std::string name, bool defaultValue, std::string usage);

  // Parses `args` (without the program name). On a rejection writes the
  // message and the usage listing to `err`; on -h/-help the listing alone.
  // Never exits.
  ParseResult parse(const std::vector<std::string>& args, std::ostream& err);

  // parse() over argv[1..] with standard error; exits with status 2 on a
  // rejection or a usage request.
  void parseOrExit(int argc, char** argv);

  // The arguments left after the flags: from the first non-flag argument on,
  // or everything after a lone "--".
  const std::vector<std::string>& args() const noexcept { return args_; }

  void printUsage(std::ostream& out) const;

 private:
  struct Flag {
    std::string usage;
    std::string defaultText;  // as shown in the listing
    std::string* text = nullptr;
    bool* boolean = nullptr;
  };

  void define(std::string name, Flag flag);

  std::string programName_;
  std::map<std::string, Flag> flags_;  // sorted by name, as the listing wants
  std::vector<std::string> args_;
};

}  // namespace platform

// Runs a program under test as a child process: arguments, extra environment,
// captured standard output and error, exit status, time-out. Linux only, like
// the end-to-end suites that use it.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace testsupport {

class Process {
 public:
  // Starts `path` with `args` (not including argv[0]); `env` entries are added
  // to (or replace those of) the current environment; an entry whose value is
  // std::nullopt is removed from it.
  Process(std::string path, std::vector<std::string> args,
          std::map<std::string, std::optional<std::string>> env = {});
  ~Process();  // kills the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits for the exit; returns the exit status, or -signal when killed by a
  // signal, or std::nullopt on time-out (the child keeps running).
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void kill(int signal = 9);
  bool running();
  pid_t pid() const { return pid_; }

  // Output captured so far.
  std::string out();
  std::string err();
  // Waits until the captured stream contains `needle`; false on time-out.
  bool waitForOut(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool waitForErr(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  bool waitFor(const std::string& which, const std::string& needle, std::chrono::milliseconds timeout);
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mutex_;
  std::string out_, err_;
  std::thread outReader_, errReader_;
};

// Runs to completion and returns {status, stdout, stderr}.
struct RunResult {
  int status = -1;
  std::string out, err;
};
RunResult run(std::string path, std::vector<std::string> args,
              std::map<std::string, std::optional<std::string>> env = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace testsupport

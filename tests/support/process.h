// Runs a program under test as a child process: arguments, extra environment,
// captured standard output and error, exit status, time-out. One interface,
// with an implementation per OS (os_posix.cpp, os_windows.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
  // signal (POSIX), or std::nullopt on time-out (the child keeps running).
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Ends the child: with `signal` on POSIX; on Windows, which has no
  // signals, it is terminated with exit status 1.
  void kill(int signal = 9);
  bool running();
  std::int64_t pid() const;

  // Output captured so far.
  std::string out();
  std::string err();
  // Waits until the captured stream contains `needle`; false on time-out.
  bool waitForOut(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool waitForErr(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The OS's handle on the child and its two output pipes (os_*.cpp).
  struct Child;
  struct ChildDeleter {
    void operator()(Child* child) const;
  };

 private:
  bool waitFor(const std::string& which, const std::string& needle, std::chrono::milliseconds timeout);
  void joinReaders();
  std::unique_ptr<Child, ChildDeleter> child_;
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

// The program that an end-to-end test runs: the one the environment variable
// `variable` names (a launcher, such as one that starts the Windows build
// through Wine), else `built`, this build's own.
std::string programUnderTest(const char* variable, const char* built);

// Whether the programs under test are Windows programs run through Wine
// (VP_E2E_WINE=1): what only Linux has (descriptor limits, /proc of the
// program) cannot be checked then.
bool programsUnderWine();

}  // namespace testsupport

// The end-to-end suites name the programs under test with these.
#ifdef VP_PROXY_PATH
#define VP_PROXY_BIN (::testsupport::programUnderTest("VP_PROXY_EXE", VP_PROXY_PATH))
#endif
#ifdef VP_BLOCKCTL_PATH
#define VP_BLOCKCTL_BIN (::testsupport::programUnderTest("VP_BLOCKCTL_EXE", VP_BLOCKCTL_PATH))
#endif

// Skips the rest of a test whose point cannot hold against Windows programs
// under Wine, saying why.
#define VP_SKIP_UNDER_WINE(reason)                                                 \
  do {                                                                             \
    if (::testsupport::programsUnderWine()) GTEST_SKIP() << "under Wine: " << (reason); \
  } while (0)

// Child-process runner for the tests: the part that is the same on every OS.
#include "tests/support/process.h"

#include <cstdlib>
#include <string_view>

#include "tests/support/process_os.h"

namespace testsupport {

Process::Process(std::string path, std::vector<std::string> args,
                 std::map<std::string, std::optional<std::string>> env)
    : child_(childos::start(path, args, env)) {
  // Each stream has its own thread, so a child that fills one pipe is not stuck while the other is
  // being read. They start in the body, when mutex_ and both strings exist.
  outReader_ = std::thread([this] { childos::readAll(*child_, 1, mutex_, out_); });
  errReader_ = std::thread([this] { childos::readAll(*child_, 2, mutex_, err_); });
}

Process::~Process() {
  // The readers use this object's members and a joinable thread may not be destroyed, so the child
  // is ended first, which lets its pipes close, and then both are joined.
  if (!status_) {
    kill();
    wait(std::chrono::seconds(10));
  }
  joinReaders();
}

void Process::joinReaders() {
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto status = childos::exited(*child_)) {
      status_ = status;
      // The child is gone; its pipes close once every inheritor has exited.
      joinReaders();
      return status_;
    }
    // Checked after the status, so a timeout of zero still polls once; running() relies on that.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Process::kill(int signal) {
  // A reaped pid may already belong to another process, so nothing is sent once status_ is set.
  if (!status_) childos::kill(*child_, signal);
}

bool Process::running() {
  if (status_) return false;
  // This may itself collect the exit status and join the readers.
  return !wait(std::chrono::milliseconds(0)).has_value();
}

std::int64_t Process::pid() const { return childos::id(*child_); }

std::string Process::out() {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string Process::err() {
  std::lock_guard lock(mutex_);
  return err_;
}

bool Process::waitFor(const std::string& which, const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      const std::string& s = which == "out" ? out_ : err_;
      // Searches all the text so far, so a needle split across two reads is still found.
      if (s.find(needle) != std::string::npos) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Process::waitForOut(const std::string& needle, std::chrono::milliseconds timeout) {
  return waitFor("out", needle, timeout);
}

bool Process::waitForErr(const std::string& needle, std::chrono::milliseconds timeout) {
  return waitFor("err", needle, timeout);
}

RunResult run(std::string path, std::vector<std::string> args,
              std::map<std::string, std::optional<std::string>> env, std::chrono::milliseconds timeout) {
  Process p(std::move(path), std::move(args), std::move(env));
  RunResult r;
  auto st = p.wait(timeout);
  // On time-out the child is killed and reaped, so on POSIX the status becomes -9; -1 remains only
  // if the second wait also runs out.
  if (!st) {
    p.kill();
    st = p.wait();
  }
  r.status = st.value_or(-1);
  r.out = p.out();
  r.err = p.err();
  return r;
}

std::string programUnderTest(const char* variable, const char* built) {
  const char* named = std::getenv(variable);
  // A variable set to an empty string counts as unset.
  return named != nullptr && *named != '\0' ? std::string(named) : std::string(built);
}

bool programsUnderWine() {
  const char* flag = std::getenv("VP_E2E_WINE");
  return flag != nullptr && std::string_view(flag) == "1";
}

}  // namespace testsupport

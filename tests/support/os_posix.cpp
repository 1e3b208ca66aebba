// POSIX side of the test helpers: child processes (posix_spawn, pipes,
// signals), environment changes and the thread and descriptor counts.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/environment.h"
#include "tests/support/process_os.h"
#include "tests/support/threads.h"

// Starts a child with posix_spawn, its output and error each on a pipe, and returns a record of
// its pid and the two read ends. On that record, readAll drains one pipe to end of file and closes
// it, while exited polls for the status and reaps the process. The other functions change this
// process's environment and count threads and descriptors through /proc.
extern char** environ;

namespace testsupport {

struct Process::Child {
  pid_t pid = -1;
  int out = -1;  // read ends of the output and error pipes
  int err = -1;
};

// Frees the record only: the pipe ends are closed by readAll and the process is reaped by exited.
void Process::ChildDeleter::operator()(Child* child) const { delete child; }

namespace childos {

Process::Child* start(const std::string& path, const std::vector<std::string>& args,
                      const std::map<std::string, std::optional<std::string>>& env) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // A value adds or replaces a variable, nullopt drops an inherited one; the rest of this
  // process's environment passes through.
  for (auto& [k, v] : env) {
    if (v) merged[k] = *v;
    else merged.erase(k);
  }
  std::vector<std::string> envStrings;
  for (auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
  // Pointers are taken only once envStrings is complete, because a growing vector moves its
  // strings and would leave earlier pointers dangling.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings;
  argStrings.push_back(path);
  for (auto& a : args) argStrings.push_back(a);
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // Close-on-exec keeps these ends out of other children, where a stray write end would delay end
  // of file in readAll. The dup2 copies on 1 and 2 don't carry the flag, so they survive the exec.
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // posix_spawn returns its error number, so the message uses rc and not errno.
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    throw std::runtime_error("posix_spawn " + path + ": " + std::strerror(rc));
  }
  return new Process::Child{pid, outPipe[0], errPipe[0]};
}

void readAll(Process::Child& child, int stream, std::mutex& mutex, std::string& sink) {
  int& fd = stream == 1 ? child.out : child.err;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Locked only for the append, so a read that blocks never keeps others from the sink.
    std::lock_guard lock(mutex);
    sink.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  fd = -1;
}

// The call that finds the child ended also reaps it, so its result must be kept: later calls
// return nullopt. Exit code 3 gives 3, death by signal 9 gives -9.
std::optional<int> exited(Process::Child& child) {
  int st = 0;
  if (::waitpid(child.pid, &st, WNOHANG) != child.pid) return std::nullopt;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
}

void kill(Process::Child& child, int signal) { ::kill(child.pid, signal); }

std::int64_t id(const Process::Child& child) { return child.pid; }

}  // namespace childos

void setEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void unsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

int threadsOfProcess(std::int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // For "Threads:\t4" the text after the eight characters is "\t4"; stoi skips the tab and gives
    // 4.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

int threadsOfThisProcess() { return threadsOfProcess(::getpid()); }

int openDescriptorsOfProcess(std::int64_t pid) {
  int n = 0;
  std::error_code ec;
  // Counting this process itself includes the descriptor that the iterator holds open on the
  // directory.
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return -1;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return -1;
    ++n;
  }
  return n;
}

}  // namespace testsupport

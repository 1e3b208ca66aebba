// Windows side of the test helpers: child processes (CreateProcessW with the
// standard handles on pipes), environment changes and the thread and handle
// counts.
#include <cstdlib>
#include <stdexcept>

#include <windows.h>

#include <tlhelp32.h>

#include "tests/support/environment.h"
#include "tests/support/process_os.h"
#include "tests/support/threads.h"

namespace testsupport {

// Starts a child with CreateProcessW, its output and error each on a pipe, and returns a record of
// the process handle, its id and the two read ends. Arguments are quoted into one command line and
// the environment is merged into one block before the handles are made under a process-wide lock.
// On the record, readAll drains one pipe and closes it, exited polls the process handle, and the
// deleter closes whatever handles remain. The other functions change this process's environment
// and count threads and handles.
struct Process::Child {
  HANDLE process = nullptr;
  DWORD id = 0;
  HANDLE out = nullptr;  // read ends of the output and error pipes
  HANDLE err = nullptr;
};

// readAll nulls a pipe handle once it has closed it, so nothing is closed twice here. Closing the
// process handle does not end the process.
void Process::ChildDeleter::operator()(Child* child) const {
  if (child->process != nullptr) ::CloseHandle(child->process);
  if (child->out != nullptr) ::CloseHandle(child->out);
  if (child->err != nullptr) ::CloseHandle(child->err);
  delete child;
}

namespace {

std::wstring wide(const std::string& text) {
  // MultiByteToWideChar fails on a length of 0, so empty text is answered first.
  if (text.empty()) return {};
  // The first call only measures. As the length is passed explicitly, the size counts no
  // terminating null, and the string gets exactly the converted characters.
  int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// One argument as the C runtime and CommandLineToArgvW read it back:
// quoted when it holds blanks or quotes (or is empty), with backslashes
// doubled where they come before a quote.
std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      // Doubled backslashes stand for themselves and the extra one escapes the quote: a"b becomes
      // "a\"b", and one backslash before the quote becomes three.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(*it);
  }
  out.push_back(L'"');
  return out;
}

// Environment names compare without regard to case, as Windows does.
struct NoCase {
  bool operator()(const std::wstring& a, const std::wstring& b) const { return ::_wcsicmp(a.c_str(), b.c_str()) < 0; }
};

std::wstring environmentBlock(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::wstring, std::wstring, NoCase> merged;
  if (wchar_t* strings = ::GetEnvironmentStringsW()) {
    // The block is a run of null-terminated strings that ends with an empty one; the + 1 steps
    // over each terminator.
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      std::wstring kv(entry);
      // Entries such as "=C:=C:\dir" start with their "=".
      auto eq = kv.find(L'=', 1);
      // For "=C:=C:\dir" the search from index 1 finds the second "=", giving the name "=C:" and
      // the value "C:\dir".
      if (eq != std::wstring::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    ::FreeEnvironmentStringsW(strings);
  }
  for (const auto& [name, value] : changes) {
    // With NoCase a change to "PATH" replaces the value of an inherited "Path", which keeps its
    // spelling, so the block never holds both.
    if (value) merged[wide(name)] = wide(*value);
    else merged.erase(wide(name));
  }
  std::wstring block;
  for (const auto& [name, value] : merged) {
    block += name + L"=" + value;
    block.push_back(L'\0');
  }
  // An extra null after the last entry's own marks the end of the block.
  block.push_back(L'\0');
  return block;
}

std::string lastError(const std::string& what) {
  return what + " failed with error " + std::to_string(::GetLastError());
}

// Inheritable handles exist only while one child is being made, so that no
// other child started at the same time inherits them (which would keep its
// pipes open past this child's exit).
std::mutex& creationMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

namespace childos {

Process::Child* start(const std::string& path, const std::vector<std::string>& args,
                      const std::map<std::string, std::optional<std::string>>& env) {
  std::wstring commandLine = quoted(wide(path));
  for (const auto& arg : args) commandLine += L" " + quoted(wide(arg));
  std::wstring block = environmentBlock(env);

  // Held until the function returns, by which time the inheritable write ends and the NUL handle
  // are closed again.
  std::lock_guard lock(creationMutex());
  // TRUE makes both ends of each pipe inheritable. The read ends then lose the flag, as the child
  // needs only the write ends.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
  if (!::CreatePipe(&outRead, &outWrite, &inherit, 0)) throw std::runtime_error(lastError("CreatePipe"));
  if (!::CreatePipe(&errRead, &errWrite, &inherit, 0)) {
    ::CloseHandle(outRead);
    ::CloseHandle(outWrite);
    throw std::runtime_error(lastError("CreatePipe"));
  }
  ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                             nullptr);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul;
  startup.hStdOutput = outWrite;
  startup.hStdError = errWrite;
  PROCESS_INFORMATION info{};
  // With no application name, the program is taken from the start of the command line, hence the
  // quoted path there. The buffer must be writable because CreateProcessW may modify it. Handle
  // inheritance has to be TRUE for the child to get its standard handles.
  BOOL made = ::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE,
                               CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(), nullptr, &startup, &info);
  // The error text is built before the handles are closed, since later calls may overwrite the
  // last error. The write ends are closed on success too, or readAll would never see the pipe end.
  std::string failure = made ? std::string() : lastError("CreateProcessW " + path);
  ::CloseHandle(outWrite);
  ::CloseHandle(errWrite);
  if (nul != INVALID_HANDLE_VALUE) ::CloseHandle(nul);
  if (!made) {
    ::CloseHandle(outRead);
    ::CloseHandle(errRead);
    throw std::runtime_error(failure);
  }
  ::CloseHandle(info.hThread);
  return new Process::Child{info.hProcess, info.dwProcessId, outRead, errRead};
}

void readAll(Process::Child& child, int stream, std::mutex& mutex, std::string& sink) {
  HANDLE& pipe = stream == 1 ? child.out : child.err;
  char buf[4096];
  DWORD n = 0;
  // ReadFile fails once the pipe is empty and its last write handle is closed, which is the normal
  // way out of this loop.
  while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
    std::lock_guard lock(mutex);
    sink.append(buf, n);
  }
  ::CloseHandle(pipe);
  pipe = nullptr;
}

std::optional<int> exited(Process::Child& child) {
  // A zero time-out only polls. Waiting on the handle, and not on the exit code, tells a running
  // process from one that exited with 259 (STILL_ACTIVE).
  if (::WaitForSingleObject(child.process, 0) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  ::GetExitCodeProcess(child.process, &code);
  // Codes above the int range turn negative: 0xC0000005 comes back as -1073741819.
  return static_cast<int>(code);
}

// The signal number is ignored: the child is ended without a chance to clean up, and exited then
// reports 1.
void kill(Process::Child& child, int) { ::TerminateProcess(child.process, 1); }

std::int64_t id(const Process::Child& child) { return child.id; }

}  // namespace childos

// Both the C runtime's copy (getenv) and the process's own block
// (GetEnvironmentVariable, which OpenSSL reads) change.
void setEnv(const std::string& name, const std::string& value) {
  ::_putenv_s(name.c_str(), value.c_str());
  ::SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
}

// The null value removes the variable from the process's block, where an empty string would leave
// it set but empty.
void unsetEnv(const std::string& name) {
  ::_putenv_s(name.c_str(), "");
  ::SetEnvironmentVariableW(wide(name).c_str(), nullptr);
}

int threadsOfProcess(std::int64_t pid) {
  // A thread snapshot covers the whole system whatever process id is passed, so the loop filters
  // by owner. A pid that no process has therefore gives 0, and -1 means that the snapshot failed.
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  int count = 0;
  THREADENTRY32 entry{};
  // Thread32First fails unless dwSize is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == static_cast<DWORD>(pid)) ++count;
  }
  ::CloseHandle(snapshot);
  return count;
}

int threadsOfThisProcess() { return threadsOfProcess(::GetCurrentProcessId()); }

int openDescriptorsOfProcess(std::int64_t pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return -1;
  DWORD count = 0;
  // Counts handles of every kind, such as events and threads, not only files and sockets.
  BOOL ok = ::GetProcessHandleCount(process, &count);
  ::CloseHandle(process);
  return ok ? static_cast<int>(count) : -1;
}

}  // namespace testsupport

// Captured console lines for tests.
#include "tests/support/engine_log.h"

#include <algorithm>
#include <sstream>

#include "platform/log.h"

namespace testsupport {

CapturedLines::CapturedLines(Sink sink) : sink_(sink) {
  // stream_ is already built here, since members are initialised before the constructor's body
  // runs.
  if (sink_ == Sink::Log) platform::setLogStream(&stream_);
  else platform::setPrintStream(&stream_);
}

CapturedLines::~CapturedLines() {
  // Runs before stream_ and buf_ are destroyed, so the sink does not keep a pointer to a dead
  // stream.
  if (sink_ == Sink::Log) platform::setLogStream(nullptr);
  else platform::setPrintStream(nullptr);
}

std::streamsize CapturedLines::Buf::xsputn(const char* s, std::streamsize n) {
  owner_.append(s, static_cast<std::size_t>(n));
  return n;
}

// The buffer sets up no put area, so single characters arrive here one by one and nothing waits
// for a flush.
CapturedLines::Buf::int_type CapturedLines::Buf::overflow(int_type c) {
  if (c != traits_type::eof()) {
    char ch = traits_type::to_char_type(c);
    owner_.append(&ch, 1);
  }
  return traits_type::not_eof(c);
}

void CapturedLines::append(const char* s, std::size_t n) {
  {
    std::lock_guard lock(mutex_);
    text_.append(s, n);
  }
  // Notified after the lock is released, so a woken waiter does not run straight into a held
  // mutex.
  changed_.notify_all();
}

std::string CapturedLines::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

std::vector<std::string> CapturedLines::lines() const {
  const std::size_t prefix = sink_ == Sink::Log ? platform::logPrefix().size() : 0;
  std::vector<std::string> lines;
  std::istringstream in(text());
  // A line shorter than the prefix becomes empty; without the min(), substr() would throw.
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(std::min(prefix, line.size())));
  return lines;
}

std::size_t CapturedLines::countIn(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // Matches do not overlap: "aa" is counted twice in "aaaa".
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

std::size_t CapturedLines::count(const std::string& needle) const {
  std::lock_guard lock(mutex_);
  return countIn(text_, needle);
}

bool CapturedLines::waitFor(const std::string& needle, std::chrono::milliseconds timeout, std::size_t times) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before the first wait, so text captured earlier counts too.
  return changed_.wait_for(lock, timeout, [&] { return countIn(text_, needle) >= times; });
}

}  // namespace testsupport

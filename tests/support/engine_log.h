// Captures the logger's or the printer's lines in a test, safely while other
// threads write them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace testsupport {

class CapturedLines {
 public:
  enum class Sink { Log, Print };
  explicit CapturedLines(Sink sink);  // redirects the sink here
  ~CapturedLines();                   // restores the default sink
  CapturedLines(const CapturedLines&) = delete;
  CapturedLines& operator=(const CapturedLines&) = delete;

  std::string text() const;
  // The lines so far, without the logger's time prefix on logged ones.
  std::vector<std::string> lines() const;
  // Waits until the text holds `needle` at least `times` times.
  bool waitFor(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10),
               std::size_t times = 1) const;
  std::size_t count(const std::string& needle) const;

 private:
  class Buf : public std::streambuf {
   public:
    explicit Buf(CapturedLines& owner) : owner_(owner) {}

   protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int_type overflow(int_type c) override;

   private:
    CapturedLines& owner_;
  };
  void append(const char* s, std::size_t n);
  static std::size_t countIn(const std::string& text, const std::string& needle);

  Sink sink_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string text_;
  Buf buf_{*this};
  std::ostream stream_{&buf_};
};

}  // namespace testsupport

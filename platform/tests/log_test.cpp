// Tests of the logger and printed lines: the local-time prefix, the sinks,
// and whole lines when many threads write at once.
#include "platform/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <sstream>
#include <thread>

namespace {

// Restores the default sinks after each test.
class Log : public ::testing::Test {
 protected:
  // The sinks are global, while the streams a test sets are locals of its body. Without this reset
  // the next line written would go through a dangling pointer.
  void TearDown() override {
    platform::setLogStream(nullptr);
    platform::setPrintStream(nullptr);
  }
};

// Keep kThreads at ten or fewer: the pattern in WholeLinesFromManyThreads reads the thread number
// as a single digit.
constexpr int kThreads = 8, kLines = 300;

std::time_t nowSeconds() { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); }

TEST_F(Log, PrefixIsLocalDateAndTime) {
  // The prefix shows whole seconds, so both bounds are whole seconds too and the test holds even
  // if the clock ticks between the calls.
  std::time_t before = nowSeconds();
  std::string prefix = platform::logPrefix();
  std::time_t after = nowSeconds();

  std::smatch m;
  ASSERT_TRUE(std::regex_match(prefix, m, std::regex(R"((\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) )")))
      << prefix;
  std::tm local{};
  local.tm_year = std::stoi(m[1]) - 1900;
  local.tm_mon = std::stoi(m[2]) - 1;
  local.tm_mday = std::stoi(m[3]);
  local.tm_hour = std::stoi(m[4]);
  local.tm_min = std::stoi(m[5]);
  local.tm_sec = std::stoi(m[6]);
  // A negative value makes mktime() work out itself whether daylight saving time applies; 0 would
  // be an hour off in summer.
  local.tm_isdst = -1;
  std::time_t shown = std::mktime(&local);  // read back as local time
  EXPECT_GE(shown, before);
  EXPECT_LE(shown, after);
}

TEST_F(Log, LinesGoToTheirSinks) {
  std::ostringstream log, print;
  platform::setLogStream(&log);
  platform::setPrintStream(&print);
  platform::logLine("Updated blocks: []");
  platform::printLine("Success");
  // An empty line still gets its line break, hence the second "\n" expected below.
  platform::printLine("");
  EXPECT_TRUE(std::regex_match(log.str(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Updated blocks: \[\]\n)")))
      << log.str();
  EXPECT_EQ(print.str(), "Success\n\n");
}

TEST_F(Log, WholeLinesFromManyThreads) {
  std::ostringstream log, print;
  platform::setLogStream(&log);
  platform::setPrintStream(&print);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Long lines make a torn write likely if lines were not written whole.
      std::string body = "thread " + std::to_string(t) + " " + std::string(500, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        platform::logLine(body);
        platform::printLine(body);
      }
    });
  }
  // The streams have no lock of their own, so they are read after all writers have ended.
  for (auto& th : threads) th.join();

  auto check = [](const std::string& all, bool prefixed) {
    static const std::regex line(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )?thread (\d) ([a-z]+))");
    std::vector<int> counts(kThreads, 0);
    std::istringstream in(all);
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      // A failed ASSERT leaves just this lambda, which must therefore return void. Two lines run
      // together fail the match; a lost line shows in the counts, 300 for each thread.
      ASSERT_TRUE(std::regex_match(l, m, line)) << l.substr(0, 80);
      EXPECT_EQ(m[1].matched, prefixed);
      int t = std::stoi(m[2]);
      EXPECT_EQ(m[3].str(), std::string(500, static_cast<char>('a' + t)));
      ++counts[static_cast<std::size_t>(t)];
    }
    for (int c : counts) EXPECT_EQ(c, kLines);
  };
  check(log.str(), true);
  check(print.str(), false);
}

}  // namespace

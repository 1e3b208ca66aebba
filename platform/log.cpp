// Timestamped logger and printed lines.
#include "platform/log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <mutex>
#include <ostream>
#include <string>

#include "platform/os.h"

namespace platform {
namespace {

std::mutex& outputMutex() {
  static std::mutex m;
  return m;
}

std::ostream* logStream = nullptr;
std::ostream* printStream = nullptr;

void writeWhole(std::FILE* file, std::ostream* redirect, const std::string& line) {
  std::lock_guard lock(outputMutex());
  if (redirect != nullptr) {
    redirect->write(line.data(), static_cast<std::streamsize>(line.size()));
    redirect->flush();
    return;
  }
  std::fwrite(line.data(), 1, line.size(), file);
  std::fflush(file);
}

}  // namespace

std::string logPrefix() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local = localTime(now);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void logLine(std::string_view text) {
  std::string line = logPrefix();
  // At its size at once: a line as long as a block list is not copied twice.
  line.reserve(line.size() + text.size() + 1);
  line.append(text);
  line.push_back('\n');
  writeWhole(stderr, logStream, line);
}

void printLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  writeWhole(stdout, printStream, line);
}

void exitProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

void setLogStream(std::ostream* out) {
  std::lock_guard lock(outputMutex());
  logStream = out;
}

void setPrintStream(std::ostream* out) {
  std::lock_guard lock(outputMutex());
  printStream = out;
}

}  // namespace platform

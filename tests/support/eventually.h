// Waiting in tests for a condition that other threads or processes make true.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// How long eventually() waits by default: a hang guard, not an expectation,
// generous since sanitizers and a busy machine slow everything.
inline constexpr std::chrono::milliseconds kEventuallyTimeout{30'000};

// Polls `f` until it holds (true) or `timeout` has passed (false).
template <class F>
bool eventually(F f, std::chrono::milliseconds timeout = kEventuallyTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!f()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace testsupport

#pragma once
// Waiting for a condition in tests without fixed sleeps: poll until it holds or a generous
// deadline passes, so a slow machine (or a sanitizer build) only makes a test slower, never
// wrong. The one wait helper of every suite.

#include <chrono>
#include <thread>

namespace kpstest {

// Long enough for the slowest suite (the download engine under the thread sanitizer); only a
// failing test ever waits this long.
inline constexpr std::chrono::seconds kWaitDeadline{60};
inline constexpr std::chrono::milliseconds kWaitPollInterval{2};

// Polls condition until it holds or kWaitDeadline passes; true when it held, the deadline's
// last look included.
template <typename Condition>
bool waitFor(Condition condition) {
  const auto end = std::chrono::steady_clock::now() + kWaitDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(kWaitPollInterval);
  }
  return true;
}

}  // namespace kpstest

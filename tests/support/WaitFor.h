#pragma once
// Waiting for a condition in tests without fixed sleeps: poll until it holds or a generous
// deadline passes, so a slow machine only makes a test slower, never wrong.

#include <chrono>
#include <thread>

namespace kpstest {

inline constexpr std::chrono::seconds kWaitDeadline{20};
inline constexpr std::chrono::milliseconds kWaitPollInterval{2};

// Polls condition until it holds or kWaitDeadline passes; true when it held.
template <typename Condition>
bool waitFor(Condition condition) {
  const auto end = std::chrono::steady_clock::now() + kWaitDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(kWaitPollInterval);
  }
  return true;
}

}  // namespace kpstest

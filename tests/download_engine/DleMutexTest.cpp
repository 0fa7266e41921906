// The engine's mutex: mutual exclusion under real threads, and the fixed exit statuses of a
// failing mutex call.

#include "download_engine/DleMutex.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <iterator>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/download_engine/DleTestFixture.h"

namespace {

class DleMutexTest : public hfqtest::DleTest {};

TEST_F(DleMutexTest, GuardsSharedState) {
  hfq::DleMutex mutex;
  std::uint64_t counter = 0;  // plain on purpose: only the mutex keeps it exact
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&]() {
      for (int i = 0; i < kRounds; ++i) {
        hfq::DleLock lock(mutex);
        if (inside.fetch_add(1) != 0) ++overlaps;
        ++counter;
        inside.fetch_sub(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, static_cast<std::uint64_t>(kThreads) * kRounds);
  EXPECT_EQ(overlaps.load(), 0);
}

TEST_F(DleMutexTest, ExplicitInitAndDestroyAreIdempotent) {
  hfq::DleMutex mutex;
  mutex.init();  // already initialised: nothing happens
  mutex.lock();
  mutex.unlock();
  mutex.destroy();
  mutex.destroy();  // already destroyed: nothing happens
  mutex.init();
  hfq::DleLock lock(mutex);
}

TEST_F(DleMutexTest, FailureEndsTheProcessWithItsStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The dying child must not attach the log file's semaphore set: it would never detach. A link
  // in the log path disables the engine log (links are never followed).
  const std::string logs = root_.path() + "/Users/" + root_.userName() + "/Library/Logs";
  kpstest::makeFolders(logs);
  ASSERT_EQ(::symlink("/nonexistent-log-folder", (logs + "/Cirrova").c_str()), 0);
  struct Case {
    const char* message;
    int status;
  };
  static const Case kCases[] = {{hfq::kMutexInitFailedMessage, hfq::kMutexInitFailedExit},
                                {hfq::kMutexLockFailedMessage, hfq::kMutexLockFailedExit},
                                {hfq::kMutexUnlockFailedMessage, hfq::kMutexUnlockFailedExit},
                                {hfq::kMutexDestroyFailedMessage, hfq::kMutexDestroyFailedExit}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    // Exit statuses are reported modulo 256: -21 is 235.
    EXPECT_EXIT(hfq::DleMutex::failAndExit(c.message, c.status),
                testing::ExitedWithCode(c.status & 0xff), "");
  }
  // Each child ended without destructors; its root lies inside this one, which goes with the
  // test, so nothing is left in the temporary folder.
  int childRoots = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root_.path())) {
    if (entry.path().filename().string().rfind("death-test-root-", 0) == 0) ++childRoots;
  }
  EXPECT_EQ(childRoots, static_cast<int>(std::size(kCases)));
}

}  // namespace

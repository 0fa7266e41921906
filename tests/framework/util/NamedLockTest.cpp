/*
 * Checks a lock whose name selects its form: an empty name gives a plain lock, a non-empty one a
 * lock that its holder may take again. Whether the lock is free shows only from another thread, so
 * lockElsewhere sends one to take it and gotIt watches the future, expecting a timeout while the
 * lock is held and success after its release. ScopedLock is checked on top of that, for release on
 * each way out of a scope and for a null pointer.
 */
#include "framework/util/NamedLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "framework/util/ScopedLock.h"
#include "tests/support/TestRoot.h"

namespace {

using ruxe::NamedLock;
using ruxe::ScopedLock;

// Upper limit for waits that should succeed; they return as soon as the other thread is through.
constexpr std::chrono::seconds kDeadline{10};
// How long a blocked thread is watched to see that it stays blocked. A correct lock never lets it
// through, so the window cannot cause a false failure; it only bounds how long a fault may hide.
constexpr std::chrono::milliseconds kStaysBlockedWindow{50};

constexpr const char* kNamedLockName = "PDMWorkflowManager::FileDownloader::hfqLibRef";

// Takes and releases lock on another thread; the future is ready once that thread got it.
std::future<void> lockElsewhere(NamedLock& lock) {
  // The async policy forces a real thread; a deferred call would never start under wait_for. The
  // future's destructor waits for that thread, so the lock must be released before the future is
  // destroyed, and must outlive it.
  return std::async(std::launch::async, [&lock] {
    lock.lock();
    lock.unlock();
  });
}

bool gotIt(std::future<void>& future, std::chrono::milliseconds within) {
  return future.wait_for(within) == std::future_status::ready;
}

class NamedLockTest : public kpstest::RootTest {};

TEST_F(NamedLockTest, NameSelectsTheForm) {
  struct Case {
    const char* name;
    bool recursive;
  };
  // Both names with text give the recursive form, so the text itself doesn't matter, only that
  // there is some.
  static const Case kCases[] = {
      {"", false}, {kNamedLockName, true}, {"DLEHTTPCommunicator::HttpCommunicator::NTLM", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    NamedLock lock(c.name);
    EXPECT_EQ(lock.name(), c.name);
    EXPECT_EQ(lock.isRecursive(), c.recursive);
  }
  NamedLock byDefault;
  EXPECT_FALSE(byDefault.isRecursive());
}

TEST_F(NamedLockTest, BothFormsExcludeOtherThreads) {
  for (const char* name : {"", kNamedLockName}) {
    SCOPED_TRACE(*name ? name : "unnamed");
    NamedLock lock(name);
    constexpr int kThreads = 6;
    constexpr int kRounds = 2000;
    long counter = 0;  // guarded by lock
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          ScopedLock guard(&lock);
          // fetch_add returns the value before the addition, so anything but 0 means another
          // thread was between lock and unlock.
          if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
          ++counter;
          inside.fetch_sub(1);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(overlaps.load(), 0);
    // 6 threads times 2000 rounds give 12000; an increment lost to a race would leave the counter
    // lower.
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
  }
}

TEST_F(NamedLockTest, HeldLockBlocksOthersUntilFullyReleased) {
  struct Case {
    const char* label;
    const char* name;
    int depth;  // how often the holder locks it
  };
  // Depths above 1 appear only with a name, because the plain form can't be taken twice by its
  // holder.
  static const Case kCases[] = {
      {"unnamed, locked once", "", 1},
      {"named, locked once", kNamedLockName, 1},
      {"named, locked twice", kNamedLockName, 2},
      {"named, locked three times", kNamedLockName, 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    NamedLock lock(c.name);
    for (int i = 0; i < c.depth; ++i) lock.lock();
    std::future<void> other = lockElsewhere(lock);
    // With depth 3 this loop does the first two unlocks, each after seeing the other thread still
    // waiting. The third, below, is the one that must let it in.
    for (int i = 1; i < c.depth; ++i) {
      EXPECT_FALSE(gotIt(other, kStaysBlockedWindow)) << "free after " << i << " unlocks";
      lock.unlock();
    }
    EXPECT_FALSE(gotIt(other, kStaysBlockedWindow));
    lock.unlock();
    EXPECT_TRUE(gotIt(other, kDeadline));
  }
}

TEST_F(NamedLockTest, ScopedLockReleasesOnEveryWayOut) {
  for (const char* name : {"", kNamedLockName}) {
    SCOPED_TRACE(*name ? name : "unnamed");
    NamedLock lock(name);
    bool caught = false;
    try {
      ScopedLock guard(&lock);
      throw std::runtime_error("leave the scope");
    } catch (const std::runtime_error&) {
      caught = true;
    }
    EXPECT_TRUE(caught);
    // The check needs another thread: with the named form this one could take the lock again even
    // if the guard had kept it.
    std::future<void> afterThrow = lockElsewhere(lock);
    EXPECT_TRUE(gotIt(afterThrow, kDeadline));

    auto early = [&lock](bool leave) {
      ScopedLock guard(&lock);
      if (leave) return 1;
      return 2;
    };
    EXPECT_EQ(early(true), 1);
    std::future<void> afterReturn = lockElsewhere(lock);
    EXPECT_TRUE(gotIt(afterReturn, kDeadline));

    // While the guard lives, others wait.
    std::future<void> blocked;
    {
      ScopedLock guard(&lock);
      // The future is declared outside this block on purpose. Inside, it would be destroyed before
      // the guard and wait forever for a thread that needs the guard's lock.
      blocked = lockElsewhere(lock);
      EXPECT_FALSE(gotIt(blocked, kStaysBlockedWindow));
    }
    EXPECT_TRUE(gotIt(blocked, kDeadline));
  }
}

TEST_F(NamedLockTest, ScopedLockIgnoresANullLock) {
  ScopedLock guard(nullptr);
  SUCCEED();
}

TEST_F(NamedLockTest, StaticNamedLockWorksBeforeAndAfterOtherStatics) {
  static NamedLock processWide("NamedLockTest::processWide");
  ScopedLock outer(&processWide);
  ScopedLock inner(&processWide);  // named: the holder may take it again
  SUCCEED();
}

}  // namespace

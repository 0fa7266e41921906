/*
 * Runs ThreadHandle against real POSIX threads: starting, joining, cancelling, forgetting a thread
 * and failing to join one. Each thread function gets a Probe from the test's stack and records in
 * it how far it came, and the test reads those flags to judge what the handle did. The functions
 * end in different ways: at once, when released, inside a blocking read, or after trying to stop
 * their own handle. Since the probe lives on the test's stack, the thread has to be joined before
 * the test returns.
 */
#include "framework/util/ThreadHandle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "tests/support/TestRoot.h"
#include "tests/support/WaitFor.h"

namespace {

using ruxe::ThreadHandle;

// Shared between a test and its thread function.
struct Probe {
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> unwound{false};
  std::atomic<int> runs{0};
  // Not atomic: the thread writes it before it ends and the test reads it only after the join,
  // which orders the two.
  pthread_t self{};
  ThreadHandle* handle = nullptr;
  // Starts as true, and the error below as -1, so the expected false and EDEADLK can only have
  // been stored by the thread.
  std::atomic<bool> selfStopResult{true};
  std::atomic<int> selfStopError{-1};
  int readFd = -1;
};

void quickFunction(void* arg) {
  auto* probe = static_cast<Probe*>(arg);
  probe->self = pthread_self();
  probe->runs.fetch_add(1);
  probe->finished.store(true);
}

void waitForRelease(void* arg) {
  auto* probe = static_cast<Probe*>(arg);
  probe->runs.fetch_add(1);
  // A test that has seen this flag knows the thread stays in the loop below until release is set.
  probe->started.store(true);
  while (!probe->release.load()) std::this_thread::yield();
  probe->finished.store(true);
}

// Marks the probe when the thread's stack is unwound, also by cancellation.
struct UnwindMark {
  Probe* probe;
  ~UnwindMark() { probe->unwound.store(true); }
};

// Blocks in read(2), a cancellation point, on a pipe nobody writes to.
void blockInRead(void* arg) {
  auto* probe = static_cast<Probe*>(arg);
  // Declared before the read so that its destructor is already due when cancellation strikes
  // there.
  UnwindMark mark{probe};
  probe->started.store(true);
  char byte = 0;
  // Retries only an interrupted read. End of file or another error would leave the loop and set
  // finished, which the cancel test expects to stay false.
  while (::read(probe->readFd, &byte, 1) < 0 && errno == EINTR) {
  }
  probe->finished.store(true);
}

void stopOwnHandle(void* arg) {
  auto* probe = static_cast<Probe*>(arg);
  while (!probe->release.load()) std::this_thread::yield();
  int error = 0;
  // The wait above holds this call back until start() has returned in the test, so the handle
  // already holds the calling thread.
  probe->selfStopResult.store(probe->handle->stop(&error, false));
  probe->selfStopError.store(error);
  probe->finished.store(true);
}

class ThreadHandleTest : public kpstest::RootTest {};

TEST_F(ThreadHandleTest, StartWithoutFunctionStartsNothing) {
  ThreadHandle handle;
  // The test's own id cannot belong to a new thread while this one lives, so finding it unchanged
  // proves outId was not written.
  pthread_t sentinel = pthread_self();
  pthread_t outId = sentinel;
  EXPECT_FALSE(handle.start(nullptr, nullptr, &outId));
  EXPECT_FALSE(handle.running());
  EXPECT_TRUE(pthread_equal(outId, sentinel));
}

TEST_F(ThreadHandleTest, StartThenJoinRunsTheFunctionOnce) {
  struct Case {
    const char* label;
    bool withOutId;
  };
  static const Case kCases[] = {{"with id out-parameter", true}, {"without id", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    Probe probe;
    ThreadHandle handle;
    pthread_t outId{};
    ASSERT_TRUE(handle.start(&quickFunction, &probe, c.withOutId ? &outId : nullptr));
    EXPECT_TRUE(handle.running());
    // Read before stop(), after which the handle holds no thread to compare.
    const pthread_t held = handle.handle();
    int error = -1;
    ASSERT_TRUE(handle.stop(&error, false));
    EXPECT_EQ(error, 0);
    EXPECT_FALSE(handle.running());
    EXPECT_EQ(probe.runs.load(), 1);
    EXPECT_TRUE(probe.finished.load());  // join returned only after the function did
    EXPECT_TRUE(pthread_equal(held, probe.self));
    if (c.withOutId) {
      EXPECT_TRUE(pthread_equal(outId, probe.self));
    }
  }
}

TEST_F(ThreadHandleTest, StopWithoutThreadFails) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "join");
    ThreadHandle handle;
    // A marker: with no thread held, stop() fails without writing an error code, and it accepts a
    // null pointer for it too.
    int error = 77;
    EXPECT_FALSE(handle.stop(&error, cancel));
    EXPECT_EQ(error, 77);
    EXPECT_FALSE(handle.stop(nullptr, cancel));
  }
}

TEST_F(ThreadHandleTest, StopJoinsAnAlreadyFinishedThread) {
  Probe probe;
  ThreadHandle handle;
  ASSERT_TRUE(handle.start(&quickFunction, &probe));
  // The function has set its last flag, but the thread may still be exiting. The join has to
  // succeed in either case.
  ASSERT_TRUE(kpstest::waitFor([&] { return probe.finished.load(); }));
  int error = -1;
  EXPECT_TRUE(handle.stop(&error, false));
  EXPECT_EQ(error, 0);
  EXPECT_FALSE(handle.stop(&error, false));  // nothing held any more
}

TEST_F(ThreadHandleTest, SecondStartIsRefusedWhileAThreadIsHeld) {
  Probe first;
  Probe second;
  ThreadHandle handle;
  pthread_t firstId{};
  ASSERT_TRUE(handle.start(&waitForRelease, &first, &firstId));
  ASSERT_TRUE(kpstest::waitFor([&] { return first.started.load(); }));
  pthread_t outId = pthread_self();
  EXPECT_FALSE(handle.start(&quickFunction, &second, &outId));
  EXPECT_TRUE(pthread_equal(outId, pthread_self()));
  EXPECT_TRUE(pthread_equal(handle.handle(), firstId));  // the first thread stays joinable
  // Must come before stop(), whose join would otherwise wait forever on the spinning thread.
  first.release.store(true);
  int error = -1;
  ASSERT_TRUE(handle.stop(&error, false));
  EXPECT_EQ(error, 0);
  EXPECT_EQ(second.runs.load(), 0);
  // Once the first is joined, the handle takes a new thread.
  ASSERT_TRUE(handle.start(&quickFunction, &second));
  ASSERT_TRUE(handle.stop(nullptr, false));
  EXPECT_EQ(second.runs.load(), 1);
}

TEST_F(ThreadHandleTest, CancelEndsTheThreadAndJoinsIt) {
  int fds[2];
  // The write end stays open until the test closes it, so the read sees neither data nor end of
  // file and blocks.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  Probe probe;
  probe.readFd = fds[0];
  ThreadHandle handle;
  ASSERT_TRUE(handle.start(&blockInRead, &probe));
  ASSERT_TRUE(kpstest::waitFor([&] { return probe.started.load(); }));
  int error = 77;
  EXPECT_TRUE(handle.stop(&error, true));
  // A cancelling stop leaves the error untouched, while a successful plain join sets it to 0.
  EXPECT_EQ(error, 77);
  EXPECT_FALSE(handle.running());
  // stop returned only after the thread had ended: its stack is already unwound.
  EXPECT_TRUE(probe.unwound.load());
  EXPECT_FALSE(probe.finished.load());
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(ThreadHandleTest, CancelOfAFinishedThreadStillJoins) {
  Probe probe;
  ThreadHandle handle;
  ASSERT_TRUE(handle.start(&quickFunction, &probe));
  ASSERT_TRUE(kpstest::waitFor([&] { return probe.finished.load(); }));
  int error = 77;
  // Until it is joined, a finished thread keeps its id, so there is still something to join here.
  EXPECT_TRUE(handle.stop(&error, true));
  EXPECT_FALSE(handle.running());
}

TEST_F(ThreadHandleTest, ResetForgetsTheThreadWithoutEndingIt) {
  Probe probe;
  ThreadHandle handle;
  // After reset() this copy is the only way left for the test to join the thread.
  pthread_t id{};
  ASSERT_TRUE(handle.start(&waitForRelease, &probe, &id));
  ASSERT_TRUE(kpstest::waitFor([&] { return probe.started.load(); }));
  handle.reset();
  EXPECT_FALSE(handle.running());
  EXPECT_FALSE(handle.stop(nullptr, false));
  EXPECT_FALSE(probe.finished.load());  // still running, only forgotten
  probe.release.store(true);
  ASSERT_EQ(pthread_join(id, nullptr), 0);
  EXPECT_TRUE(probe.finished.load());
}

TEST_F(ThreadHandleTest, FailedJoinKeepsTheHandleAndReportsTheCode) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer's join bookkeeping does not survive a refused self-join.
  GTEST_SKIP() << "a thread joining itself is not supported under ThreadSanitizer";
#endif
  Probe probe;
  ThreadHandle handle;
  probe.handle = &handle;
  ASSERT_TRUE(handle.start(&stopOwnHandle, &probe));
  probe.release.store(true);  // the thread now stops its own handle: a join of itself
  ASSERT_TRUE(kpstest::waitFor([&] { return probe.finished.load(); }));
  EXPECT_FALSE(probe.selfStopResult.load());
  // EDEADLK is what pthread_join returns to a thread that tries to join itself.
  EXPECT_EQ(probe.selfStopError.load(), EDEADLK);
  // The refused join left the thread held, so the test can still join it below from outside.
  EXPECT_TRUE(handle.running());
  int error = -1;
  EXPECT_TRUE(handle.stop(&error, false));
  EXPECT_EQ(error, 0);
}

}  // namespace

#include "platform/FileOps.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "platform/UniqueFd.h"

namespace kps::platform {
namespace {

void ignoreSignal(int) {}

// A small pipe and a writer thread that is interrupted by signals while it blocks on the full
// pipe: the kernel then answers with short counts and EINTR, and every byte must still arrive
// once and in order.
TEST(WriteAllTest, ShortWritesAndInterruptionsLoseNothing) {
  struct sigaction action {};
  action.sa_handler = ignoreSignal;  // no SA_RESTART: a blocked write returns early
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  (void)::fcntl(writeEnd.get(), F_SETPIPE_SZ, 4096);

  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);

  std::atomic<bool> done{false};
  bool written = false;
  std::thread writer([&] {
    written = writeAll(writeEnd.get(), data.data(), data.size());
    writeEnd.reset();
    done = true;
  });
  const pthread_t writerThread = writer.native_handle();
  std::string received;
  char chunk[1000];
  for (int round = 0;; ++round) {
    if (!done && round % 4 == 0) (void)::pthread_kill(writerThread, SIGUSR1);
    const ssize_t got = ::read(readEnd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    ASSERT_GE(got, 0);
    if (got == 0) break;
    received.append(chunk, static_cast<std::size_t>(got));
  }
  writer.join();
  ASSERT_EQ(::sigaction(SIGUSR1, &previous, nullptr), 0);
  EXPECT_TRUE(written);
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data) << "bytes lost, repeated or reordered";
}

// Failures the system reports end the loop with its errno: a full device, a reader gone.
TEST(WriteAllTest, FailuresKeepTheirErrno) {
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  const std::string data(10000, 'x');
  errno = 0;
  EXPECT_FALSE(writeAll(full.get(), data.data(), data.size()));
  EXPECT_EQ(errno, ENOSPC);

  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGPIPE, &action, &previous), 0);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd writeEnd(ends[1]);
  ::close(ends[0]);
  errno = 0;
  EXPECT_FALSE(writeAll(writeEnd.get(), data.data(), data.size()));
  EXPECT_EQ(errno, EPIPE);
  ASSERT_EQ(::sigaction(SIGPIPE, &previous, nullptr), 0);

  EXPECT_TRUE(writeAll(full.get(), data.data(), 0)) << "nothing to write is success";
}

}  // namespace
}  // namespace kps::platform

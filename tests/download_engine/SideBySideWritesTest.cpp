// The output file is written by every download thread at once, and idle worker threads are woken
// by new work: a close while writes run never lets a write land in whatever file takes the closed
// descriptor's number; threads whose idle wait is an hour still take a job queued for them at
// once and stop at once.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "download_engine/DownloadGlobalData.h"
#include "download_engine/FileHandler.h"
#include "download_engine/WorkerThread.h"
#include "tests/download_engine/DownloadFixture.h"

namespace hfq {
namespace {

using hfqtest::waitFor;

class SideBySideWritesTest : public hfqtest::DownloadTest {};

TEST_F(SideBySideWritesTest, CloseUnderRunningWritesNeverWritesIntoAReusedDescriptor) {
  constexpr int kWriters = 6;
  constexpr std::uint32_t kChunk = 4096;
  const std::vector<std::uint8_t> bytes(kChunk, 0xAB);
  for (int round = 0; round < 20; ++round) {
    const std::string path = root_.path() + "/out-" + std::to_string(round);
    kpstest::writeFile(path, "");
    FileHandler handler;
    ASSERT_TRUE(handler.open(path));
    std::atomic<bool> go{false};
    std::atomic<int> started{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        ++started;
        while (!go.load()) std::this_thread::yield();
        for (std::uint64_t i = 0;; ++i) {
          if (!handler.writeAt((i * kWriters + w) * kChunk, bytes.data(), kChunk)) return;
        }
      });
    }
    waitFor([&] { return started.load() == kWriters; });
    go.store(true);
    ASSERT_TRUE(handler.close());
    // The descriptor number just given back goes to a bystander file at once.
    const std::string bystander = root_.path() + "/bystander-" + std::to_string(round);
    const int fd = ::open(bystander.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    for (auto& writer : writers) writer.join();
    ::close(fd);
    EXPECT_EQ(kpstest::readFile(bystander).size(), 0u) << "round " << round;
  }
}

TEST_F(SideBySideWritesTest, IdleThreadsAreWokenByWorkAndByStop) {
  DleTimings timings = hfqtest::fastTimings();
  timings.workerIdleSleepMs = 3600 * 1000;  // only a wake-up can end an idle wait in time
  setDleTimingsForTesting(timings);
  JobPoolContainer queues;
  WorkerThread thread;
  ASSERT_TRUE(thread.init(kDownloadQueue, &queues));
  ASSERT_TRUE(thread.run());
  thread.resume();
  // A job that counts its runs.
  struct CountingJob : public BaseJob {
    explicit CountingJob(std::atomic<int>* runs) : BaseJob(1), runs_(runs) {}
    JobResult execute(std::uint32_t) override {
      ++*runs_;
      state_.store(JobState::kDone);
      return JobResult::kDone;
    }
    bool terminate() override { return true; }
    bool reset() override { return true; }
    std::atomic<int>* runs_;
  };
  std::atomic<int> runs{0};
  for (int i = 1; i <= 3; ++i) {
    // Give the thread time to fall into its idle wait (no assertion rests on this).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(queues.enqueueJob(std::make_unique<CountingJob>(&runs), kDownloadQueue));
    EXPECT_TRUE(waitFor([&] { return runs.load() == i; })) << "job " << i;
  }
  // Paused, then stopped while idle: the join comes without the hour's wait.
  EXPECT_TRUE(thread.pause());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::thread stopper([&] { thread.terminate(); });
  EXPECT_TRUE(waitFor([&] { return thread.state() == ThreadState::kStopped; }));
  stopper.join();
}

}  // namespace
}  // namespace hfq

// Worker threads, the thread pool and the job queues: queue discipline, what a thread does with
// each job result, pool activation edges, forced termination, and a failed chunk write.
#include "download_engine/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "download_engine/DownloadGlobalData.h"
#include "download_engine/FileSerializerJob.h"
#include "download_engine/JobPoolContainer.h"
#include "download_engine/Segment.h"
#include "download_engine/WorkerThread.h"
#include "tests/download_engine/DownloadFixture.h"

namespace hfq {
namespace {

using hfqtest::waitFor;

// A job that answers a scripted result (and end state), records resets and its deletion, and, in
// stubborn mode, runs until it is forcibly terminated (it ignores stop requests).
struct JobLog {
  // The counters are atomic because the worker thread updates them inside the job while the test
  // thread polls them.
  std::atomic<int> executions{0};
  std::atomic<int> resets{0};
  std::atomic<int> terminations{0};
  // Set from the job's destructor, so the test can tell a job the thread dropped from one it
  // handed back to a queue.
  std::atomic<bool> deleted{false};
};

class ScriptedJob : public BaseJob {
 public:
  // The scripted result and end state apply only when the job is not stubborn; a stubborn job
  // reports kCancelled and kStopped whatever was passed here.
  ScriptedJob(std::uint32_t id, JobResult result, JobState endState, JobLog* log,
              bool stubborn = false)
      : BaseJob(id), result_(result), endState_(endState), log_(log), stubborn_(stubborn) {}
  ~ScriptedJob() override { log_->deleted.store(true); }
  JobResult execute(std::uint32_t) override {
    state_.store(JobState::kRunning);
    // Counted before the stubborn loop starts, so a test that sees executions reach 1 knows the
    // job is inside execute() and not still queued.
    ++log_->executions;
    while (stubborn_ && !forced_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The end state is stored before the result is returned, because the thread's handling depends
    // on the pair: kFailed with kStopped is given back, kFailed with kError is dropped.
    state_.store(stubborn_ ? JobState::kStopped : endState_);
    return stubborn_ ? JobResult::kCancelled : result_;
  }
  // Raises the flag that the stubborn loop polls every millisecond, so execute() returns soon
  // after; the call itself does not wait for that.
  bool terminate() override {
    ++log_->terminations;
    forced_.store(true);
    return true;
  }
  // Counts the call and leaves state_ as execute() set it, so an end state of kError still stands
  // after a reset.
  bool reset() override {
    ++log_->resets;
    return true;
  }
  // The stubborn job answers true although nothing changes, so a caller cannot take this return
  // value as a sign that the job is ending.
  bool stopJob() override {
    if (stubborn_) return true;  // ignores the request: only terminate() ends it
    return BaseJob::stopJob();
  }

 private:
  JobResult result_;
  JobState endState_;
  JobLog* log_;
  bool stubborn_;
  std::atomic<bool> forced_{false};
};

class ThreadPoolTest : public hfqtest::DownloadTest {};

TEST_F(ThreadPoolTest, QueuesKeepTheirDiscipline) {
  JobPoolContainer queues;
  JobLog log;
  EXPECT_FALSE(queues.enqueueJob(nullptr, kDownloadQueue));
  EXPECT_FALSE(queues.enqueueJobAtFront(nullptr, kDownloadQueue));
  EXPECT_FALSE(queues.popNextJob(nullptr, kDownloadQueue));
  auto a = std::make_unique<ScriptedJob>(1, JobResult::kDone, JobState::kDone, &log);
  auto b = std::make_unique<ScriptedJob>(2, JobResult::kDone, JobState::kDone, &log);
  auto c = std::make_unique<ScriptedJob>(3, JobResult::kDone, JobState::kDone, &log);
  ASSERT_TRUE(queues.enqueueJob(std::move(a), kDownloadQueue));
  ASSERT_TRUE(queues.enqueueJob(std::move(b), kDownloadQueue));
  ASSERT_TRUE(queues.enqueueJobAtFront(std::move(c), kDownloadQueue));
  EXPECT_EQ(queues.getJobCount(kDownloadQueue), 3u);
  EXPECT_EQ(queues.getJobCount(kSerializerQueue), 0u);
  // Jobs 1 and 2 go in at the back, giving 1, 2; job 3 goes in at the front, giving 3, 1, 2. Pops
  // take from the front.
  const std::uint32_t expected[] = {3, 1, 2};
  for (std::uint32_t id : expected) {
    std::unique_ptr<BaseJob> job;
    ASSERT_TRUE(queues.popNextJob(&job, kDownloadQueue));
    EXPECT_EQ(job->jobId(), id);
  }
  std::unique_ptr<BaseJob> none;
  // A pop from an empty queue returns false at once; it does not wait for work.
  EXPECT_FALSE(queues.popNextJob(&none, kDownloadQueue));
  ASSERT_TRUE(queues.enqueueJob(
      std::make_unique<ScriptedJob>(4, JobResult::kDone, JobState::kDone, &log), kSerializerQueue));
  // The pops above drained the download queue, so job 4 in the serializer queue is what shows that
  // clear() really drops waiting jobs.
  queues.clear();
  EXPECT_EQ(queues.getJobCount(kSerializerQueue), 0u);
}

TEST_F(ThreadPoolTest, ThreadsHandleEachJobResult) {
  // The thread serves queue 1, and every job it gives back goes to the front of queue 0, where it
  // stays for the test to see (a download thread would run it there).
  struct Case {
    const char* label;
    // The result alone does not decide the outcome: the two kFailed rows differ only in end state,
    // and both are reset once, but kStopped gives the job back while kError deletes it.
    JobResult result;
    JobState endState;
    bool deleted;      // job gone; otherwise given back to queue 0
    bool threadParks;  // thread idle until resumed
    int resets;
  } cases[] = {
      {"done", JobResult::kDone, JobState::kDone, true, false, 0},
      {"failed", JobResult::kFailed, JobState::kStopped, false, false, 1},
      {"unrecoverable", JobResult::kFailed, JobState::kError, true, false, 1},
      {"back-off", JobResult::kPaused, JobState::kBackoff, false, true, 0},
      {"paused", JobResult::kPaused, JobState::kStopped, false, false, 0},
      {"cancelled", JobResult::kCancelled, JobState::kStopped, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    JobPoolContainer queues;
    JobLog log;
    WorkerThread thread;
    ASSERT_TRUE(thread.init(kSerializerQueue, &queues));
    ASSERT_TRUE(thread.run());
    // Queued before resume(), so the thread is let go with its work already waiting.
    ASSERT_TRUE(queues.enqueueJob(std::make_unique<ScriptedJob>(7, c.result, c.endState, &log),
                                  kSerializerQueue));
    ASSERT_TRUE(thread.resume());
    // Either outcome ends the wait: the job was deleted or it reached queue 0. The checks below do
    // not wait again, so they rely on the reset count and a parked thread's state being settled
    // before that moment.
    ASSERT_TRUE(
        waitFor([&] { return log.deleted.load() || queues.getJobCount(kDownloadQueue) == 1; }));
    EXPECT_EQ(log.deleted.load(), c.deleted);
    EXPECT_EQ(queues.getJobCount(kDownloadQueue), c.deleted ? 0u : 1u);
    EXPECT_EQ(log.resets.load(), c.resets);
    if (c.threadParks) {
      EXPECT_EQ(thread.state(), ThreadState::kPaused);
    } else {
      EXPECT_EQ(thread.state(), ThreadState::kRunning);
    }
    // Runs for the parked thread of the back-off row as well as for the running ones, so
    // terminate() has to end both.
    EXPECT_TRUE(thread.terminate());
    EXPECT_EQ(thread.state(), ThreadState::kStopped);
  }
}

TEST_F(ThreadPoolTest, StubbornJobIsForcedToTerminate) {
  DleTimings timings = hfqtest::fastTimings();
  // Tiny limits keep the step from an ignored stop request to a forced terminate() down to
  // milliseconds.
  timings.terminatePollMs = 1;
  timings.terminateForcePolls = 5;
  timings.terminateJoinPolls = 50;
  setDleTimingsForTesting(timings);
  JobPoolContainer queues;
  JobLog log;
  WorkerThread thread;
  ASSERT_TRUE(thread.init(kDownloadQueue, &queues));
  ASSERT_TRUE(thread.run());
  ASSERT_TRUE(queues.enqueueJob(
      std::make_unique<ScriptedJob>(1, JobResult::kDone, JobState::kDone, &log, true),
      kDownloadQueue));
  thread.resume();
  // Without this wait the thread could be stopped before it took the job, and the job's
  // terminate() would then have nothing to interrupt.
  ASSERT_TRUE(waitFor([&] { return log.executions.load() == 1; }));
  EXPECT_TRUE(thread.terminate());
  // Exactly one forced call, even if the thread is polled further while the job winds down.
  EXPECT_EQ(log.terminations.load(), 1);
  EXPECT_EQ(thread.state(), ThreadState::kStopped);
  EXPECT_EQ(queues.getJobCount(kDownloadQueue), 1u);  // the cancelled job was given back
}

TEST_F(ThreadPoolTest, PoolActivationEdges) {
  JobPoolContainer queues;
  ThreadPool empty(&queues);
  // Zero threads is a valid pool, and activating or deactivating in it changes nothing.
  EXPECT_TRUE(empty.createThreads(0));
  EXPECT_EQ(empty.getThreadCount(), 0u);
  empty.activateNextThread();
  empty.deactivateLastThread();
  EXPECT_EQ(empty.getActiveThreadCount(), 0u);

  ThreadPool pool(&queues);
  ASSERT_TRUE(pool.createThreads(3));
  // Threads are created inactive; each activateNextThread() call adds one to the active count
  // until all three are active.
  EXPECT_EQ(pool.getActiveThreadCount(), 0u);
  pool.deactivateLastThread();  // none active: nothing
  EXPECT_EQ(pool.getActiveThreadCount(), 0u);
  pool.activateNextThread();
  pool.activateNextThread();
  EXPECT_EQ(pool.getActiveThreadCount(), 2u);
  ThreadState state = ThreadState::kStopped;
  // Activation runs from index 0 upwards, so after two calls threads 0 and 1 are active and 2 is
  // still paused.
  ASSERT_TRUE(pool.threadState(2, &state));
  EXPECT_EQ(state, ThreadState::kPaused);  // the highest index is still inactive
  pool.activateNextThread();
  pool.activateNextThread();  // all active: nothing
  EXPECT_EQ(pool.getActiveThreadCount(), 3u);
  // Deactivation takes the highest active index first, here 2, which is why that thread stays
  // paused after resumeActiveThreads() below.
  pool.deactivateLastThread();
  EXPECT_EQ(pool.getActiveThreadCount(), 2u);
  // Pausing all threads does not forget which ones are active: resumeActiveThreads() later brings
  // back thread 0 but not thread 2.
  pool.pauseAllThreads();
  for (std::uint32_t index = 0; index < 3; ++index) {
    ASSERT_TRUE(pool.threadState(index, &state));
    EXPECT_EQ(state, ThreadState::kPaused);
  }
  pool.resumeActiveThreads();
  ASSERT_TRUE(pool.threadState(0, &state));
  EXPECT_EQ(state, ThreadState::kRunning);
  ASSERT_TRUE(pool.threadState(2, &state));
  EXPECT_EQ(state, ThreadState::kPaused);
  // Indexes run from 0 to 2, so 3 is refused by the return value.
  EXPECT_FALSE(pool.threadState(3, &state));
  pool.closeAllThreads();
  EXPECT_EQ(pool.getThreadCount(), 0u);
}

TEST_F(ThreadPoolTest, FailedChunkWriteIsRecordedAndGivenBack) {
  DownloadGlobalData global;  // its output file is not open: every write fails
  Segment segment(0, 4096, 0);
  ASSERT_TRUE(segment.allocateBuffer(4096));
  ASSERT_TRUE(global.createAndAddSerializationJob(&segment, 0, 0, 1024, 0, false));
  // The chunk counts as in flight from the moment its job is queued, before a thread has touched
  // it.
  EXPECT_EQ(global.chunksInFlight.load(), 1u);
  WorkerThread serializer;
  // The global data serves as the queue container here. This thread takes jobs from the serializer
  // queue only, so the chunk given back to the download queue stays there to be counted.
  ASSERT_TRUE(serializer.init(kSerializerQueue, &global));
  ASSERT_TRUE(serializer.run());
  serializer.resume();
  ASSERT_TRUE(waitFor([&] { return global.getJobCount(kDownloadQueue) == 1; }));
  // The thread is ended before the errors are evaluated, so nothing else works on the shared data
  // during the checks.
  serializer.terminate();
  DownloadErrorInfo info;
  std::uint32_t type = 0;
  EXPECT_EQ(global.evaluateJobErrors(&info, &type), ErrorAction::kPauseAndReport);
  EXPECT_EQ(type, static_cast<std::uint32_t>(DleErrorType::kFileSystem));
  // The chunk is still owed: the download cannot count as complete while it waits.
  EXPECT_EQ(global.chunksInFlight.load(), 1u);
  // Clearing drops the waiting chunk job and its in-flight count with it.
  global.clear();
  EXPECT_EQ(global.chunksInFlight.load(), 0u);
}

}  // namespace
}  // namespace hfq

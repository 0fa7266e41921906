/*
 * Runs a loop on its own thread that pops a job, executes it and then deletes it or puts it back
 * in the queue, depending on the result. Other threads steer it by storing a new state, waking the
 * container and passing the request on to the job in progress. The order of calls is init, run,
 * then resume, because a started thread idles in kPaused. Its end is reached through terminate,
 * which joins it; stop only asks.
 */
#include "download_engine/WorkerThread.h"

#include <cerrno>
#include <system_error>

#include "download_engine/DleLog.h"
#include "download_engine/DleTimings.h"
#include "download_engine/JobPoolContainer.h"
#include "platform/HttpStream.h"

namespace hfq {
WorkerThread::~WorkerThread() {
  // Destroying a std::thread that is still joinable ends the whole process, so it is joined first.
  if (thread_.joinable()) terminate();
}

bool WorkerThread::init(std::uint32_t jobType, JobPoolContainer* container) {
  if (jobType > kSerializerQueue || container == nullptr) {
    dleError("WorkerThread::init : invalid paramters");
    initialised_ = false;
    return false;
  }
  jobType_ = jobType;
  container_ = container;
  initialised_ = true;
  return true;
}

bool WorkerThread::run() {
  if (!initialised_) {
    dleError("Thread is not initialized, so it cannot run");
    return false;
  }
  // Has to be set before the thread exists, since threadProc returns at once if it finds kStopped,
  // the state left by an earlier terminate().
  state_.store(ThreadState::kPaused);
  if (thread_.joinable()) {
    dleTrace("thread (%u) is already running. Closing it first", threadIndex_.load());
    terminate();
    state_.store(ThreadState::kPaused);
  }
  try {
    thread_ = std::thread(&WorkerThread::threadProc, this);
  } catch (const std::system_error& error) {
    dleError("failed to create a new thread. Fatal Error. %d", error.code().value());
    return false;
  }
  // Resets the index on every start, so setThreadIndex has an effect only when called after run().
  threadIndex_.store(0);
  return true;
}

// Returns before the thread is idle. The state stays kPausing until threadProc, back from any
// running job, turns it into kPaused; a caller that needs the thread idle must poll state().
bool WorkerThread::pause() {
  const ThreadState current = state_.load();
  if (!initialised_ || current == ThreadState::kStopped) {
    dleTrace("thread is either stopped or not initialized");
    return false;
  }
  state_.store(ThreadState::kPausing);
  container_->wake();
  dleTrace("pausing the thread (%u)", threadIndex_.load());
  DleLock lock(mutex_);
  if (currentJob_ != nullptr) currentJob_->pauseJob();
  return true;
}

bool WorkerThread::resume() {
  if (!initialised_ || state_.load() == ThreadState::kStopped) {
    dleInfo("thread is either stopped or not initialized");
    return false;
  }
  // Stored before the wake, so that the woken thread finds the new state and does not go back to
  // waiting on the old one.
  state_.store(ThreadState::kRunning);
  container_->wake();
  dleTrace("running the thread (%u)", threadIndex_.load());
  DleLock lock(mutex_);
  if (currentJob_ != nullptr) currentJob_->resumeJob();
  return true;
}

// Does not wait, and the state remains kStopping even after threadProc has returned; terminate()
// is what sets kStopped.
bool WorkerThread::stop() {
  if (!initialised_ || state_.load() == ThreadState::kStopped) return true;
  state_.store(ThreadState::kStopping);
  container_->wake();
  DleLock lock(mutex_);
  if (currentJob_ != nullptr) currentJob_->stopJob();
  return true;
}

void WorkerThread::forceTerminateJob() {
  // While this is held, threadProc cannot clear currentJob_ and go on to delete the job or give it
  // away.
  DleLock lock(mutex_);
  if (currentJob_ != nullptr) currentJob_->terminate();
}

bool WorkerThread::terminate() {
  if (!initialised_) return true;
  state_.store(ThreadState::kStopping);
  container_->wake();
  const DleTimings timings = dleTimings();
  {
    // Held for the whole polling loop, which keeps the job alive: after execute() returns,
    // threadProc blocks on this mutex. The loop therefore watches the job's own state, as
    // currentJob_ cannot become null meanwhile.
    DleLock lock(mutex_);
    if (currentJob_ != nullptr) {
      currentJob_->stopJob();
      for (std::uint32_t poll = 1;; ++poll) {
        const JobState jobState = currentJob_->state();
        if (jobState == JobState::kStopped || jobState == JobState::kDone) break;
        // Equality makes the force happen once. If the limits were 5 and 10 polls at 100 ms, the
        // job would be forced after about 400 ms and the loop left after about 900 ms. A force
        // limit above the join limit would never be reached.
        if (poll == timings.terminateForcePolls) {
          dleInfo("forcing the job (%u) to terminate.", currentJob_->jobId());
          currentJob_->terminate();
        }
        if (poll >= timings.terminateJoinPolls) {
          dleInfo("job (%u) is still not terminated. Closing the thread handle now",
                  currentJob_->jobId());
          break;
        }
        dleSleepMs(timings.terminatePollMs);
      }
    }
  }
  // The mutex is released by now. Joining with it held would deadlock, because the thread needs it
  // to clear currentJob_ before it can leave its loop.
  if (thread_.joinable()) {
    dleTrace("trying to close the thread handle (%u)", threadIndex_.load());
    thread_.join();
  }
  state_.store(ThreadState::kStopped);
  return true;
}

void WorkerThread::giveBack(std::unique_ptr<BaseJob> job) {
  // Every job given back goes to the front of the download queue, whatever this thread serves.
  (void)container_->enqueueJobAtFront(std::move(job), kDownloadQueue);
}

void WorkerThread::threadProc() {
  // The jobs this thread runs one after the other reuse its connections.
  kps::platform::HttpConnectionScope connections;
  // A job popped just before the state changed waits here and is run before another is popped.
  std::unique_ptr<BaseJob> held;
  if (state_.load() == ThreadState::kStopped) return;
  while (state_.load() != ThreadState::kStopping && state_.load() != ThreadState::kStopped) {
    const std::uint32_t idleMs = dleTimings().workerIdleSleepMs;
    // Read before the looks below: a job queued or a state changed after them ends the wait.
    const std::uint64_t signal = container_->workSignal();
    ThreadState current = state_.load();
    if (current == ThreadState::kPausing) {
      // Only a pause still in force becomes idle; a resume that came meanwhile wins.
      ThreadState expected = ThreadState::kPausing;
      state_.compare_exchange_strong(expected, ThreadState::kPaused);
      current = state_.load();
    }
    if (current == ThreadState::kPaused) {
      container_->waitForWork(signal, idleMs);
      continue;
    }
    // The state changed again during this pass, so start over without waiting; the loop condition
    // or the checks above deal with it.
    if (current != ThreadState::kRunning) continue;
    if (held == nullptr && !container_->popNextJob(&held, jobType_)) {
      container_->waitForWork(signal, idleMs);
      continue;
    }
    if (state_.load() != ThreadState::kRunning) continue;  // keeps the held job for later
    std::unique_ptr<BaseJob> job = std::move(held);
    {
      DleLock lock(mutex_);
      currentJob_ = job.get();
    }
    const JobResult result = job->execute(threadIndex_.load());
    {
      // Cleared before the result is handled, because the job may then be deleted or go to another
      // thread, and a late pause or stop must not reach it through this pointer.
      DleLock lock(mutex_);
      currentJob_ = nullptr;
    }
    switch (result) {
      case JobResult::kDone: break;  // the job is deleted here
      case JobResult::kFailed:
        // The state is read after reset(): a job still in kError is not queued again and is
        // deleted at the end of this pass.
        job->reset();
        if (job->state() == JobState::kError) {
          dleInfo(
              "WorkerThread::ThreadProc Current job is in Error State which is not "
              "recoverable");
        } else {
          giveBack(std::move(job));
        }
        break;
      case JobResult::kPaused:
        if (job->state() == JobState::kBackoff) state_.store(ThreadState::kPaused);
        giveBack(std::move(job));
        break;
      case JobResult::kCancelled: giveBack(std::move(job)); break;
    }
  }
  // A job popped but never started goes back to the queue instead of being deleted with this
  // thread.
  if (held != nullptr) giveBack(std::move(held));
}

}  // namespace hfq

/*
 * Runs a set of WorkerThreads that start out paused and take jobs from the container's download
 * queue once resumed. The active flag records which threads should be running, separately from
 * each thread's own state, so a general pause can be undone for the same set. Threads are
 * activated from the lowest index up and deactivated from the highest down. activeCount_ has to
 * change together with the flags, under the same lock.
 */
#include "download_engine/ThreadPool.h"

#include "download_engine/DleLog.h"
#include "download_engine/DleTimings.h"

namespace hfq {
namespace {
// Spacing of thread creation and of the pause wait's looks.
constexpr std::uint32_t kCreateSpacingMs = 10;
constexpr std::uint32_t kPausePollMs = 10;
}  // namespace

ThreadPool::~ThreadPool() { closeAllThreads(); }

bool ThreadPool::createThreads(std::uint32_t count) {
  closeAllThreads();
  DleLock lock(mutex_);
  for (std::uint32_t index = 0; index < count; ++index) {
    auto thread = std::make_unique<WorkerThread>();
    // The mutex is held through this spacing: creating 8 threads blocks other callers for at least
    // about 80 ms.
    dleSleepMs(kCreateSpacingMs);
    if (!thread->init(kDownloadQueue, container_) || !thread->run()) {
      dleError("Failed to create a new worker thead .");
      // closeAllThreads would return early here, as initialised_ is still false, and leave the
      // threads made so far in the map.
      closeAllLocked();
      initialised_ = false;
      return false;
    }
    // Must follow run(), which sets the index back to 0.
    thread->setThreadIndex(index);
    threads_[index] = Entry{std::move(thread), false};
  }
  initialised_ = true;
  return true;
}

void ThreadPool::closeAllLocked() {
  // All threads are told to stop before the first is joined, so they wind down side by side
  // instead of one after the other.
  for (auto& entry : threads_) entry.second.thread->stop();
  for (auto& entry : threads_) entry.second.thread->terminate();
  threads_.clear();
  activeCount_ = 0;
  initialised_ = false;
}

void ThreadPool::closeAllThreads() {
  DleLock lock(mutex_);
  if (!initialised_) return;
  closeAllLocked();
}

void ThreadPool::pauseAllThreads() {
  DleLock lock(mutex_);
  if (!initialised_) return;
  // The active flags stay as they are, so resumeActiveThreads can later restart the same threads.
  for (auto& entry : threads_) entry.second.thread->pause();
  while (true) {
    bool allIdle = true;
    for (auto& entry : threads_) {
      const ThreadState state = entry.second.thread->state();
      // A stopped thread refuses pause() and would never become kPaused, so it has to count as
      // idle or this loop would not end.
      allIdle &= state == ThreadState::kPaused || state == ThreadState::kStopped;
    }
    if (allIdle) return;
    dleSleepMs(kPausePollMs);
  }
}

std::uint32_t ThreadPool::getActiveThreadCount() const {
  DleLock lock(mutex_);
  return activeCount_;
}

std::uint32_t ThreadPool::getThreadCount() const {
  DleLock lock(mutex_);
  return static_cast<std::uint32_t>(threads_.size());
}

void ThreadPool::terminateJobOfThread(std::uint32_t index) {
  DleLock lock(mutex_);
  auto found = threads_.find(index);
  if (found != threads_.end()) found->second.thread->forceTerminateJob();
}

void ThreadPool::deactivateLastThread() {
  DleLock lock(mutex_);
  for (auto it = threads_.rbegin(); it != threads_.rend(); ++it) {
    if (it->second.active) {
      dleTrace("deactivating a thread - %u", it->first);
      // Does not wait for the thread to become idle. With threads 0 to 3 and 0 and 1 active, this
      // pauses 1, and activateNextThread would pick 1 again.
      it->second.thread->pause();
      it->second.active = false;
      --activeCount_;
      return;
    }
  }
}

void ThreadPool::activateNextThread() {
  dleTrace("inside activate next thread api");
  DleLock lock(mutex_);
  for (auto& entry : threads_) {
    if (!entry.second.active) {
      dleTrace("activating a thread - %u", entry.first);
      entry.second.thread->resume();
      entry.second.active = true;
      ++activeCount_;
      return;
    }
  }
}

void ThreadPool::resumeActiveThreads() {
  DleLock lock(mutex_);
  for (auto& entry : threads_) {
    if (entry.second.active) entry.second.thread->resume();
  }
}

void ThreadPool::activateAllThreads() {
  DleLock lock(mutex_);
  for (auto& entry : threads_) {
    entry.second.thread->resume();
    entry.second.active = true;
  }
  // Set rather than incremented, because some threads may have been active already.
  activeCount_ = static_cast<std::uint32_t>(threads_.size());
  dleInfo("thread count is %u and active thread count is %u",
          static_cast<unsigned>(threads_.size()), activeCount_);
}

bool ThreadPool::threadState(std::uint32_t index, ThreadState* out) const {
  DleLock lock(mutex_);
  auto found = threads_.find(index);
  if (found == threads_.end()) return false;
  *out = found->second.thread->state();
  return true;
}

}  // namespace hfq

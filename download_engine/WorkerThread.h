#pragma once
// WorkerThread: one thread that takes jobs from one queue of a JobPoolContainer (job type 0:
// download jobs, 1: serializer jobs) and executes them; ThreadPool (ThreadPool.h) holds the
// download threads of a download.
//
// The ThreadState word is atomic: controlling threads write it, the thread procedure polls it on
// every pass. The thread's mutex guards the current-job pointer and every call from another
// thread into the current job; execute() runs without it. An idle or paused thread waits
// at most DleTimings::workerIdleSleepMs between looks, and is woken at once when a job is queued
// or its state is changed.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "download_engine/BaseJob.h"
#include "download_engine/DleMutex.h"
#include "framework/util/ThreadAnnotations.h"

namespace hfq {

class JobPoolContainer;

enum class ThreadState : std::uint32_t {
  kPausing = 0,
  kPaused = 1,  // paused or idle
  kStopping = 2,
  kStopped = 3,
  kRunning = 4,
};

class IThread {
 public:
  virtual bool run() = 0;
  virtual bool pause() = 0;
  virtual bool resume() = 0;
  virtual bool stop() = 0;
  virtual bool isAlive() = 0;  // unused by the engine; always true

 protected:
  ~IThread() = default;
};

class WorkerThread : public IThread {
 public:
  WorkerThread() = default;
  virtual ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Refuses job types other than 0 and 1 and a null container.
  [[nodiscard]] bool init(std::uint32_t jobType, JobPoolContainer* container);
  bool run() override;
  bool pause() override;
  bool resume() override;
  bool stop() override;
  bool isAlive() override { return true; }
  // terminate() on the current job (hang handling).
  void forceTerminateJob();
  // Stops the current job (forcing it after a while), joins the thread; true.
  bool terminate();

  ThreadState state() const { return state_.load(); }
  std::uint32_t threadIndex() const { return threadIndex_.load(); }
  void setThreadIndex(std::uint32_t index) { threadIndex_.store(index); }

 private:
  void threadProc();
  void giveBack(std::unique_ptr<BaseJob> job);

  // Constant after init.
  bool initialised_ = false;
  std::uint32_t jobType_ = 0;
  JobPoolContainer* container_ = nullptr;
  // Owned by the controlling thread (run/terminate).
  std::thread thread_;
  DleMutex mutex_;
  // The job being executed (owned by threadProc meanwhile); calls into it from other threads hold
  // mutex_, so it is never deleted under them.
  BaseJob* currentJob_ KPS_GUARDED_BY(mutex_) = nullptr;
  // Atomic.
  std::atomic<ThreadState> state_{ThreadState::kPaused};
  std::atomic<std::uint32_t> threadIndex_{0};
};

}  // namespace hfq

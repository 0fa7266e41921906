#pragma once
// ThreadPool: the download threads of one download, by thread index, each active or not. Threads
// are created inactive and idle; the manager activates all or half of them and adds or removes one
// at a time; only active threads are resumed.
//
// Thread rule: the pool mutex guards the map, the active flags and the counts; pauseAllThreads
// holds it while it waits for the threads to become idle.

#include <cstdint>
#include <map>
#include <memory>

#include "download_engine/DleMutex.h"
#include "download_engine/WorkerThread.h"
#include "framework/util/ThreadAnnotations.h"

namespace hfq {

class JobPoolContainer;

class ThreadPool {
 public:
  explicit ThreadPool(JobPoolContainer* container) : container_(container) {}
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Closes all threads, then makes and runs `count` inactive download threads (0 is fine).
  [[nodiscard]] bool createThreads(std::uint32_t count);
  void closeAllThreads();
  // Pauses every thread and waits until each is idle.
  void pauseAllThreads();
  std::uint32_t getActiveThreadCount() const;
  std::uint32_t getThreadCount() const;
  void terminateJobOfThread(std::uint32_t index);
  void deactivateLastThread();
  void activateNextThread();
  void resumeActiveThreads();
  void activateAllThreads();
  // ThreadState of a thread; false when the pool does not hold it.
  bool threadState(std::uint32_t index, ThreadState* out) const;

 private:
  struct Entry {
    std::unique_ptr<WorkerThread> thread;
    bool active = false;
  };
  void closeAllLocked() KPS_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  JobPoolContainer* const container_;
  mutable DleMutex mutex_;
  std::map<std::uint32_t, Entry> threads_ KPS_GUARDED_BY(mutex_);
  std::uint32_t activeCount_ KPS_GUARDED_BY(mutex_) = 0;
  bool initialised_ KPS_GUARDED_BY(mutex_) = false;
};

}  // namespace hfq

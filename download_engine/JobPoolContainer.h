#pragma once
// JobQueue and JobPoolContainer: the two job queues of a download. Queue 0 holds download jobs,
// queue 1 serializer jobs. Jobs move as std::unique_ptr: a queue owns the jobs it holds; a job
// taken from it belongs to the thread that took it until that thread drops it or gives it back.
//
// Thread rule: every push, pop and count takes the queue's own mutex; no two queue mutexes are
// ever held together. Jobs are deleted outside the mutex.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>

#include "download_engine/BaseJob.h"
#include "download_engine/DleMutex.h"
#include "framework/util/ThreadAnnotations.h"

namespace hfq {

class JobQueue {
 public:
  JobQueue() = default;
  ~JobQueue() = default;
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  void pushBack(std::unique_ptr<BaseJob> job) KPS_LOCKS_EXCLUDED(mutex_);
  void pushFront(std::unique_ptr<BaseJob> job) KPS_LOCKS_EXCLUDED(mutex_);
  // The front job, or null when empty.
  std::unique_ptr<BaseJob> popFront() KPS_LOCKS_EXCLUDED(mutex_);
  std::uint32_t count() const KPS_LOCKS_EXCLUDED(mutex_);

 private:
  mutable DleMutex mutex_;
  std::deque<std::unique_ptr<BaseJob>> jobs_ KPS_GUARDED_BY(mutex_);
};

class Segment;

class JobPoolContainer {
 public:
  JobPoolContainer() = default;
  virtual ~JobPoolContainer();
  JobPoolContainer(const JobPoolContainer&) = delete;
  JobPoolContainer& operator=(const JobPoolContainer&) = delete;

  // The queue takes the job. Null job: logged, false. A queue other than 0 and 1 takes nothing
  // (the job is deleted; true).
  [[nodiscard]] bool enqueueJob(std::unique_ptr<BaseJob> job, std::uint32_t queue);
  [[nodiscard]] bool enqueueJobAtFront(std::unique_ptr<BaseJob> job, std::uint32_t queue);
  // Hands the front job to the caller; false when empty or out is null.
  [[nodiscard]] bool popNextJob(std::unique_ptr<BaseJob>* out, std::uint32_t queue);
  // Jobs in queue 0 (argument 0) or queue 1 (any other argument).
  std::uint32_t getJobCount(std::uint32_t queue) const;
  // Deletes every job of queue 0, then queue 1.
  void clear();

  // Idle worker threads: workSignal() is a number that changes whenever a job is queued or
  // wake() is called; waitForWork waits up to `ms` for it to differ from `seen`.
  std::uint64_t workSignal() const;
  void waitForWork(std::uint64_t seen, std::uint32_t ms) const;
  void wake();

  // Makes, initialises and queues a download job (front or back of queue 0).
  [[nodiscard]] bool createAndAddDownloadingJob(Segment* segment, std::uint32_t jobId,
                                                std::uint64_t bytesDone, bool atFront);
  // Makes, initialises and queues a serializer job at the back of queue 1. `reservedBytes`: chunk
  // memory already counted for it (DownloadGlobalData::reserveChunkMemory), which the job takes
  // over (given back here when no job is made); 0 = the job counts its memory itself.
  // Makes and queues a finishing job (FileSerializerJob::initializeWritten) for a written and
  // accepted segment; `reservedBytes` as above.
  [[nodiscard]] bool createAndAddFinishingJob(Segment* segment, std::uint32_t jobId,
                                              std::uint64_t reservedBytes);
  [[nodiscard]] bool createAndAddSerializationJob(Segment* segment, std::uint32_t jobId,
                                                  std::uint32_t chunkOffset, std::uint32_t length,
                                                  std::uint64_t fileOffset, bool lastChunk,
                                                  std::uint64_t reservedBytes = 0);

 protected:
  // The download the jobs work for (DownloadGlobalData sets itself).
  DownloadGlobalData* owner_ = nullptr;

 private:
  JobQueue queues_[2];
  mutable DleMutex signalMutex_;
  mutable std::condition_variable_any signalChanged_;
  std::uint64_t signal_ KPS_GUARDED_BY(signalMutex_) = 0;
};

}  // namespace hfq

#pragma once
// JobQueue and JobPoolContainer: the two job queues of a download. Queue 0 holds download jobs,
// queue 1 serializer jobs. A queue owns the jobs it holds; a job taken from it belongs to the
// thread that took it until that thread deletes it or gives it back.
//
// Thread rule: every push, pop and count takes the queue's own mutex; no two queue mutexes are
// ever held together. Jobs are deleted outside the mutex.

#include <cstdint>
#include <deque>

#include "download_engine/BaseJob.h"
#include "download_engine/DleMutex.h"

namespace hfq {

class JobQueue {
 public:
  JobQueue() = default;
  ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  void pushBack(BaseJob* job);
  void pushFront(BaseJob* job);
  // The front job, or null when empty.
  BaseJob* popFront();
  std::uint32_t count() const;

 private:
  mutable DleMutex mutex_;
  // Guarded by mutex_.
  std::deque<BaseJob*> jobs_;
};

class Segment;

class JobPoolContainer {
 public:
  JobPoolContainer() = default;
  virtual ~JobPoolContainer();
  JobPoolContainer(const JobPoolContainer&) = delete;
  JobPoolContainer& operator=(const JobPoolContainer&) = delete;

  // Null job: logged, false. A queue other than 0 and 1 is ignored (true, nothing queued).
  [[nodiscard]] bool enqueueJob(BaseJob* job, std::uint32_t queue);
  [[nodiscard]] bool enqueueJobAtFront(BaseJob* job, std::uint32_t queue);
  // Takes the front job; false when empty or out is null.
  [[nodiscard]] bool popNextJob(BaseJob** out, std::uint32_t queue);
  // Jobs in queue 0 (argument 0) or queue 1 (any other argument).
  std::uint32_t getJobCount(std::uint32_t queue) const;
  // Deletes every job of queue 0, then queue 1.
  void clear();

  // Makes, initialises and queues a download job (front or back of queue 0).
  [[nodiscard]] bool createAndAddDownloadingJob(Segment* segment, std::uint32_t jobId,
                                                std::uint64_t bytesDone, bool atFront);
  // Makes, initialises and queues a serializer job at the back of queue 1.
  [[nodiscard]] bool createAndAddSerializationJob(Segment* segment, std::uint32_t jobId,
                                                  std::uint32_t chunkOffset, std::uint32_t length,
                                                  std::uint64_t fileOffset, bool lastChunk);

 protected:
  // The download the jobs work for (DownloadGlobalData sets itself).
  DownloadGlobalData* owner_ = nullptr;

 private:
  JobQueue queues_[2];
};

}  // namespace hfq

/*
 * Moves jobs between threads through two locked queues and a counter that wakes idle workers. The
 * createAndAdd methods build a job, initialise it against the owner and segment, and hand it to
 * enqueueJob or enqueueJobAtFront, which push first and then call wake. A worker should read
 * workSignal, look for a job with popNextJob, and only then call waitForWork with the number it
 * read. In that order a job queued between the look and the wait is not missed.
 */
#include "download_engine/JobPoolContainer.h"

#include <chrono>

#include "download_engine/DleLog.h"
#include "download_engine/DownloadGlobalData.h"
#include "download_engine/DownloadJob.h"
#include "download_engine/FileSerializerJob.h"
#include "download_engine/Segment.h"

namespace hfq {

void JobQueue::pushBack(std::unique_ptr<BaseJob> job) {
  DleLock lock(mutex_);
  jobs_.push_back(std::move(job));
}

void JobQueue::pushFront(std::unique_ptr<BaseJob> job) {
  DleLock lock(mutex_);
  jobs_.push_front(std::move(job));
}

std::unique_ptr<BaseJob> JobQueue::popFront() {
  DleLock lock(mutex_);
  if (jobs_.empty()) return nullptr;
  // The pointer is moved out before pop_front destroys the slot, so the job outlives its place in
  // the queue.
  std::unique_ptr<BaseJob> job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

std::uint32_t JobQueue::count() const {
  DleLock lock(mutex_);
  return static_cast<std::uint32_t>(jobs_.size());
}

JobPoolContainer::~JobPoolContainer() { clear(); }

bool JobPoolContainer::enqueueJob(std::unique_ptr<BaseJob> job, std::uint32_t queue) {
  if (job == nullptr) {
    dleError("JobPoolContainer::enqueueJob : invalid parameters. ");
    return false;
  }
  if (queue <= kSerializerQueue) queues_[queue].pushBack(std::move(job));
  // The wake follows the push, so a worker that sees the new signal can already find the job.
  wake();
  return true;
}

bool JobPoolContainer::enqueueJobAtFront(std::unique_ptr<BaseJob> job, std::uint32_t queue) {
  if (job == nullptr) {
    dleError("JobPoolContainer::enqueueJobAtFront : invalid parameters. ");
    return false;
  }
  if (queue <= kSerializerQueue) queues_[queue].pushFront(std::move(job));
  wake();
  return true;
}

bool JobPoolContainer::popNextJob(std::unique_ptr<BaseJob>* out, std::uint32_t queue) {
  if (out == nullptr) {
    dleError("JobPoolContainer::popNextJob : invalid parameters. ");
    return false;
  }
  if (queue > kSerializerQueue) return false;
  *out = queues_[queue].popFront();
  return *out != nullptr;
}

std::uint32_t JobPoolContainer::getJobCount(std::uint32_t queue) const {
  // Unlike popNextJob, which refuses an unknown queue number, this maps every number but
  // kDownloadQueue to the serializer queue, so the index stays within the array.
  return queues_[queue == kDownloadQueue ? kDownloadQueue : kSerializerQueue].count();
}

void JobPoolContainer::clear() {
  for (JobQueue& queue : queues_) {
    // Each job is deleted here, outside the queue's mutex (its destructor may count in the
    // download's figures).
    while (queue.popFront() != nullptr) {
    }
  }
}

bool JobPoolContainer::createAndAddDownloadingJob(Segment* segment, std::uint32_t jobId,
                                                  std::uint64_t bytesDone, bool atFront) {
  if (segment == nullptr) {
    dleTrace("JobPoolContainer::createAndAddDownloadingJob : invalid param");
    return false;
  }
  auto job = std::make_unique<DownloadJob>(jobId);
  // When initialisation fails, the local unique_ptr deletes the job and no queue has seen it.
  if (!job->initialize(owner_, segment, bytesDone)) return false;
  return atFront ? enqueueJobAtFront(std::move(job), kDownloadQueue)
                 : enqueueJob(std::move(job), kDownloadQueue);
}

bool JobPoolContainer::createAndAddFinishingJob(Segment* segment, std::uint32_t jobId,
                                                std::uint64_t reservedBytes) {
  auto job = std::make_unique<FileSerializerJob>(jobId);
  // The null test comes first, so initializeWritten never gets a null segment.
  if (segment == nullptr || !job->initializeWritten(owner_, segment, reservedBytes)) {
    // No job took over the reservation, so it is returned to the owner here; otherwise these bytes
    // would stay counted against the download's chunk memory. Zero means that nothing was reserved
    // beforehand.
    if (reservedBytes > 0 && owner_ != nullptr) owner_->releaseChunkMemory(reservedBytes);
    return false;
  }
  return enqueueJob(std::move(job), kSerializerQueue);
}

bool JobPoolContainer::createAndAddSerializationJob(Segment* segment, std::uint32_t jobId,
                                                    std::uint32_t chunkOffset, std::uint32_t length,
                                                    std::uint64_t fileOffset, bool lastChunk,
                                                    std::uint64_t reservedBytes) {
  auto job = std::make_unique<FileSerializerJob>(jobId);
  if (segment == nullptr || !job->initialize(owner_, segment, fileOffset, length, chunkOffset,
                                             lastChunk, reservedBytes)) {
    if (segment == nullptr) {
      dleTrace("JobPoolContainer::createAndAddSerializationJob : invalid param");
    }
    // Covers both a null segment and a failed initialize: the caller hands over its reservation
    // with the call and must not release it again after false.
    if (reservedBytes > 0 && owner_ != nullptr) owner_->releaseChunkMemory(reservedBytes);
    return false;
  }
  if (!enqueueJob(std::move(job), kSerializerQueue)) {
    dleTrace("DownloadGlobalData::createAndAddSerializationJob : failed to create a job");
    return false;
  }
  return true;
}

std::uint64_t JobPoolContainer::workSignal() const {
  DleLock lock(signalMutex_);
  return signal_;
}

void JobPoolContainer::waitForWork(std::uint64_t seen, std::uint32_t ms) const {
  DleLock lock(signalMutex_);
  // If a worker read 7 and a push has since made the signal 8, this returns at once instead of
  // sleeping through the new job.
  if (signal_ != seen) return;
  // One wait without a loop: it may end by a wake, the timeout or spuriously, so the caller has to
  // look at the queues again whatever the reason.
  signalChanged_.wait_for(signalMutex_, std::chrono::milliseconds(ms));
}

void JobPoolContainer::wake() {
  {
    DleLock lock(signalMutex_);
    // Changed under the mutex that waitForWork holds from its comparison until it sleeps, so an
    // increment cannot slip in between the two.
    ++signal_;
  }
  signalChanged_.notify_all();
}

}  // namespace hfq

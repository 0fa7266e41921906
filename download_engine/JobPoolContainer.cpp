#include "download_engine/JobPoolContainer.h"

#include "download_engine/DleLog.h"
#include "download_engine/DownloadJob.h"
#include "download_engine/FileSerializerJob.h"
#include "download_engine/Segment.h"

namespace hfq {

JobQueue::~JobQueue() {
  while (BaseJob* job = popFront()) delete job;
}

void JobQueue::pushBack(BaseJob* job) {
  DleLock lock(mutex_);
  jobs_.push_back(job);
}

void JobQueue::pushFront(BaseJob* job) {
  DleLock lock(mutex_);
  jobs_.push_front(job);
}

BaseJob* JobQueue::popFront() {
  DleLock lock(mutex_);
  if (jobs_.empty()) return nullptr;
  BaseJob* job = jobs_.front();
  jobs_.pop_front();
  return job;
}

std::uint32_t JobQueue::count() const {
  DleLock lock(mutex_);
  return static_cast<std::uint32_t>(jobs_.size());
}

JobPoolContainer::~JobPoolContainer() { clear(); }

bool JobPoolContainer::enqueueJob(BaseJob* job, std::uint32_t queue) {
  if (job == nullptr) {
    dleError("JobPoolContainer::enqueueJob : invalid parameters. ");
    return false;
  }
  if (queue <= kSerializerQueue) queues_[queue].pushBack(job);
  return true;
}

bool JobPoolContainer::enqueueJobAtFront(BaseJob* job, std::uint32_t queue) {
  if (job == nullptr) {
    dleError("JobPoolContainer::enqueueJobAtFront : invalid parameters. ");
    return false;
  }
  if (queue <= kSerializerQueue) queues_[queue].pushFront(job);
  return true;
}

bool JobPoolContainer::popNextJob(BaseJob** out, std::uint32_t queue) {
  if (out == nullptr) {
    dleError("JobPoolContainer::popNextJob : invalid parameters. ");
    return false;
  }
  if (queue > kSerializerQueue) return false;
  *out = queues_[queue].popFront();
  return *out != nullptr;
}

std::uint32_t JobPoolContainer::getJobCount(std::uint32_t queue) const {
  return queues_[queue == kDownloadQueue ? kDownloadQueue : kSerializerQueue].count();
}

void JobPoolContainer::clear() {
  for (JobQueue& queue : queues_) {
    while (BaseJob* job = queue.popFront()) delete job;  // deleted outside the queue's mutex
  }
}

bool JobPoolContainer::createAndAddDownloadingJob(Segment* segment, std::uint32_t jobId,
                                                  std::uint64_t bytesDone, bool atFront) {
  if (segment == nullptr) {
    dleTrace("JobPoolContainer::createAndAddDownloadingJob : invalid param");
    return false;
  }
  auto* job = new DownloadJob(jobId);
  if (!job->initialize(owner_, segment, bytesDone)) {
    delete job;
    return false;
  }
  const bool queued =
      atFront ? enqueueJobAtFront(job, kDownloadQueue) : enqueueJob(job, kDownloadQueue);
  if (!queued) delete job;
  return queued;
}

bool JobPoolContainer::createAndAddSerializationJob(Segment* segment, std::uint32_t jobId,
                                                    std::uint32_t chunkOffset, std::uint32_t length,
                                                    std::uint64_t fileOffset, bool lastChunk) {
  if (segment == nullptr) {
    dleTrace("JobPoolContainer::createAndAddSerializationJob : invalid param");
    return false;
  }
  auto* job = new FileSerializerJob(jobId);
  if (!job->initialize(owner_, segment, fileOffset, length, chunkOffset, lastChunk)) {
    delete job;
    return false;
  }
  if (!enqueueJob(job, kSerializerQueue)) {
    delete job;
    dleTrace("DownloadGlobalData::createAndAddSerializationJob : failed to create a job");
    return false;
  }
  return true;
}

}  // namespace hfq

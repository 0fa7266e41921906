#pragma once
// BaseJob: a unit of transfer work of one download, taken from a JobPoolContainer queue and
// executed by a WorkerThread. DownloadJob fetches one segment; FileSerializerJob writes one chunk.
//
// The JobState word is atomic: the executing thread polls it while controlling threads (pool,
// manager, client) change it through pauseJob/resumeJob/stopJob/terminate, which the worker
// thread's mutex serialises. execute() itself runs without that mutex.

#include <atomic>
#include <cstdint>

namespace hfq {

class DownloadGlobalData;
class Segment;

enum class JobState : std::uint32_t {
  kPauseRequested = 0,
  kReady = 1,
  kStopRequested = 2,
  kStopped = 3,
  kRunning = 4,
  kDone = 5,
  kError = 7,    // unrecoverable ("ERROR_STATE")
  kBackoff = 8,  // paused by a back-off answer ("PAUSED_STATE")
};

// Answers of execute().
enum class JobResult : std::uint32_t { kDone = 0, kFailed = 1, kPaused = 2, kCancelled = 3 };

// Job types (the queue a worker thread serves).
inline constexpr std::uint32_t kDownloadQueue = 0;
inline constexpr std::uint32_t kSerializerQueue = 1;

class BaseJob {
 public:
  explicit BaseJob(std::uint32_t jobId) : jobId_(jobId) {}
  virtual ~BaseJob() = default;
  BaseJob(const BaseJob&) = delete;
  BaseJob& operator=(const BaseJob&) = delete;

  virtual JobResult execute(std::uint32_t threadIndex) = 0;
  virtual bool pauseJob();
  virtual bool resumeJob();
  virtual bool stopJob();
  virtual bool terminate() = 0;
  virtual bool reset() = 0;

  JobState state() const { return state_.load(); }
  void setState(JobState state) { state_.store(state); }
  std::uint32_t jobId() const { return jobId_; }
  std::uint32_t threadIndex() const { return threadIndex_.load(); }
  Segment* segment() const { return segment_; }

 protected:
  const std::uint32_t jobId_;
  std::atomic<JobState> state_{JobState::kReady};
  std::atomic<std::uint32_t> threadIndex_{0};
  // Set by initialize, before the job is queued; read by the thread that runs it.
  DownloadGlobalData* global_ = nullptr;  // not owned
  Segment* segment_ = nullptr;            // not owned (the SegmentPool owns segments)
};

}  // namespace hfq

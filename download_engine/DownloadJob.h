#pragma once
// DownloadJob: fetches the bytes of one Segment into its buffer through the job's own
// HttpCommunicator, hands them to FileSerializerJobs in chunks of at least 256 KiB, and asks the
// client to validate the whole segment (event 2) before its last chunk is queued. In single-stream
// mode it fetches the whole file with one GET, cutting it into pool segments of the segment size.
//
// Partial chunks are copied into their serializer jobs, so a segment fetched again (after a
// refused validation or a failure) never writes into bytes another job still reads.
// Thread rule: execute() runs on one worker thread; terminate() may come from another thread.

#include <atomic>
#include <cstdint>

#include "download_engine/BaseJob.h"
#include "download_engine/HttpCommunicator.h"

namespace hfq {

// Bytes that make a partial chunk.
inline constexpr std::uint64_t kSerializerChunkBytes = 262144;

class DownloadJob : public BaseJob {
 public:
  explicit DownloadJob(std::uint32_t jobId) : BaseJob(jobId) {}
  ~DownloadJob() override = default;

  // Both pointers needed. Bytes done and chunk offset start at bytesDone.
  [[nodiscard]] bool initialize(DownloadGlobalData* global, Segment* segment,
                                std::uint64_t bytesDone);
  JobResult execute(std::uint32_t threadIndex) override;
  bool terminate() override;
  bool reset() override;

  std::uint64_t bytesDone() const { return bytesDone_; }

 private:
  bool downloadAllPendingBytesForOneSegment(bool* completed);
  bool downloadAllPendingBytesForWholeFile(bool* completed);
  bool validateSegment(Segment* segment);
  // Waits until `bytes` of chunk memory are counted for this job's next chunk; false when the job
  // is paused, stopped or terminated first.
  bool reserveChunkMemory(std::uint64_t bytes);
  bool queueChunk(std::uint64_t chunkOffset, std::uint64_t length, bool lastChunk);
  // Single stream: queues the chunk read so far (pendingBytes_ at chunkOffset_) for writing.
  bool queueWholeFileChunk();
  bool takeNewChunkSegment(std::uint64_t start, std::uint64_t size, std::uint64_t id);
  bool segmentBeforeStart() const;

  std::atomic<bool> terminate_{false};
  // Owned by the executing thread.
  std::uint64_t bytesDone_ = 0;
  std::uint64_t pendingBytes_ = 0;
  std::uint64_t chunkOffset_ = 0;
  std::uint64_t chunkNumber_ = 0;
  HttpCommunicator communicator_;
};

}  // namespace hfq

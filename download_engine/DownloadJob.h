#pragma once
// DownloadJob: fetches the bytes of one Segment into its buffer through the job's own
// HttpCommunicator and writes them itself, in chunks of at least 256 KiB, at their offsets of the
// output file (positioned writes, so the download threads write side by side), claiming each
// written chunk's progress for the resume file. It asks the client to validate the whole segment
// (event 2) before its last chunk is written and again (event 3) once it is written; an accepted
// segment goes to the serializer as a finishing job (resume file, end state), a refused one is
// queued again from its first byte. In single-stream mode it fetches the whole file with one GET,
// cutting it into pool segments of the segment size.
//
// Chunks are views of the segment's buffer, never copies; the buffer is reused for a later
// segment once the segment is finished.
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
  // Writes `length` bytes of the segment's buffer at `chunkOffset` to the output file and claims
  // them; false (job error recorded) when the write fails.
  bool writeChunk(std::uint64_t chunkOffset, std::uint64_t length, std::uint64_t fileOffset);
  // The segment's bytes are all written: asks the client again (event 3), then hands the segment
  // to the serializer, or queues it again from its first byte when refused. False when neither
  // could be done.
  bool finishSegment();
  // Gives the segment a buffer (a spare one of the download when there is one).
  bool acquireBuffer(std::uint64_t size);
  bool takeNewChunkSegment(std::uint64_t start, std::uint64_t size, std::uint64_t id);
  bool segmentBeforeStart() const;
  // Where the segment's first byte goes in the output file.
  std::uint64_t segmentFileOffset() const;

  std::atomic<bool> terminate_{false};
  // Owned by the executing thread.
  std::uint64_t bytesDone_ = 0;
  std::uint64_t pendingBytes_ = 0;
  std::uint64_t chunkOffset_ = 0;
  std::uint64_t chunkNumber_ = 0;
  HttpCommunicator communicator_;
};

}  // namespace hfq

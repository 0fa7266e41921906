#pragma once
// FileSerializerJob: writes one chunk of a segment into the output file and records the segment's
// progress in the resume file. The last chunk of a segment asks the client again whether the
// whole segment is valid (event 3): accepted, the segment's slot is freed; refused, the segment is
// reset and a new download job for it goes to the front of the download queue.
//
// A partial chunk owns a copy of its bytes; the last chunk reads the segment's buffer, which no
// other job uses once its download job has handed it over.
//
// A finishing job (initializeWritten) is made for a segment whose download thread has already
// written every byte, claimed its progress and had it accepted (event 3): it only does what must
// be serial: it counts the segment as done and asks for the claimed progress to be made durable
// in the resume file (on the download's flusher thread, one flush for every finishing job
// waiting at once). A buffer the segment still holds is kept for a later segment.
// Thread rule: execute() runs on one worker thread (normally the serializer thread; a download
// thread when the job was given back after a failed write).

#include <cstdint>
#include <memory>

#include "download_engine/BaseJob.h"
#include "download_engine/DownloadErrorHandler.h"

namespace hfq {

class FileSerializerJob : public BaseJob {
 public:
  explicit FileSerializerJob(std::uint32_t jobId) : BaseJob(jobId) {}
  ~FileSerializerJob() override;

  // Both pointers needed. A partial chunk (lastChunk false) copies its bytes now. The job counts
  // the memory it holds in the download's bytesInFlight, or takes over `reservedBytes` already
  // counted (on failure the reservation stays with the caller).
  [[nodiscard]] bool initialize(DownloadGlobalData* global, Segment* segment,
                                std::uint64_t fileOffset, std::uint32_t length,
                                std::uint32_t chunkOffset, bool lastChunk,
                                std::uint64_t reservedBytes = 0);
  // A finishing job for a written and accepted segment; counts as `reservedBytes` against the
  // chunk bound (taken over; on failure it stays with the caller).
  [[nodiscard]] bool initializeWritten(DownloadGlobalData* global, Segment* segment,
                                       std::uint64_t reservedBytes);
  JobResult execute(std::uint32_t threadIndex) override;
  bool terminate() override { return true; }
  bool reset() override { return true; }

  JobErrorRecord lastError() const { return error_; }

 private:
  bool initialised_ = false;
  std::uint32_t chunkOffset_ = 0;
  std::uint32_t length_ = 0;
  std::uint64_t fileOffset_ = 0;
  bool lastChunk_ = true;
  bool written_ = false;  // a finishing job
  std::uint64_t segmentId_ = 0;
  std::uint64_t heldBytes_ = 0;           // counted in the download's bytesInFlight
  std::unique_ptr<std::uint8_t[]> copy_;  // the bytes of a partial chunk
  JobErrorRecord error_;
};

}  // namespace hfq

/*
 * Brings the bytes of a segment to their final state: written to the output file, recorded as
 * progress, and accepted or refused by the client. A job is set up either with bytes still to
 * write or, through initializeWritten, for a segment already on disk, and execute follows the
 * matching path. Set-up registers the job and its memory in the counters of DownloadGlobalData,
 * and the destructor takes them back. Once a segment's slot is freed, the job drops its pointer
 * and must not touch the segment again.
 */
#include "download_engine/FileSerializerJob.h"

#include <cstring>
#include <new>

#include "download_engine/DleLog.h"
#include "download_engine/DownloadGlobalData.h"
#include "download_engine/Segment.h"

namespace hfq {
namespace {
constexpr std::int64_t kSegmentValidationCode = 417;
}  // namespace

// A job whose set-up did not succeed gives nothing back, so a reservation that stayed with the
// caller is not released twice.
FileSerializerJob::~FileSerializerJob() {
  if (initialised_) {
    global_->chunksInFlight.fetch_sub(1);
    global_->releaseChunkMemory(heldBytes_);
    global_->chunkJobEnded();
  }
}

bool FileSerializerJob::initializeWritten(DownloadGlobalData* global, Segment* segment,
                                          std::uint64_t reservedBytes) {
  // A second set-up is refused because it would count the job twice in chunksInFlight.
  if (global == nullptr || segment == nullptr || initialised_) {
    dleError("FileSerializerJob::initialize : invalid parameters");
    return false;
  }
  global_ = global;
  segment_ = segment;
  segmentId_ = segment->id();
  fileOffset_ = 0;
  length_ = 0;
  chunkOffset_ = 0;
  lastChunk_ = true;
  written_ = true;
  // Already part of bytesInFlight through the caller's reservation, so it is noted here but not
  // added again.
  heldBytes_ = reservedBytes;
  global_->chunksInFlight.fetch_add(1);
  initialised_ = true;
  return true;
}

bool FileSerializerJob::initialize(DownloadGlobalData* global, Segment* segment,
                                   std::uint64_t fileOffset, std::uint32_t length,
                                   std::uint32_t chunkOffset, bool lastChunk,
                                   std::uint64_t reservedBytes) {
  if (global == nullptr || segment == nullptr) {
    dleError("FileSerializerJob::initialize : invalid parameters");
    initialised_ = false;
    return false;
  }
  // The range check adds in 64 bits: offset 4294967290 plus length 10 gives 4294967300, where a
  // 32-bit sum would wrap to 4 and pass.
  if (!lastChunk) {
    // A partial chunk keeps its own bytes: the segment may be fetched again meanwhile.
    if (segment->buffer() == nullptr ||
        static_cast<std::uint64_t>(chunkOffset) + length > segment->bufferSize()) {
      dleError("FileSerializerJob::initialize : chunk outside the segment's buffer");
      return false;
    }
    copy_.reset(new (std::nothrow) std::uint8_t[length == 0 ? 1 : length]);
    if (!copy_) {
      dleError("FileSerializerJob::initialize : no memory for a chunk of %u bytes", length);
      return false;
    }
    std::memcpy(copy_.get(), segment->buffer() + chunkOffset, length);
  }
  global_ = global;
  segment_ = segment;
  segmentId_ = segment->id();
  fileOffset_ = fileOffset;
  length_ = length;
  chunkOffset_ = chunkOffset;
  lastChunk_ = lastChunk;
  // Setting up the same job again replaces its chunk but does not count it a second time.
  if (!initialised_) {
    if (reservedBytes > 0) {
      heldBytes_ = reservedBytes;  // counted by the reservation already
    } else {
      // The last chunk keeps the whole segment buffer alive, a partial one just its copy. With a
      // 1000-byte buffer and chunks of 250, a partial chunk counts 250 and the last one 1000.
      heldBytes_ = lastChunk ? segment->bufferSize() : length;
      global_->bytesInFlight.fetch_add(heldBytes_);
    }
    global_->chunksInFlight.fetch_add(1);
  }
  initialised_ = true;
  return true;
}

JobResult FileSerializerJob::execute(std::uint32_t threadIndex) {
  (void)threadIndex;
  if (!initialised_) return JobResult::kFailed;
  state_.store(JobState::kRunning);
  if (written_) {
    std::uint64_t size = 0;
    // The buffer and the size are taken from the segment before its slot is freed, as the slot may
    // then serve another segment.
    std::unique_ptr<std::uint8_t[]> buffer = segment_->releaseBuffer(&size);
    global_->keepSpareBuffer(std::move(buffer), size);
    global_->releaseChunkMemory(heldBytes_);
    // Zeroed so that the destructor does not release the same bytes again.
    heldBytes_ = 0;
    // Finishing jobs that wait together share one flush: the last of them makes it.
    global_->segmentFinishedUnflushed(segment_->size());
    global_->bytesDownloaded.fetch_add(segment_->size());
    (void)global_->segmentPool().freeSegmentInPool(segmentId_);
    // Lowered last, so whoever sees the count reach zero finds this segment's bytes already added.
    global_->segmentsLeft.fetch_sub(1);
    segment_ = nullptr;
    state_.store(JobState::kDone);
    return JobResult::kDone;
  }
  const std::uint8_t* bytes = lastChunk_ ? segment_->buffer() + chunkOffset_ : copy_.get();
  // On failure the segment and the job's fields stay as they are, so running the job again writes
  // the same bytes to the same place.
  if (bytes == nullptr || !global_->getFileHandler().writeAt(fileOffset_, bytes, length_)) {
    global_->getFileHandler().getError(&error_);
    if (error_.type == DleErrorType::kNone) {
      // A write refused before it reached the disk (no open file) is still a file failure.
      error_.type = DleErrorType::kFileSystem;
      error_.code = kDiskOtherCode;
      error_.message = "the output file is not open";
    }
    global_->addJobError(error_);
    dleError("the fileS job (%u) failed to execute ", jobId_);
    return JobResult::kFailed;
  }
  // The resume file claims only bytes that reached the device: a slot written before the data
  // could outlive it in a crash and make a later resume count bytes that are not there.
  if (global_->keepsResumeFile()) {
    // The recorded progress is the chunk's end within the segment: offset 500 with length 250
    // records 750. It therefore also claims the bytes before this chunk. A failed sync costs only
    // the record; the job goes on.
    if (global_->getFileHandler().sync()) {
      (void)global_->resumeFile().writeSegmentProgress(segmentId_,
                                                       std::uint64_t{chunkOffset_} + length_);
    } else {
      dleWarn("the output file could not be synced; the progress of segment %llu stays unrecorded",
              static_cast<unsigned long long>(segmentId_));
    }
  }
  if (!lastChunk_) {
    state_.store(JobState::kDone);
    return JobResult::kDone;
  }
  SegmentData data;
  data.segmentSize = segment_->size();
  data.segmentId = segment_->id();
  data.buffer = segment_->buffer();
  const std::int32_t answer =
      global_->notifyIntercepts(static_cast<std::uint32_t>(DleEvent::kRevalidateSegment), &data,
                                static_cast<std::int32_t>(sizeof data));
  // The job still ends as done, because its write succeeded; the refusal is reported through
  // addJobError. bytesDownloaded and segmentsLeft stay untouched, so the segment still counts as
  // missing.
  if (answer != kInterceptAccepted) {
    error_ = JobErrorRecord();
    error_.type = DleErrorType::kSegmentValidation;
    error_.code = kSegmentValidationCode;
    error_.segmentId = segmentId_;
    global_->addJobError(error_);
    dleError("failed to validate the segment (%llu)", static_cast<unsigned long long>(segmentId_));
    segment_->reset();
    if (!global_->createAndAddDownloadingJob(segment_, static_cast<std::uint32_t>(segmentId_), 0,
                                             true)) {
      dleError("failed to create a new downloading job. Fatal Error");
    }
    // Takes back the full length recorded after the write; otherwise a resume would count the
    // refused bytes as present.
    if (global_->keepsResumeFile()) (void)global_->resumeFile().writeSegmentProgress(segmentId_, 0);
    state_.store(JobState::kDone);
    return JobResult::kDone;
  }
  // Read before the slot is freed. The held memory is given back later, by the destructor.
  global_->bytesDownloaded.fetch_add(segment_->size());
  (void)global_->segmentPool().freeSegmentInPool(segmentId_);
  global_->segmentsLeft.fetch_sub(1);
  segment_ = nullptr;
  state_.store(JobState::kDone);
  return JobResult::kDone;
}

}  // namespace hfq

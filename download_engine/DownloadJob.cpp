/*
 * Fetches one byte range, or the whole body as a single stream, into a segment's buffer, and
 * writes that buffer to the output file on the download thread itself. execute chooses between the
 * two read loops; each loop asks the validation handlers, writes with writeChunk and passes the
 * segment to finishSegment, which queues the job that completes it. initialize has to come first,
 * because execute uses the segment without a check. A pause or stop arrives through state_, which
 * the loops test between read passes. Error details go to the lists in DownloadGlobalData, while
 * the JobResult carries only the outcome.
 */
#include "download_engine/DownloadJob.h"

#include "download_engine/DleLog.h"
#include "download_engine/DleTimings.h"
#include "download_engine/DownloadGlobalData.h"
#include "download_engine/Segment.h"

namespace hfq {
namespace {

constexpr std::int64_t kSegmentValidationCode = 417;
constexpr std::int64_t kSingleStreamTimeoutCode = 60;
constexpr const char* kSingleStreamTimeoutMessage =
    "Either the server is not responding or the network bandwidth is too low. Try after some time.";
constexpr const char* kStartAddressMessage =
    "segment's (start Download Address) is greater than file part download preference's (start "
    "Download Address that mean data will be written at wrong location.";
// Communicator codes that fail a job quietly (logged at TRACE).
constexpr std::int64_t kQuietCodeA = 12007;
constexpr std::int64_t kQuietCodeB = 12029;
constexpr const char* kWrongLengthMessage =
    "The server's body does not have the size the server gave for the file";
constexpr const char* kEtagHeader = "ETag";
// A single stream that starts again reuses the pool slots of its chunks: it first lets the chunks
// of the earlier attempt be written (bounded, in case one waits in a queue no thread serves).
constexpr std::uint64_t kChunkDrainWaitMs = 5000;

constexpr std::int64_t kLowSpeedCode = 28;
constexpr const char* kLowSpeedMessage = "The transfer stayed below the minimum rate";
constexpr const char* kTooLargeMessage = "The file is larger than the download may be";
constexpr std::uint64_t kMsPerSecond = 1000;

// The minimum average rate of one transfer: each window of lowSpeedWindowMs must bring
// lowSpeedBytesPerSecond on average (as curl's low-speed limit).
class LowSpeedWatch {
 public:
  // The first window starts at construction, so the loops build the watch just before they read
  // and connection set-up does not count against the rate.
  explicit LowSpeedWatch(const DleTimings& timings)
      : rate_(timings.lowSpeedBytesPerSecond),
        windowMs_(timings.lowSpeedWindowMs),
        windowStart_(dleNowMs()) {}
  // False once a whole window has passed below the rate.
  bool fastEnough(std::uint64_t bytes) {
    // A rate or a window of zero turns the check off.
    if (rate_ == 0 || windowMs_ == 0) return true;
    bytes_ += bytes;
    const std::uint64_t now = dleNowMs();
    const std::uint64_t elapsed = now - windowStart_;
    if (elapsed < windowMs_) return true;
    // Cross-multiplied to avoid a rounding division, and using the real elapsed time because a
    // pass can end well after the window does. With a rate of 1000 and 5000 ms elapsed, 5000 bytes
    // just pass: 5000 * 1000 equals 1000 * 5000.
    const bool fast = bytes_ * kMsPerSecond >= rate_ * elapsed;
    // Every judged window starts afresh, so an early burst cannot hide a later stall.
    windowStart_ = now;
    bytes_ = 0;
    return fast;
  }

 private:
  std::uint64_t rate_;
  std::uint64_t windowMs_;
  std::uint64_t windowStart_;
  std::uint64_t bytes_ = 0;
};

// Both read loops use this record, so the retry policy sees a slow transfer as a timeout on either
// path.
JobErrorRecord lowSpeedError() {
  JobErrorRecord record;
  record.type = DleErrorType::kTimeout;
  record.code = kLowSpeedCode;
  record.message = kLowSpeedMessage;
  return record;
}

// Loop condition of both transfers. kReady also ends a loop, since execute has stored kRunning
// before it starts. kError and kBackoff would pass, but execute sets them only after the loop has
// ended.
bool keepsRunning(JobState state) {
  return state != JobState::kPauseRequested && state != JobState::kReady &&
         state != JobState::kStopRequested && state != JobState::kStopped;
}

}  // namespace

// Binds the job to its segment. Null arguments are refused here because the other methods
// dereference both pointers without asking again.
bool DownloadJob::initialize(DownloadGlobalData* global, Segment* segment,
                             std::uint64_t bytesDone) {
  if (global == nullptr || segment == nullptr) {
    dleError("DownloadJob::initialize : invalid parameters");
    return false;
  }
  global_ = global;
  segment_ = segment;
  bytesDone_ = bytesDone;
  // Bytes already done count as written: with bytesDone 300, the next write begins at offset 300
  // of the segment and nothing is pending.
  chunkOffset_ = bytesDone;
  pendingBytes_ = 0;
  terminate_.store(false);
  return true;
}

// The output file holds only the requested part, so remote addresses are shifted by its start: a
// segment at 5000 in a download starting at 1000 is written at 4000. The subtraction is unsigned
// and would wrap for a segment before the start, so callers test segmentBeforeStart first.
std::uint64_t DownloadJob::segmentFileOffset() const {
  return segment_->startAddress() - global_->startAddress();
}

bool DownloadJob::segmentBeforeStart() const {
  return segment_->startAddress() < global_->startAddress();
}

bool DownloadJob::reserveChunkMemory(std::uint64_t bytes) {
  // Chunks wait for the disk in memory only up to the bound: the download waits (a pause or stop
  // ends the wait), and the wait counts as activity, since the job is not hung.
  const std::uint32_t thread = threadIndex_.load();
  return global_->reserveChunkMemory(bytes, [&] {
    global_->markThreadActivity(thread);
    return keepsRunning(state_.load()) && !terminate_.load();
  });
}

// Makes sure the segment has a buffer, preferring one it already holds, then a spare from an
// earlier segment, then a new allocation.
bool DownloadJob::acquireBuffer(std::uint64_t size) {
  if (segment_->buffer() != nullptr) return true;
  std::uint64_t spareSize = 0;
  std::unique_ptr<std::uint8_t[]> spare = global_->takeSpareBuffer(size, &spareSize);
  if (spare) {
    // A spare may be larger than asked for, so its real size goes along; bufferSize() can
    // therefore exceed the segment's size.
    segment_->adoptBuffer(std::move(spare), spareSize);
    return true;
  }
  return segment_->allocateBuffer(size);
}

// Writes part of the segment's buffer; chunkOffset counts within the buffer, fileOffset within the
// output file. The length is passed on as 32 bits, so one chunk must stay below 4 GiB. A failure
// is recorded here, and callers only need to stop.
bool DownloadJob::writeChunk(std::uint64_t chunkOffset, std::uint64_t length,
                             std::uint64_t fileOffset) {
  FileHandler& file = global_->getFileHandler();
  // The buffer and its bounds are tested before the pointer is formed; the short-circuit keeps
  // writeAt from running on a bad range.
  if (segment_->buffer() == nullptr || chunkOffset + length > segment_->bufferSize() ||
      !file.writeAt(fileOffset, segment_->buffer() + chunkOffset,
                    static_cast<std::uint32_t>(length))) {
    JobErrorRecord record;
    file.getError(&record);
    if (record.type == DleErrorType::kNone) {
      // A write refused before it reached the disk (no open file) is still a file failure.
      record.type = DleErrorType::kFileSystem;
      record.code = kDiskOtherCode;
      record.message = "the output file is not open";
    }
    global_->addJobError(record);
    dleError("the fileS job (%u) failed to execute ", jobId_);
    return false;
  }
  // The claim is the length of the segment's written prefix, not of this chunk: offset 1000 plus
  // length 500 claims 1500. Chunks must therefore be written in order and without gaps.
  if (global_->keepsResumeFile()) global_->claimProgress(segment_->id(), chunkOffset + length);
  return true;
}

// Gives the fully written segment away. True means that another job now has it, either a finishing
// job or, after a refusal, a new download job; it does not mean that the handlers accepted the
// data. After true, segment_ is null and must not be used until a new one is taken.
bool DownloadJob::finishSegment() {
  SegmentData data;
  data.segmentSize = segment_->size();
  data.segmentId = segment_->id();
  data.buffer = segment_->buffer();
  const std::int32_t answer =
      global_->notifyIntercepts(static_cast<std::uint32_t>(DleEvent::kRevalidateSegment), &data,
                                static_cast<std::int32_t>(sizeof data));
  const std::uint64_t id = segment_->id();
  if (answer != kInterceptAccepted) {
    JobErrorRecord record;
    record.type = DleErrorType::kSegmentValidation;
    record.code = kSegmentValidationCode;
    record.segmentId = id;
    global_->addJobError(record);
    dleError("failed to validate the segment (%llu)", static_cast<unsigned long long>(id));
    // Replaces the claim writeChunk has just made. As the latest claim wins, a resume then fetches
    // this segment from its first byte rather than keeping refused data.
    if (global_->keepsResumeFile()) global_->claimProgress(id, 0);
    segment_->reset();
    // From here the segment belongs to the new job.
    Segment* segment = segment_;
    // Cleared before the call, since the new job may start on another thread before the call
    // returns.
    segment_ = nullptr;
    if (!global_->createAndAddDownloadingJob(segment, static_cast<std::uint32_t>(id), 0, true)) {
      dleError("failed to create a new downloading job. Fatal Error");
      segment_ = segment;  // still this job's: it fetches the segment again itself
      return false;
    }
    return true;
  }
  // Segments waiting for the serializer count against the chunk bound, so a serializer that
  // falls behind makes the download threads wait rather than its queue grow. The buffer itself
  // is free once the segment is written and accepted: the next segment of a thread reuses it.
  const std::uint64_t held = segment_->bufferSize();
  // The reservation uses the buffer's size, which a reused spare can make larger than the segment.
  // It fails when a pause, stop or termination ends the wait, and the segment then stays with this
  // job.
  if (!reserveChunkMemory(held)) return false;
  std::uint64_t bufferSize = 0;
  // Has to follow the handlers' call above, which reads the buffer; the finishing job receives the
  // segment without it.
  std::unique_ptr<std::uint8_t[]> buffer = segment_->releaseBuffer(&bufferSize);
  global_->keepSpareBuffer(std::move(buffer), bufferSize);
  if (!global_->createAndAddFinishingJob(segment_, static_cast<std::uint32_t>(id), held)) {
    dleError("failed to create the last chunk serialization job for download job(%u)", jobId_);
    return false;
  }
  segment_ = nullptr;
  return true;
}

// Runs the job once on the calling download thread and turns the final state into a JobResult. The
// streams are closed on each way out.
JobResult DownloadJob::execute(std::uint32_t threadIndex) {
  state_.store(JobState::kRunning);
  terminate_.store(false);
  threadIndex_.store(threadIndex);
  communicator_.init(&global_->session(), &global_->getPreferences());
  communicator_.expectEntity(global_->responseHeader(kEtagHeader), global_->remoteFileSize());

  // An end address of 0 leads to the whole-file path, just as the single-stream setting does.
  const bool wholeFile = segment_->endAddress() == 0 || global_->getPreferences().singleStreamMode;
  // The range is already complete, so no request is made and only the write and the hand-over are
  // repeated.
  if (!wholeFile && bytesDone_ >= segment_->size()) {
    dleTrace("segment (%u)is already downloaded. marking it complete", jobId_);
    state_.store(JobState::kStopped);
    // Only bytes that are really in the buffer may be written; without them fetch again.
    const bool haveBytes =
        segment_->buffer() != nullptr && segment_->bufferSize() >= segment_->size();
    if (haveBytes && !segmentBeforeStart() &&
        writeChunk(0, segment_->size(), segment_->startAddress() - global_->startAddress()) &&
        finishSegment()) {
      return JobResult::kDone;
    }
    if (segmentBeforeStart()) dleError("%s", kStartAddressMessage);
    dleError("failed to create a serialization job");
    // Starts the segment over, so that a further run requests the whole range instead of coming
    // back to this branch.
    bytesDone_ = 0;
    chunkOffset_ = 0;
    pendingBytes_ = 0;
    segment_->resetCounters();
    communicator_.closeStreams();
    return JobResult::kFailed;
  }

  global_->markJobStart(threadIndex);
  bool completed = false;
  if (wholeFile) {
    downloadAllPendingBytesForWholeFile(&completed);
  } else {
    downloadAllPendingBytesForOneSegment(&completed);
  }
  global_->markJobEnd(threadIndex);

  // Completion is tested before the state: a pause or stop that arrives during the last pass finds
  // the segment already handed over, and the job still counts as done.
  if (completed) {
    state_.store(JobState::kDone);
    communicator_.closeStreams();
    return JobResult::kDone;
  }
  const JobState current = state_.load();
  // The counters are left alone, so running a paused range job again requests only the missing
  // bytes. A whole-file job resets them and starts from zero.
  if (current == JobState::kPauseRequested) {
    dleTrace("the download job (%u) is PAUSED", jobId_);
    state_.store(JobState::kStopped);
    communicator_.closeStreams();
    return JobResult::kPaused;
  }
  if (current == JobState::kStopRequested) {
    state_.store(JobState::kStopped);
    dleInfo("the download job (%u) is cancelled", jobId_);
    communicator_.closeStreams();
    return JobResult::kCancelled;
  }
  state_.store(JobState::kStopped);
  // Only the communicator's own error decides the state from here on; failures the job found
  // itself, such as a low rate, were already added to the shared lists.
  const JobErrorRecord error = communicator_.getError();
  if (error.code == kQuietCodeA || error.code == kQuietCodeB) {
    dleTrace("the download job (%u) failed to execute. The job state is STOPPED_STATE ", jobId_);
  } else {
    dleError("the download job (%u) failed to execute. The job state is STOPPED_STATE ", jobId_);
  }
  // A fatal type leaves the state at kError but still returns kFailed, whereas a back-off is
  // reported as kPaused with the state kBackoff.
  if (DownloadErrorHandler::isFatalErrorType(error.type)) {
    state_.store(JobState::kError);
    dleError("the download job (%u) failed to execute. The job state is ERROR_STATE ", jobId_);
  } else if (error.type == DleErrorType::kBackoff) {
    state_.store(JobState::kBackoff);
    dleError("the download job (%u) failed to execute. The job state is PAUSED_STATE ", jobId_);
    communicator_.closeStreams();
    return JobResult::kPaused;
  }
  communicator_.closeStreams();
  return JobResult::kFailed;
}

// Reads a range until it ends, fails or is interrupted. Throughout, bytesDone_ equals chunkOffset_
// (written) plus pendingBytes_ (in the buffer only). A pause leaves the loop with true and
// completed still false, so the caller has to look at completed.
bool DownloadJob::downloadAllPendingBytesForOneSegment(bool* completed) {
  *completed = false;
  const std::uint32_t thread = threadIndex_.load();
  // Continues behind what is done: a segment starting at 4000 with 1500 bytes done is requested
  // from 5500.
  if (!communicator_.initHttpDownload(segment_->startAddress() + bytesDone_,
                                      segment_->endAddress())) {
    // Closing the streams in terminate can make this call fail, and that is no error of the
    // download.
    if (!terminate_.load()) global_->addJobError(communicator_.getError());
    dleTrace(
        "downloadAllPendingBytesForOneSegment: failed to init the http downloader for "
        "job(%u)",
        jobId_);
    return false;
  }
  if (segment_->restoredBytes() == 0 && !acquireBuffer(segment_->size())) return false;
  std::uint64_t remaining = segment_->size() - bytesDone_;
  bool error = false;
  const DleTimings timings = dleTimings();
  LowSpeedWatch speed(timings);
  while (keepsRunning(state_.load()) && !error && !*completed) {
    dleSleepMs(timings.readPassSleepMs);
    std::uint64_t got = 0;
    const int result = communicator_.downloadRemainingData(segment_->buffer() + bytesDone_, &got,
                                                           nullptr, remaining);
    // An empty pass is not marked as activity, so a silent connection shows in the thread's
    // record. The whole-file loop marks every pass and keeps its own no-data clock instead.
    if (got > 0) {
      global_->markThreadActivity(thread);
      global_->countReceived(got);
    }
    // Only an unfinished read is judged, so a transfer that has just ended is not failed for being
    // slow.
    if (result == DLEHTTPCommunicator::kReadMoreData && !speed.fastEnough(got)) {
      dleError("segment of download job (%u) stayed below the minimum rate", jobId_);
      global_->addJobError(lowSpeedError());
      error = true;
      break;
    }
    if (result == DLEHTTPCommunicator::kReadError) {
      if (!terminate_.load() && state_.load() != JobState::kPauseRequested) {
        dleTrace("error in downloading by job (%u)", jobId_);
        global_->addJobError(communicator_.getError());
      }
      error = true;
    } else if (result == DLEHTTPCommunicator::kReadMoreData) {
      bytesDone_ += got;
      pendingBytes_ += got;
      remaining -= got;
      // Small passes are gathered into larger writes. If the threshold were 100, two passes of 60
      // would give one write of 120 bytes at offset 0, after which chunkOffset_ is 120 and nothing
      // is pending.
      if (pendingBytes_ >= kSerializerChunkBytes) {
        if (segmentBeforeStart()) {
          dleError("%s", kStartAddressMessage);
          dleError("failed to create a partial serialization job for download job(%u)", jobId_);
          error = true;
        } else if (writeChunk(chunkOffset_, pendingBytes_, segmentFileOffset() + chunkOffset_)) {
          global_->addReceivedBytes(thread, pendingBytes_);
          chunkOffset_ += pendingBytes_;
          pendingBytes_ = 0;
        } else {
          dleError("failed to create a partial serialization job for download job(%u)", jobId_);
          error = true;
        }
      }
    } else if (result == DLEHTTPCommunicator::kReadEnd) {
      bytesDone_ += got;
      pendingBytes_ += got;
      *completed = true;
      // Handlers see the segment only once it is whole, when earlier chunks may already be in the
      // file. The completed flag, set just before, is taken back on every failure below because
      // execute trusts it first.
      if (!validateSegment(segment_)) {
        *completed = false;
        error = true;
        break;
      }
      if (segmentBeforeStart()) {
        dleError("%s", kStartAddressMessage);
        dleError("failed to create the last chunk serialization job for download job(%u)", jobId_);
        *completed = false;
        error = true;
      } else if (!writeChunk(chunkOffset_, pendingBytes_, segmentFileOffset() + chunkOffset_) ||
                 !finishSegment()) {
        dleError("failed to create the last chunk serialization job for download job(%u)", jobId_);
        *completed = false;
        error = true;
      }
      // segment_ may be null by now, so only the job's own counters are used.
      global_->addReceivedBytes(thread, pendingBytes_);
    }
  }
  return !error;
}

// Takes the pool slot `id` for the next piece of a single stream. `start` is a position in the
// stream, which is also its offset in the output file.
bool DownloadJob::takeNewChunkSegment(std::uint64_t start, std::uint64_t size, std::uint64_t id) {
  Segment* segment = nullptr;
  if (!global_->segmentPool().createNextSegmentInPool(id, &segment)) {
    dleError("DownloadJob::getNewSegment : failed to create a new segment");
    return false;
  }
  segment->set(start, size, id);
  segment_ = segment;
  return acquireBuffer(size);
}

// Cuts a body of unknown or known length into chunks of segmentSize. Here chunkOffset_ is the file
// offset of the current chunk and bytesDone_ the fill of its buffer. With a segmentSize of 1000, a
// body of 2500 gives chunks at 0, 1000 and 2000, the last of 500 bytes; segmentsLeft rises by
// three and falls by one for the segment counted beforehand.
bool DownloadJob::downloadAllPendingBytesForWholeFile(bool* completed) {
  *completed = false;
  dleTrace("Inside downloadAllPendingBytesForWholeFile API");
  const std::uint32_t thread = threadIndex_.load();
  // This path always requests the body from its start, so progress of an earlier run must not
  // shift the offsets.
  reset();
  chunkNumber_ = 0;
  (void)global_->waitForChunksDrained(kChunkDrainWaitMs,
                                      [this] { return keepsRunning(state_.load()); });
  // The stream writes the file from its first byte: what an earlier attempt wrote goes, so a
  // shorter body never leaves a stale tail.
  if (!global_->getFileHandler().truncate(0)) {
    JobErrorRecord record;
    global_->getFileHandler().getError(&record);
    global_->addJobError(record);
    dleError("failed to empty the output file for download job(%u)", jobId_);
    return false;
  }
  if (!communicator_.initHttpDownloadWholeFile()) {
    global_->addJobError(communicator_.getError());
    dleTrace("failed to init the http downloader for download job(%u)", jobId_);
    return false;
  }
  global_->markThreadActivity(thread);
  const std::uint64_t chunkSize = global_->getPreferences().preferences.segmentSize;
  if (!takeNewChunkSegment(chunkOffset_, chunkSize, 0)) return false;
  // Set after the request is open, so connecting does not use up the no-data allowance.
  std::uint64_t lastData = dleNowMs();
  std::uint64_t remaining = chunkSize;
  bool error = false;
  const DleTimings timings = dleTimings();
  const std::uint64_t maxBytes = global_->getPreferences().preferences.maxFileBytes;
  LowSpeedWatch speed(timings);
  while (keepsRunning(state_.load()) && !error && !*completed) {
    dleSleepMs(timings.readPassSleepMs);
    std::uint64_t got = 0;
    const int result = communicator_.downloadRemainingData(segment_->buffer() + bytesDone_, &got,
                                                           nullptr, remaining);
    global_->markThreadActivity(thread);
    // The new bytes are included before they are accepted: with a bound of 1000 and 900 pending, a
    // pass of 150 stops the job, while one of 100 is still allowed. A bound of 0 means none.
    if (maxBytes != 0 && chunkOffset_ + pendingBytes_ + got > maxBytes) {
      // Stopped at the bound: nothing past it is waited for or written.
      dleError("the single stream passed its bound of %llu bytes",
               static_cast<unsigned long long>(maxBytes));
      JobErrorRecord record;
      record.type = DleErrorType::kTooLarge;
      record.code = static_cast<std::int64_t>(maxBytes);
      record.message = kTooLargeMessage;
      global_->addJobError(record);
      error = true;
      break;
    }
    if (result == DLEHTTPCommunicator::kReadMoreData && !speed.fastEnough(got)) {
      dleError("the single stream stayed below the minimum rate");
      global_->addJobError(lowSpeedError());
      error = true;
      break;
    }
    if (got > 0) {
      lastData = dleNowMs();
      global_->countReceived(got);
    } else if (dleNowMs() - lastData >= timings.singleStreamNoDataMs) {
      dleError("Inside downloadAllPendingBytesForWholeFile. Single stream call timed-out.");
      JobErrorRecord record;
      record.type = DleErrorType::kTimeout;
      record.code = kSingleStreamTimeoutCode;
      record.message = kSingleStreamTimeoutMessage;
      global_->addJobError(record);
      *completed = false;
      error = true;
      break;
    }
    if (result == DLEHTTPCommunicator::kReadError) {
      if (!terminate_.load() && state_.load() != JobState::kPauseRequested) {
        global_->addJobError(communicator_.getError());
        dleTrace("fatal error in downloading by job (%u)", jobId_);
      }
      error = true;
    } else if (result == DLEHTTPCommunicator::kReadMoreData) {
      pendingBytes_ += got;
      bytesDone_ += got;
      remaining -= got;
      // The chunk is full. If the body ends exactly here, the end may come in a later pass without
      // data, and a last chunk of zero bytes then goes through the end branch.
      if (remaining == 0) {
        if (!validateSegment(segment_)) {
          error = true;
          break;
        }
        // Counted before it is handed over: its finishing job may end at once, and the download
        // must never look finished in between.
        global_->segmentsLeft.fetch_add(1);
        // Offset 0 is the start of this chunk's buffer and chunkOffset_ its place in the file. The
        // write must come first, as finishSegment gives the buffer away.
        if (!writeChunk(0, pendingBytes_, chunkOffset_) || !finishSegment()) {
          // No other job took the segment, so nobody else would lower the count again.
          global_->segmentsLeft.fetch_sub(1);
          dleError("failed to create a partial serialization job");
          error = true;
          break;
        }
        global_->addReceivedBytes(thread, pendingBytes_);
        chunkOffset_ += pendingBytes_;
        pendingBytes_ = 0;
        bytesDone_ = 0;
        ++chunkNumber_;
        // finishSegment left segment_ null, and the next pass needs a buffer to read into.
        if (!takeNewChunkSegment(chunkOffset_, chunkSize, chunkNumber_)) {
          error = true;
          break;
        }
        remaining = chunkSize;
      }
    } else if (result == DLEHTTPCommunicator::kReadEnd) {
      bytesDone_ += got;
      pendingBytes_ += got;
      // A count of 0 means the length is not known, and the comparison is skipped.
      const std::uint64_t expected = global_->byteCount();
      if (expected > 0 && chunkOffset_ + pendingBytes_ != expected) {
        // The body ended with another length than the size request gave: a broken transfer,
        // never a complete file.
        dleError("the single stream ended after %llu of %llu bytes",
                 static_cast<unsigned long long>(chunkOffset_ + pendingBytes_),
                 static_cast<unsigned long long>(expected));
        JobErrorRecord record;
        record.type = DleErrorType::kConnection;
        record.code = kps::platform::kHttpErrorConnectionDropped;
        record.message = kWrongLengthMessage;
        global_->addJobError(record);
        error = true;
        break;
      }
      *completed = true;
      // The slot was set up with the full chunk size; it is cut to the bytes received so that the
      // handlers and the finishing job see the true length, such as 500 instead of 1000.
      segment_->set(segment_->startAddress(), pendingBytes_, segment_->id());
      if (!validateSegment(segment_)) {
        *completed = false;
        error = true;
        break;
      }
      global_->segmentsLeft.fetch_add(1);
      if (!writeChunk(0, pendingBytes_, chunkOffset_) || !finishSegment()) {
        dleError("failed to create the last chunk serialization job");
        *completed = false;
        error = true;
      }
      std::string etag;
      std::string encoding;
      // Read while the streams are open, since execute closes them after this method. The stored
      // ETag is what a later execute gives to expectEntity.
      communicator_.getResponseHeader(kEtagHeader, &etag);
      communicator_.getResponseHeader("Content-Encoding", &encoding);
      global_->setResponseHeader(kEtagHeader, etag);
      global_->setResponseHeader("Content-Encoding", encoding);
      if (etag.empty()) dleTrace("No ETAG header found in the single stream download.");
      if (!encoding.empty()) {
        dleTrace("Encoding found in the single stream download response header.");
      } else {
        dleTrace("No encoding found in the single stream download response header.");
      }
    }
  }
  // The manager counted one segment for the whole file; it is now covered by the chunks.
  if (*completed) global_->segmentsLeft.fetch_sub(1);
  return !error;
}

// Asks the handlers about a segment before it is handed on. Unlike a refusal in finishSegment, a
// refusal here creates no new job: the error is recorded and the caller's transfer fails.
bool DownloadJob::validateSegment(Segment* segment) {
  SegmentData data;
  data.segmentSize = segment->size();
  data.segmentId = segment->id();
  data.buffer = segment->buffer();
  const std::int32_t answer =
      global_->notifyIntercepts(static_cast<std::uint32_t>(DleEvent::kValidateSegment), &data,
                                static_cast<std::int32_t>(sizeof data));
  if (answer == kInterceptAccepted) return true;
  JobErrorRecord record;
  record.type = DleErrorType::kSegmentValidation;
  record.code = kSegmentValidationCode;
  record.segmentId = segment->id();
  global_->addJobError(record);
  dleError("download job: failed to validate the segment (%llu)",
           static_cast<unsigned long long>(segment->id()));
  segment->resetCounters();
  return false;
}

// Ends a job that is waiting or reading. An active job goes to kStopRequested, even if a pause was
// requested, and execute then returns kCancelled; one that has already ended goes to kStopped.
bool DownloadJob::terminate() {
  const JobState current = state_.load();
  if (current != JobState::kStopped && current != JobState::kDone) {
    dleTrace("forcing to terminate the download job (%u)", jobId_);
    // Set before the streams are closed, so that the read error this causes is recognised and not
    // recorded.
    terminate_.store(true);
    communicator_.closeStreams();
  }
  state_.store(current == JobState::kStopped || current == JobState::kDone
                   ? JobState::kStopped
                   : JobState::kStopRequested);
  return true;
}

bool DownloadJob::reset() {
  bytesDone_ = 0;
  pendingBytes_ = 0;
  chunkOffset_ = 0;
  // After a hand-over the job has no segment, and only its own counters are cleared.
  if (segment_ != nullptr) segment_->resetCounters();
  terminate_.store(false);
  return true;
}

}  // namespace hfq

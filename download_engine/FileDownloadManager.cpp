/*
 * Runs one file download from set-up to its final name and reports to the client through intercept
 * events. init() fills the shared global_ data, and runThisThread() turns the byte range into
 * segment jobs, starts the file serializer and the thread pool, then hands over to a manager
 * thread. That thread works in short ticks: it sends progress, acts on job errors, ends hung jobs,
 * tunes the number of active threads, and finishes the file once no segment or chunk is left.
 * state_ steers both sides: client calls change it, mostly under mutex_, and the manager loop
 * reads it on every pass. stopDownload() clears initialised_, so a closed or failed set-up needs
 * init() again before another run.
 */
#include "download_engine/FileDownloadManager.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "download_engine/DleLog.h"
#include "download_engine/DleTimings.h"
#include "download_engine/HttpCommunicator.h"
#include "download_engine/Segment.h"

namespace hfq {
namespace {

constexpr std::uint32_t kJobCreationAction = 2;
constexpr std::uint32_t kFileChangedAction = 4;
constexpr std::int64_t kDeadConnectionsCode = 503;
constexpr const char* kNotInitialisedMessage = "download yet not initialized";
constexpr const char* kRunningMessage =
    "download is in running state. Should be paused before any preference can be set";
constexpr const char* kNotStoppedMessage = "download is neither stopped nor complete";
constexpr const char* kJobCreationMessage =
    "Failed to create the download jobs for the current file. Some unknown error.";
constexpr const char* kChangedOnResumeMessage =
    "The file has changed on the server. Please close this workflow and try again.";
constexpr const char* kChangedOnFatalMessage =
    "Bits have changed on the server. All files should be downloaded again now";
constexpr const char* kDeadConnectionsMessage =
    "Dead connections maximum limit reached. Either the server is not responding or the network "
    "bandwidth is too low. Try after some time.";
// Manager tick counter: a cycle of 100 ticks with work at fixed positions.
constexpr std::uint32_t kTicksPerCycle = 100;
// Progress goes out when the tick is a multiple of this: ticks 0, 20, 40, 60 and 80, so five times
// per cycle.
constexpr std::uint32_t kProgressEveryTicks = 20;
constexpr std::uint32_t kStatisticsTick = 10;
constexpr std::uint32_t kDispatchTickA = 0;
constexpr std::uint32_t kDispatchTickB = 50;
// The hang check comes 30 ticks before kDispatchTickB, so a dead-connections error it records can
// be evaluated within the same cycle.
constexpr std::uint32_t kHangCheckTick = 20;
constexpr std::uint32_t kOldControllerTick = 50;
// The new controller samples three times per cycle, the old one once, so the call threshold in
// adaptThreadCount() is reached about three times sooner with the new one.
constexpr std::uint32_t kNewControllerTicks[] = {33, 66, 99};
// A verdict is asked for only after more than active / 4 + 4 samples, in whole numbers. With 8
// active threads that is 8 / 4 + 4 = 6, so the seventh sample is the first that can lead to a
// change.
constexpr std::uint32_t kControllerCallsBase = 4;
constexpr std::uint32_t kControllerCallsDivisor = 4;
constexpr double kMicrosPerMilli = 1000.0;
constexpr std::uint64_t kMicrosPerSecond = 1000000;

// This is the system clock, which can be set back while a download runs, so code that subtracts
// two readings has to allow for a later one being smaller.
std::uint64_t wallMicros() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::uint64_t wallSeconds() { return wallMicros() / kMicrosPerSecond; }

}  // namespace

FileDownloadManager::FileDownloadManager() : pool_(&global_) {}

// close() returns early when nothing is initialised, so the join is repeated here: destroying a
// std::thread that is still joinable ends the whole program.
FileDownloadManager::~FileDownloadManager() {
  close();
  joinManagerThread();
}

// Accepted only while stopped and not yet initialised. A completed download still counts as
// initialised, so close() must come before an init() for another file. If global_.init() fails,
// initialised_ stays false and the call can be made again.
std::int32_t FileDownloadManager::init(const DownloadRequest& request) {
  DleLock lock(mutex_);
  if (state_.load() != DownloadState::kStopped || initialised_.load()) {
    dleTrace("FileDownloadManager::init : already initialized");
    return kDleRefusedState;
  }
  if (!global_.init(request)) return kDleStepFailed;
  initialised_.store(true);
  state_.store(DownloadState::kStopped);
  dleInfo("The file to be downloaded is %s", request.serverfullpath.c_str());
  dleInfo("Going to download the file at %s/%s", request.targetFolder.c_str(),
          request.targetFileName.c_str());
  return kDleSuccess;
}

// Both out pointers are optional. The size is asked for while mutex_ is held, so other calls that
// need the lock wait for the answer. rangedDownload becomes 1 when several segments may be fetched
// and 0 in single-stream mode.
std::int32_t FileDownloadManager::getFileSize(std::uint64_t* size, std::uint8_t* rangedDownload) {
  DleLock lock(mutex_);
  if (!initialised_.load()) return kDleNotInitialised;
  if (!global_.retrieveRemoteFileSize()) return kDleCannotMake;
  if (size != nullptr) *size = global_.remoteFileSize();
  if (rangedDownload != nullptr)
    *rangedDownload = global_.getPreferences().singleStreamMode ? 0 : 1;
  return kDleSuccess;
}

std::int32_t FileDownloadManager::setPreference(const DownloadPreferences& prefs) {
  DleLock lock(mutex_);
  if (!initialised_.load()) {
    global_.setLastError(kClientCodeInvalidInput, kNotInitialisedMessage, 0, true);
    return kDleNotInitialised;
  }
  // Only the running state refuses: a paused download accepts new preferences. A changed thread
  // count has no effect on runThreads_ until the next runThisThread().
  if (state_.load() == DownloadState::kRunning) {
    global_.setLastError(kClientCodeInvalidInput, kRunningMessage, 0, true);
    return kDleRefusedRunning;
  }
  global_.setPreferences(prefs);
  // The flag is kept apart from the preferences so that the manager loop can read it on each tick
  // without taking the lock. A change made while paused therefore selects the controller ticks as
  // soon as the download runs again.
  newController_.store(global_.getPreferences().preferences.useNewAdaptiveAlgorithm != 0);
  return kDleSuccess;
}

std::int32_t FileDownloadManager::addIntercept(std::uint32_t event, IDleIntercept* intercept) {
  (void)global_.addDLEIntercept(event, intercept);
  return kDleSuccess;
}

std::int32_t FileDownloadManager::removeIntercept(std::uint32_t event, IDleIntercept* intercept) {
  return global_.removeDLEIntercept(event, intercept) ? kDleSuccess : kDleStepFailed;
}

std::int32_t FileDownloadManager::getError(DownloadErrorInfo* out) {
  if (out != nullptr) *out = global_.errorRecord();
  return kDleSuccess;
}

// The snapshot lives on this stack frame, so the pointer an intercept receives is good only for
// the duration of the call.
void FileDownloadManager::sendProgress() {
  DownloadProgress progress = global_.progressSnapshot();
  global_.notifyIntercepts(static_cast<std::uint32_t>(DleEvent::kProgress), &progress,
                           static_cast<std::int32_t>(sizeof progress));
}

std::int32_t FileDownloadManager::runThisThread() {
  // The manager thread of an earlier run may still be in its last steps (completion events, a
  // fatal error's clean-up, which takes the lock): it is joined first, without the lock.
  const DownloadState earlier = state_.load();
  // In any other state the manager thread may still be at work for a long time, so it is not
  // waited for; the state check under the lock below then refuses the call.
  if (earlier == DownloadState::kComplete || earlier == DownloadState::kStopped) {
    joinManagerThread();
  }
  DleLock lock(mutex_);
  dleTrace("Starting download.");
  startTimeUs_ = wallMicros();
  if (!initialised_.load()) {
    global_.setLastError(kClientCodeInvalidInput, kNotInitialisedMessage, 0, true);
    return kDleNotInitialised;
  }
  const DownloadState current = state_.load();
  if (current != DownloadState::kStopped && current != DownloadState::kComplete) {
    global_.setLastError(kClientCodeInvalidInput, kNotStoppedMessage, 0, true);
    return kDleRefusedState;
  }
  if (!global_.initializeFileDownload()) {
    dleError("failed to init the global file data for downloading");
    return kDleStepFailed;
  }
  // This must be cleared before a new manager thread starts, because its loop ends as soon as it
  // sees the flag that the previous run left set.
  finished_.store(false);
  DownloadFileInfo& info = global_.getPreferences();
  // A resumed download that cannot rebuild its jobs falls back to a fresh one below. A fresh one
  // that fails has no fallback and goes straight to the error branch.
  std::int32_t rc = info.freshStart ? createSegments() : createJobsFromResume();
  if (rc != kDleSuccess && !info.freshStart) {
    // What the resume file gave is dropped; the download starts afresh.
    global_.clear();
    global_.segmentPool().freeAll();
    global_.bytesDownloaded.store(0);
    if (!global_.resumeFile().reset()) dleTrace("Failed to reset the vqld file");
    rc = createSegments();
    if (rc == kDleSuccess) info.freshStart = 1;
  }
  if (rc != kDleSuccess) {
    // The record is copied and only three fields are replaced, so details of the underlying
    // failure, such as the extended code, still reach the client through getError().
    DownloadErrorInfo record = global_.errorRecord();
    record.code = kClientCodeJobCreation;
    record.message = kJobCreationMessage;
    record.errorAction = kJobCreationAction;
    global_.setErrorRecord(record);
    // On this and the later failure paths stopDownload() also clears initialised_, so the client
    // has to call init() before trying again.
    stopDownload();
    return rc;
  }
  serializer_ = std::make_unique<WorkerThread>();
  if (!serializer_->init(kSerializerQueue, &global_)) {
    dleError("failed to init file serializer thread");
    stopDownload();
    return kDleStepFailed;
  }
  if (!serializer_->run()) {
    stopDownload();
    return kDleStepFailed;
  }
  serializer_->resume();
  dleTrace("file serializer thread id is %d", 0);
  // This run needs no more threads than segments; the preference itself stays as the client set
  // it, so a run that found everything done never lowers the next run's thread count.
  const std::uint64_t threads =
      std::min<std::uint64_t>(info.preferences.threadCount, global_.segmentsLeft.load());
  // This is the ceiling up to which adaptThreadCount() may activate threads. With a preference of
  // 8 and 3 segments left it is 3; with every segment already restored it is 0, and the manager
  // loop goes straight to finishing.
  runThreads_ = static_cast<std::uint32_t>(threads);
  newController_.store(info.preferences.useNewAdaptiveAlgorithm != 0);
  global_.resetActivity(static_cast<std::uint32_t>(threads));
  dleTrace("Number of downloader threads are %d", static_cast<int>(threads));
  global_.notifyIntercepts(static_cast<std::uint32_t>(DleEvent::kStarting), nullptr, 0);
  if (!pool_.createThreads(static_cast<std::uint32_t>(threads))) {
    dleTrace("failed to init thread pool");
    stopDownload();
    return kDleStepFailed;
  }
  // Assigning a new thread to a std::thread that is still joinable calls std::terminate, so the
  // old one must be joined before startManagerThread().
  if (managerThread_.joinable()) {
    dleTrace("FileDownloadManager::runThisThread thread is already running. Closing it first");
    joinManagerThread();
  }
  // The state has to be set before the thread starts: the manager loop leaves at once when it
  // reads kStopped, which is what state_ may still hold here.
  state_.store(DownloadState::kRunning);
  global_.publishedState.store(static_cast<std::uint32_t>(DownloadState::kRunning));
  if (!startManagerThread()) {
    stopDownload();
    return kDleStepFailed;
  }
  return kDleSuccess;
}

// Used when the byte count is zero or the file must come in one stream. The segment is given
// length 0 even if a size is known, so its end is not fixed by the segment itself.
std::int32_t FileDownloadManager::createSingleSegment() {
  SegmentPool& pool = global_.segmentPool();
  Segment* segment = nullptr;
  if (!pool.init(1) || !pool.createAndGetSegmentFromPool(0, &segment)) {
    dleError("failed to create a new segment");
    return kDleCannotMake;
  }
  segment->set(0, 0, 0);
  if (!global_.createAndAddDownloadingJob(segment, 0, 0, false)) return kDleCannotMake;
  dleTrace("number of segments created %d", 1);
  global_.segmentsLeft.store(1);
  return kDleSuccess;
}

// Splits the range into equal segments plus a shorter last one. A failed job does not end the
// loop, it only sets the result, while a failure to get a segment from the pool returns at once.
// In both cases runThisThread() treats the set-up as failed.
std::int32_t FileDownloadManager::createSegments() {
  const std::uint64_t bytes = global_.byteCount();
  const DownloadFileInfo& info = global_.getPreferences();
  if (bytes == 0 || info.singleStreamMode) return createSingleSegment();
  const std::uint64_t size = info.preferences.segmentSize;
  dleTrace("Segment Size for current session is %llu", static_cast<unsigned long long>(size));
  // segmentSize must be above zero, as it divides here. With 10 bytes and a size of 4, whole is 2
  // and rest is 2: segments 0 and 1 hold 4 bytes each, and segment 2 starts at offset 8 with 2
  // bytes.
  const std::uint64_t whole = bytes / size;
  SegmentPool& pool = global_.segmentPool();
  // One slot more than the whole segments is reserved, for the shorter tail. It stays unused when
  // the size divides the file evenly.
  if (!pool.init(whole + 1)) return kDleCannotMake;
  std::int32_t rc = kDleSuccess;
  std::uint64_t made = 0;
  for (std::uint64_t i = 0; i < whole; ++i) {
    Segment* segment = nullptr;
    if (!pool.createAndGetSegmentFromPool(i, &segment)) {
      dleError("failed to create a new segment");
      return kDleCannotMake;
    }
    segment->set(global_.startAddress() + i * size, size, i);
    ++made;
    if (!global_.createAndAddDownloadingJob(segment, static_cast<std::uint32_t>(i), 0, false)) {
      (void)pool.freeSegmentInPool(i);
      rc = kDleCannotMake;
    }
  }
  const std::uint64_t rest = bytes - whole * size;
  if (rest > 0) {
    Segment* segment = nullptr;
    if (!pool.createAndGetSegmentFromPool(whole, &segment)) {
      dleError("failed to create the last segment");
      return kDleCannotMake;
    }
    segment->set(global_.startAddress() + whole * size, rest, whole);
    ++made;
    if (!global_.createAndAddDownloadingJob(segment, static_cast<std::uint32_t>(whole), 0, false)) {
      (void)pool.freeSegmentInPool(whole);
      rc = kDleCannotMake;
    }
  }
  dleTrace("number of segments created %d", static_cast<int>(made));
  // The count can be stored after the jobs are queued because no downloader thread exists yet:
  // runThisThread() creates the pool only after this method has returned.
  global_.segmentsLeft.store(made);
  return rc;
}

// Expects the segment to have its length and id set already. The buffer allocated here stays with
// the segment, so the caller has to free the segment or reset it afterwards. A short read counts
// as a failure, just as a rejected validation does.
bool FileDownloadManager::finishedSegmentHolds(Segment* segment, std::uint64_t fileOffset) {
  // The resume file only says the bytes were written: they count once read back whole from the
  // output file and accepted by the client's validation, like a segment just fetched.
  const std::uint64_t length = segment->size();
  std::uint32_t got = 0;
  if (!segment->allocateBuffer(length) ||
      !global_.getFileHandler().readAt(fileOffset, segment->buffer(),
                                       static_cast<std::uint32_t>(length), &got) ||
      got != length) {
    return false;
  }
  SegmentData data;
  data.segmentSize = length;
  data.segmentId = segment->id();
  data.buffer = segment->buffer();
  return global_.notifyIntercepts(static_cast<std::uint32_t>(DleEvent::kValidateSegment), &data,
                                  static_cast<std::int32_t>(sizeof data)) == kInterceptAccepted;
}

// Rebuilds the job list from the progress slots of the resume file. Any failure makes
// runThisThread() throw away what was restored and start afresh, so a partly built list is never
// run.
std::int32_t FileDownloadManager::createJobsFromResume() {
  const std::uint64_t bytes = global_.byteCount();
  const std::uint64_t size = global_.getPreferences().preferences.segmentSize;
  const std::uint64_t whole = bytes / size;
  const std::uint64_t rest = bytes - whole * size;
  SegmentPool& pool = global_.segmentPool();
  if (!pool.init(whole + 1)) return kDleCannotMake;
  dleTrace("num of jobs to be created is %d", static_cast<int>(whole));
  std::int32_t rc = kDleSuccess;
  std::uint64_t queued = 0;
  // One segment from its progress slot: complete (no job), partial (bytes read back from the
  // output file so the whole segment can be validated), or fetched from its first byte.
  auto restore = [&](std::uint64_t index, std::uint64_t length) -> bool {
    Segment* segment = nullptr;
    if (!pool.createAndGetSegmentFromPool(index, &segment)) {
      dleError(index < whole ? "failed to create a new segment"
                             : "failed to create the last segment");
      return false;
    }
    // The remote address includes startAddress(), while reads from the output file use index *
    // size alone. With a start of 1000, a size of 100 and index 2, the segment is fetched from
    // 1200 but lies at offset 200 in the file.
    segment->set(global_.startAddress() + index * size, length, index);
    std::uint64_t done = 0;
    // A slot that cannot be read counts as no progress. For a segment of 100 bytes, a slot of 100
    // means finished, 40 means that 40 bytes are read back and the rest is fetched, and 130 is
    // treated as 0.
    if (!global_.resumeFile().readSegmentProgress(index, &done)) done = 0;
    if (done == length) {
      dleTrace("already downloaded bytes for segment %d is %d", static_cast<int>(index),
               static_cast<int>(done));
      if (finishedSegmentHolds(segment, index * size)) {
        global_.bytesDownloaded.fetch_add(done);
        (void)pool.freeSegmentInPool(index);
        return true;
      }
      dleInfo("the finished segment %llu failed its check on resume; it is fetched again",
              static_cast<unsigned long long>(index));
      segment->reset();
      // The slot is zeroed at once, so that a stop before the segment is fetched again does not
      // leave it marked as finished for the next resume.
      if (global_.keepsResumeFile()) (void)global_.resumeFile().writeSegmentProgress(index, 0);
      done = 0;
    }
    // A slot beyond the segment is damaged: its bytes cannot be trusted, fetch them again.
    if (done > length) done = 0;
    if (done > 0) {
      dleTrace("partially downloaded bytes for segment %d is %d", static_cast<int>(index),
               static_cast<int>(done));
      std::uint32_t got = 0;
      // The buffer is sized for the whole segment though only the first done bytes are read, as
      // the remaining ones are to join them for validation. If fewer bytes come back than the slot
      // claims, the segment is fetched from its start.
      if (!segment->allocateBuffer(length) ||
          !global_.getFileHandler().readAt(index * size, segment->buffer(),
                                           static_cast<std::uint32_t>(done), &got) ||
          got != done) {
        done = 0;
        segment->resetCounters();
      } else {
        segment->setRestoredBytes(done);
      }
    }
    if (!global_.createAndAddDownloadingJob(segment, static_cast<std::uint32_t>(index), done,
                                            false)) {
      (void)pool.freeSegmentInPool(index);
      rc = kDleCannotMake;
      // Returning true lets the loop go on to the other segments; the failure is kept in rc. False
      // is reserved for a pool that gives no segment, which ends the whole restore.
      return true;
    }
    ++queued;
    return true;
  };
  for (std::uint64_t i = 0; i < whole; ++i) {
    if (!restore(i, size)) return kDleCannotMake;
  }
  if (rest > 0 && !restore(whole, rest)) return kDleCannotMake;
  // Sent before any thread starts, so the client learns about the bytes taken over from the
  // earlier run straight away.
  sendProgress();
  dleTrace("number of jobs created when resuming from disk  are %d", static_cast<int>(queued));
  // Only segments that still need a job are counted. With 10 segments of which 7 passed their
  // check, this is 3, and the run then uses at most 3 threads.
  global_.segmentsLeft.store(queued);
  return rc;
}

// The caller must hold mutex_; both pause() and the manager thread's error handling come through
// here. The downloader threads and the serializer are paused before the flush, so that the saved
// progress includes what they did up to the pause.
std::int32_t FileDownloadManager::pauseLocked() {
  if (!initialised_.load()) return kDleNotInitialised;
  if (state_.load() != DownloadState::kRunning) {
    dleTrace("DLE is not running. so, cannot pause it now");
    return kDleRefusedNotRunning;
  }
  state_.store(DownloadState::kPausing);
  pool_.pauseAllThreads();
  if (serializer_) serializer_->pause();
  // What the threads wrote so far is kept by the resume file while the download is paused.
  global_.flushProgress();
  state_.store(DownloadState::kPaused);
  global_.publishedState.store(static_cast<std::uint32_t>(DownloadState::kPaused));
  global_.resetSingleStreamProgress();
  return kDleSuccess;
}

std::int32_t FileDownloadManager::pause() {
  DleLock lock(mutex_);
  return pauseLocked();
}

// Asks the server for the current ETag with a request of its own. etag must not be null. A failed
// request and an answer without an ETag both give false and leave their error in the shared
// record.
bool FileDownloadManager::fetchETAGValueFromServer(std::string* etag) {
  HttpCommunicator communicator;
  if (!communicator.init(&global_.session(), &global_.getPreferences())) {
    dleTrace("fetchETAGValueFromServer: failed to init the http downloader to get the ETAG value");
    global_.handleErrorIntoRecord(communicator.getError());
    return false;
  }
  if (!communicator.createAndSendRequest(std::string()) ||
      communicator.getError().type != DleErrorType::kNone) {
    dleTrace(
        "fetchETAGValueFromServer: failed to create and send the new request to get the ETAG "
        "value");
    global_.handleErrorIntoRecord(communicator.getError());
    return false;
  }
  communicator.getResponseHeader("ETag", etag);
  if (etag->empty()) {
    dleTrace("fetchETAGValueFromServer: failed to get the ETAG value from the head request");
    global_.handleErrorIntoRecord(communicator.getError());
    return false;
  }
  return true;
}

// An empty known ETag gives false without any request, since there is nothing to compare with.
bool FileDownloadManager::hasETagChanged() {
  // Only a known ETag that the server now answers differently is a change; an unreachable server
  // or a missing ETag keeps the error it is.
  const std::string known = global_.responseHeader("ETag");
  if (known.empty()) return false;
  std::string current;
  if (!fetchETAGValueFromServer(&current)) return false;
  return current != known;
}

// Continues only if the server still offers the same file. A failed ETag request or a different
// ETag returns before anything is changed, so the download stays paused. Calling it when nothing
// is paused is harmless and reports success.
std::int32_t FileDownloadManager::resume() {
  if (!initialised_.load()) return kDleNotInitialised;
  global_.refreshProxySettings();
  // The lock is held during the ETag request too, so a pause() or close() made meanwhile waits
  // until the server has answered or the request has failed.
  DleLock lock(mutex_);
  const DownloadState current = state_.load();
  if (current != DownloadState::kPausing && current != DownloadState::kPaused) {
    dleTrace("dle is not paused. So, no need to resume");
    return kDleSuccess;
  }
  const std::string known = global_.responseHeader("ETag");
  if (!known.empty()) {
    std::string fresh;
    if (!fetchETAGValueFromServer(&fresh)) return kDleCannotMake;
    if (fresh != known) {
      dleTrace(
          "The new ETAG (%s) is different from the previous ETAG value (%s). So, the current "
          "download is invalid.",
          fresh.c_str(), known.c_str());
      DownloadErrorInfo record = global_.errorRecord();
      record.code = kClientCodeFileChanged;
      record.errorAction = kFileChangedAction;
      record.message = kChangedOnResumeMessage;
      global_.setErrorRecord(record);
      return kDleFileChanged;
    }
  }
  // kPausing is accepted above as well as kPaused, so a resume that comes before the pause has
  // settled still brings the download back to running.
  state_.store(DownloadState::kRunning);
  pool_.resumeActiveThreads();
  if (serializer_) serializer_->resume();
  global_.publishedState.store(static_cast<std::uint32_t>(DownloadState::kRunning));
  return kDleSuccess;
}

// Takes no lock, because the manager thread calls it too, from finishDownload() and on a fatal
// error. It leaves initialised_ set and the serializer object in place; stopDownload() does that
// last part of the clean-up.
std::int32_t FileDownloadManager::terminate() {
  if (!initialised_.load()) return kDleNotInitialised;
  // Set first so that the manager loop, if it is on another thread, leaves at its next check
  // instead of acting on workers that are being closed.
  state_.store(DownloadState::kStopping);
  pool_.closeAllThreads();
  if (serializer_) {
    if (!serializer_->stop()) dleTrace("Failed to terminate the file serializer thread.");
    dleTrace("waiting to terminate file serializer job");
    serializer_->terminate();
  }
  std::int32_t rc = kDleSuccess;
  // A failure to close is reported in the result but does not hold up the stop: the state still
  // becomes kStopped.
  if (!global_.close()) {
    dleError("failed to close the download global data");
    rc = kDleCannotMake;
  }
  state_.store(DownloadState::kStopped);
  global_.publishedState.store(static_cast<std::uint32_t>(DownloadState::kStopped));
  return rc;
}

// Takes no lock and ends no threads. On the fatal path terminate() has already closed the workers,
// and dispatchErrors() holds mutex_ around the call.
std::int32_t FileDownloadManager::cancel() {
  global_.cleanup();
  state_.store(DownloadState::kStopped);
  return kDleSuccess;
}

void FileDownloadManager::joinManagerThread() {
  // A thread cannot join itself: std::thread::join would fail with a std::system_error. The id
  // check makes the call do nothing when it is reached from the manager thread.
  if (managerThread_.joinable() && managerThread_.get_id() != std::this_thread::get_id()) {
    managerThread_.join();
  }
}

// Callers hold mutex_. The states listed below have already been through terminate() or never
// started workers, so it is skipped for them; paused, running and fatal-error downloads go through
// it. Does nothing when not initialised, which makes a repeated stop harmless.
void FileDownloadManager::stopDownload() {
  if (!initialised_.load()) return;
  const DownloadState current = state_.load();
  if (current != DownloadState::kComplete && current != DownloadState::kStopped &&
      current != DownloadState::kStopping && current != DownloadState::kFailedAtEnd) {
    dleTrace("download is not complete and hence stopping the download now");
    terminate();
  }
  pool_.closeAllThreads();
  serializer_.reset();
  joinManagerThread();
  global_.clear();
  global_.segmentPool().freeAll();
  state_.store(DownloadState::kStopped);
  global_.publishedState.store(static_cast<std::uint32_t>(DownloadState::kStopped));
  initialised_.store(false);
}

std::int32_t FileDownloadManager::close() {
  mutex_.lock();
  if (!initialised_.load()) {
    mutex_.unlock();
    return kDleSuccess;
  }
  // The manager thread skips its lock-taking actions from now on; it is joined without the lock,
  // so a pause or cancel it is waiting to make can never deadlock the stop.
  stopRequested_.store(true);
  mutex_.unlock();
  joinManagerThread();
  mutex_.lock();
  // Another close() may have finished while the lock was free for the join. stopDownload() checks
  // initialised_ again, so the clean-up is not done twice.
  stopDownload();
  // Cleared only after the stop is complete; left set, it would make the manager thread of the
  // next run leave its loop at once.
  stopRequested_.store(false);
  mutex_.unlock();
  return kDleSuccess;
}

bool FileDownloadManager::startManagerThread() {
  dleTrace("starting the mac thread");
  // The std::thread constructor throws when the system cannot provide a thread. Turning that into
  // false lets runThisThread() undo the set-up.
  try {
    managerThread_ = std::thread(&FileDownloadManager::managerThreadProc, this);
  } catch (const std::system_error& error) {
    dleError("failed to create the file download thread. Fatal Error. %d", error.code().value());
    return false;
  }
  return true;
}

// Sleeps in slices so that close(), which joins this thread, need not wait out a long retry delay.
// With a tick of 30 ms and 100 ms to wait, the slices are 30, 30, 30 and 10.
void FileDownloadManager::sleepWithStop(std::uint64_t milliseconds) {
  // At least 1 ms, since a slice of 0 would never advance slept and the loop would run until a
  // stop was requested.
  const std::uint64_t slice = std::max<std::uint32_t>(1, dleTimings().managerTickMs);
  for (std::uint64_t slept = 0; slept < milliseconds && !stopRequested_.load(); slept += slice) {
    dleSleepMs(std::min(slice, milliseconds - slept));
  }
}

void FileDownloadManager::managerThreadProc() {
  AdaptiveAlgorithm controller(global_);
  const DownloadFileInfo& info = global_.getPreferences();
  if (info.allowThreadCountChange) {
    // About half of the threads start active, rounded up, and adaptThreadCount() adds or removes
    // others later. With 8 threads the index takes 0, 2, 4 and 6, so 4 start; with 5 threads 3
    // start.
    for (std::uint32_t index = 0; index < runThreads_; index += 2) pool_.activateNextThread();
  } else {
    pool_.activateAllThreads();
  }
  deadConnections_ = 0;
  controllerCalls_ = 0;
  std::uint32_t counter = 0;
  bool finished = false;
  while (true) {
    const DownloadState before = state_.load();
    if (before == DownloadState::kStopped || before == DownloadState::kStopping ||
        stopRequested_.load()) {
      break;
    }
    // The counter goes up before it is used, so the first pass is tick 1 and position 0 is reached
    // on the hundredth. Work placed at tick 0 therefore does not run at the very start.
    if (++counter == kTicksPerCycle) counter = 0;
    const DleTimings timings = dleTimings();
    dleSleepMs(timings.managerTickMs);
    if (counter % kProgressEveryTicks == 0 && initialised_.load()) sendProgress();
    if (counter == kStatisticsTick) collectThreadActivity();
    // Read again because a pause or stop may have come during the sleep or from an intercept that
    // was just called.
    const DownloadState current = state_.load();
    if (current == DownloadState::kPausing) {
      state_.store(DownloadState::kPaused);
      global_.publishedState.store(static_cast<std::uint32_t>(DownloadState::kPaused));
    } else if (current == DownloadState::kPaused) {
      dleSleepMs(timings.pausedExtraSleepMs);
    } else if (current == DownloadState::kRunning) {
      // Both counters have to reach zero. Finishing while a chunk is still in flight would close
      // and rename the output file before everything had been handled.
      if (global_.segmentsLeft.load() > 0 || global_.chunksInFlight.load() > 0) {
        // Errors are handled before the controller, which can share tick 50. After a fatal error,
        // finished keeps the hang check and the controller from touching the closed pool in the
        // same pass.
        if (counter == kDispatchTickA || counter == kDispatchTickB) dispatchErrors(&finished);
        if (counter == kHangCheckTick && !finished) detectHungThreads();
        const bool single = info.singleStreamMode != 0;
        bool controllerTick = counter == kOldControllerTick;
        if (newController_.load()) {
          controllerTick = std::find(std::begin(kNewControllerTicks), std::end(kNewControllerTicks),
                                     counter) != std::end(kNewControllerTicks);
        }
        if (!single && !finished && controllerTick) adaptThreadCount(controller);
      } else {
        finishDownload();
      }
    }
    if (finished || finished_.load()) break;
  }
}

// Runs on the manager thread once no work is left. The order matters: the resume file goes first,
// then terminate() closes the workers and the shared data, and only then is the temporary file
// unpacked or renamed.
void FileDownloadManager::finishDownload() {
  if (initialised_.load()) sendProgress();
  collectThreadActivity();
  // Nothing may write the resume file while it goes; what it would still record is moot now.
  global_.stopFlusher();
  global_.discardProgress();
  if (!global_.resumeFile().deleteFile()) {
    dleTrace("[WARN]: Failed to delete the vqld file. May be due to some unclosed handle.");
  }
  // Set before terminate() so that the manager loop ends after this pass whatever the outcome of
  // the rename.
  finished_.store(true);
  terminate();
  const DownloadFileInfo& info = global_.getPreferences();
  bool ok = false;
  // Only a single stream is unpacked here, as a whole file. The other downloads are put together
  // from byte ranges and only need the final name.
  if (info.singleStreamMode && global_.responseHeader("Content-Encoding") == "gzip") {
    dleInfo("gzip encoding received in respose header. Going to unzip...");
    ok = global_.gunzipTempFile(std::string());
  } else {
    dleInfo("No encoding received in respose header. Going to rename...");
    ok = global_.renameTempFile(std::string());
  }
  if (ok) {
    std::string path = global_.finalPath();
    // The path is passed with its length, without counting a terminating zero, and the pointer is
    // valid only during the call.
    global_.notifyIntercepts(static_cast<std::uint32_t>(DleEvent::kComplete), path.data(),
                             static_cast<std::int32_t>(path.size()));
    global_.publishedState.store(static_cast<std::uint32_t>(DownloadState::kComplete));
    const std::uint64_t elapsedUs = wallMicros() - startTimeUs_;
    dleInfo("File download complete: %s size: %llu Bytes, Time Taken:%lf milliseconds ",
            info.serverfullpath.c_str(),
            static_cast<unsigned long long>(global_.bytesDownloaded.load()),
            static_cast<double>(elapsedUs) / kMicrosPerMilli);
  } else {
    dleError("An error has occurred while renaming the temporary named downloaded file.");
    global_.publishedState.store(static_cast<std::uint32_t>(DownloadState::kFailedAtEnd));
    DownloadErrorInfo record = global_.errorRecord();
    global_.notifyIntercepts(static_cast<std::uint32_t>(DleEvent::kError), &record,
                             static_cast<std::int32_t>(sizeof record));
  }
  if (initialised_.load()) sendProgress();
  // The end state goes last: a client that sees it has had the final progress event.
  state_.store(ok ? DownloadState::kComplete : DownloadState::kFailedAtEnd);
}

// Turns the errors gathered from the jobs into one action. It runs on the manager thread, so a
// wait or an intercept called here also holds up progress events and hang checks. finished is set
// only by the fatal case.
void FileDownloadManager::dispatchErrors(bool* finished) {
  DownloadErrorInfo record;
  std::uint32_t errorType = 0;
  const ErrorAction action = global_.evaluateJobErrors(&record, &errorType);
  if (action == ErrorAction::kNothing) return;
  global_.resetSingleStreamProgress();
  switch (action) {
    case ErrorAction::kPauseAndReport: {
      mutex_.lock();
      // Checked under the lock because close() sets the flag under the same lock. If a stop is
      // under way, the pause and its event are dropped.
      const bool stopping = stopRequested_.load();
      if (!stopping) (void)pauseLocked();
      mutex_.unlock();
      if (stopping) return;
      // The lock is released before the client is told, so a client that answers the event with
      // resume() can get it. By then the download is paused and the old errors are cleared, so
      // they are not evaluated again after the resume.
      global_.clearJobErrors(errorType);
      global_.setErrorRecord(record);
      global_.notifyIntercepts(static_cast<std::uint32_t>(DleEvent::kError), &record,
                               static_cast<std::int32_t>(sizeof record));
      return;
    }
    case ErrorAction::kRetryNow:
      dleInfo("some intermittent error. Retrying now. Error code is %llu and error type is %d",
              static_cast<unsigned long long>(record.extendedCode), record.code);
      return;
    case ErrorAction::kFatal: {
      terminate();
      // A job that saw an answer for another version of the file, or a server that now names
      // another ETag: the bytes so far cannot be used.
      const bool changed = errorType == static_cast<std::uint32_t>(DleErrorType::kFileChanged) ||
                           (!global_.singleStreamByPreference() && hasETagChanged());
      if (changed) {
        mutex_.lock();
        const bool stopping = stopRequested_.load();
        if (!stopping) cancel();
        mutex_.unlock();
        record.code = kClientCodeFileChanged;
        record.errorAction = kFileChangedAction;
        record.message = kChangedOnFatalMessage;
        record.isRetryable = 0;
      }
      // The event goes out whether or not the file has changed; only the code, the action, the
      // message and the retry flag differ. Other fields, such as the extended code, keep what the
      // failing job reported.
      dleTrace("Fatal error has occurred. Error code is %llu and error type is %d",
               static_cast<unsigned long long>(record.extendedCode), record.code);
      global_.publishedState.store(static_cast<std::uint32_t>(DownloadState::kFatalError));
      global_.setErrorRecord(record);
      global_.notifyIntercepts(static_cast<std::uint32_t>(DleEvent::kError), &record,
                               static_cast<std::int32_t>(sizeof record));
      // Set after the event, and it replaces the kStopped that terminate() left. Since
      // stopDownload() does not list this state as finished, a later close() goes through
      // terminate() once more.
      state_.store(DownloadState::kFatalError);
      *finished = true;
      finished_.store(true);
      return;
    }
    case ErrorAction::kWaitThenResume:
      // The length of a second comes from the timings, so waits can be scaled. With waitSeconds at
      // 5 and secondMs at 1000 the thread waits 5000 ms, less if a stop is requested.
      sleepWithStop(record.waitSeconds * dleTimings().secondMs);
      dleInfo(
          "some intermittent error. Retrying now (after wait). Error code is %llu and error "
          "type is %d",
          static_cast<unsigned long long>(record.extendedCode), record.code);
      if (!stopRequested_.load()) pool_.resumeActiveThreads();
      return;
    default: return;
  }
}

// Ends the jobs of busy threads that have been silent too long, and reports a failing connection
// when too many of them follow each other. Single-stream downloads are left alone.
void FileDownloadManager::detectHungThreads() {
  if (global_.getPreferences().singleStreamMode) return;
  const DleTimings timings = dleTimings();
  const std::uint64_t now = wallSeconds();
  for (const auto& [index, record] : global_.activity()) {
    if (!record.busy.load()) continue;
    const std::uint64_t last = record.lastActivity.load();
    // A job that has received nothing yet has no last activity, so its idle time is counted from
    // the start of the job. Both values must be wall-clock seconds to match now.
    const std::uint64_t since = last != 0 ? last : record.jobStart.load();
    // The values are unsigned, so a clock that was set back would otherwise give a huge idle time.
    // With now at 100 and since at 130 the result is 0.
    const std::uint64_t idle = now > since ? now - since : 0;
    if (idle >= timings.hangIdleSeconds) {
      dleInfo(
          "Canceling the job for thread %u. The thread seems to be hanged since no activity "
          "for the last %llu seconds. time reported is %llu",
          index, static_cast<unsigned long long>(idle), static_cast<unsigned long long>(last));
      pool_.terminateJobOfThread(index);
      ++deadConnections_;
    } else if (last != 0) {
      deadConnections_ = 0;
    }
  }
  // The limit itself is still tolerated: with a limit of 10, the eleventh dead connection raises
  // the error. It joins the job errors, so dispatchErrors() decides what to do about it, and the
  // count starts again from zero.
  if (deadConnections_ > timings.deadConnectionLimit) {
    dleInfo("dead connections count reached maximum limit of %u", timings.deadConnectionLimit);
    JobErrorRecord record;
    record.type = DleErrorType::kDeadConnections;
    record.code = kDeadConnectionsCode;
    record.message = kDeadConnectionsMessage;
    global_.addJobError(record);
    deadConnections_ = 0;
  }
}

// Sends one event with the queue lengths and the number of active threads, then one for each
// thread whose state the pool can give. finishDownload() calls it before terminate(), while the
// pool is still open.
void FileDownloadManager::collectThreadActivity() {
  ThreadStatistics statistics;
  statistics.serializerJobsWaiting = global_.getJobCount(kSerializerQueue);
  statistics.activeDownloadThreads = pool_.getActiveThreadCount();
  statistics.downloadJobsWaiting = global_.getJobCount(kDownloadQueue);
  global_.notifyIntercepts(static_cast<std::uint32_t>(DleEvent::kThreadStatistics), &statistics,
                           static_cast<std::int32_t>(sizeof statistics));
  for (const auto& [index, record] : global_.activity()) {
    ThreadState state = ThreadState::kStopped;
    if (!pool_.threadState(index, &state)) continue;
    ThreadActivity activity;
    activity.threadIndex = index;
    activity.threadState = static_cast<std::uint32_t>(state);
    activity.bytesReceived = record.bytesReceived.load();
    global_.notifyIntercepts(static_cast<std::uint32_t>(DleEvent::kThreadActivity), &activity,
                             static_cast<std::int32_t>(sizeof activity));
  }
}

// Every call adds a sample, even when the thread count may not change, so the logged statistics
// stay complete. Only one thread is added or removed per decision.
void FileDownloadManager::adaptThreadCount(AdaptiveAlgorithm& controller) {
  const std::uint32_t active = pool_.getActiveThreadCount();
  ++controllerCalls_;
  controller.addSample();
  controller.logStatistics();
  const DownloadFileInfo& info = global_.getPreferences();
  if (!info.allowThreadCountChange ||
      controllerCalls_ <= active / kControllerCallsDivisor + kControllerCallsBase) {
    return;
  }
  bool decided = false;
  const std::uint32_t verdict = controller.decide(&decided);
  // Without a decision the call count is kept, so the next controller tick asks again. After a
  // decision it restarts, which gives the new thread count time to show its effect.
  if (!decided) return;
  controllerCalls_ = 0;
  // At least one thread always stays active: with 2 active one can be removed, with 1 the request
  // falls through to the last branch.
  if (verdict == kVerdictDamp && active >= 2) {
    dleInfo("decrementing the thread count. now the active thread count is %u", active - 1);
    pool_.deactivateLastThread();
  } else if (verdict == kVerdictExcite && active < runThreads_) {
    dleInfo("incrementing the thread. now the active thread count is %u", active + 1);
    pool_.activateNextThread();
  } else if (verdict == kVerdictDamp || verdict == kVerdictExcite) {
    // The verdict could not be carried out, because the count is already at its lower or upper
    // bound. Setting it to kVerdictNop keeps the controller from holding on to a change that was
    // never made.
    controller.setVerdict(kVerdictNop);
  }
}

}  // namespace hfq

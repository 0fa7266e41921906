/*
 * Holds the shared state of one download and carries out the steps around the transfer. A
 * successful init must come before initializeFileDownload, which settles size, byte range and
 * stream mode and then prepares the temporary file, either afresh or from a matching resume file.
 * While threads run, they claim progress per segment, and a background flusher syncs the output
 * file before it records those claims. Errors, response headers, handlers, claims and spare
 * buffers are guarded by separate mutexes. Closing ends a run but keeps the set-up for another
 * start, whereas a new init wipes it.
 */
#include "download_engine/DownloadGlobalData.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <thread>

#include "download_engine/DleFileUtils.h"
#include "download_engine/DleLog.h"
#include "download_engine/DleTimings.h"
#include "download_engine/HttpCommunicator.h"
#include "framework/util/StringUtils.h"

namespace hfq {
namespace {

constexpr const char* kInvalidPreferenceMessage =
    "Input parameter structure contains invalid values as preference";
constexpr const char* kFilePartUnsupportedMessage =
    "File part download is not supported by the server";
constexpr const char* kFilePartRangeMessage =
    "File Part to be downloaded doesn't falls in the range of File size";
constexpr const char* kRenameOccupiedMessage =
    "Failed to rename the file as there is already another file with that name present";
constexpr const char* kUnzipOccupiedMessage =
    "Failed to unzip the file as there is already another file with that name present";
constexpr const char* kEtagHeader = "ETag";
constexpr const char* kTooLargeMessage = "The file is larger than the download may be";
// The inflated file until it takes the final name.
constexpr const char* kInflatingSuffix = ".inflating";
// createTempFile sleeps only between attempts, so three attempts use the first two entries of
// createRetryDelaysMs.
constexpr std::uint32_t kCreateAttempts = 3;
constexpr std::uint32_t kExtendAttempts = 4;
constexpr std::uint64_t kMsPerSecond = 1000;

std::uint64_t wallSeconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

std::string decimal(std::uint64_t value) {
  std::string text;
  util_ULongLongToString(value, &text);
  return text;
}

// A missing key reads as 0, which compareResumeHeaders takes as a mismatch unless the expected
// value is 0 as well.
std::uint64_t parsed(const std::map<std::string, std::string>& headers, const char* key) {
  auto found = headers.find(key);
  if (found == headers.end()) return 0;
  std::uint64_t value = 0;
  util_ParseDecimal(found->second, found->second.size(), &value);
  return value;
}

}  // namespace

DownloadGlobalData::DownloadGlobalData() { owner_ = this; }

// The flusher thread runs a member function of this object, so it is joined before anything it
// uses is torn down.
DownloadGlobalData::~DownloadGlobalData() {
  stopFlusher();
  clear();
  file_.close();
  vqld_.close();
}

bool DownloadGlobalData::init(const DownloadRequest& request) {
  forgetDownload();
  // The file info is filled before the session, which is handed a pointer to it.
  if (!info_.init(request)) {
    setLastError(kClientCodeInvalidInput, kInvalidPreferenceMessage, 0, true);
    dleWarn("failed to init the pref of HFQ");
    return false;
  }
  DownloadErrorInfo sessionError;
  if (!session_.init(&info_, &sessionError)) {
    setErrorRecord(sessionError);
    dleWarn("failed to init the http session");
    return false;
  }
  // Set only once both parts succeeded; initializeFileDownload refuses to run without it.
  initialised_ = true;
  return true;
}

void DownloadGlobalData::forgetDownload() {
  // A handle given a new request after a stop starts from nothing: the earlier file's probed
  // size, ETag, single-stream decision, retry flags and errors would cut or judge the new one.
  stopFlusher();
  // With the flusher joined, no background flush can use file_ or vqld_ while they are closed
  // here.
  clear();
  pool_.freeAll();
  file_.close();
  vqld_.close();
  info_ = DownloadFileInfo();
  initialised_ = false;
  folderCreated_ = false;
  // Starts as true, so a resumed temporary file, for which createTempFile is not called, counts as
  // this download's own in cleanup. Only finding an existing file on a fresh start turns it off.
  fileCreated_ = true;
  sizeProbed_ = false;
  singleByPreference_ = false;
  remoteSize_ = 0;
  startAddress_ = 0;
  byteCount_ = 0;
  activity_.clear();
  {
    // Each block from here on takes one mutex and releases it before the next, so no lock order
    // arises between them.
    DleLock lock(headerMutex_);
    responseHeaders_.clear();
  }
  {
    DleLock lock(errorMutex_);
    errorHandler_ = DownloadErrorHandler();  // per-type and per-segment counters
    jobErrors_.clear();
    errorInfo_ = DownloadErrorInfo();
  }
  segmentsLeft.store(0);
  bytesDownloaded.store(0);
  receivedTotal_.store(0);
  {
    DleLock lock(claimMutex_);
    claims_.clear();
  }
  {
    DleLock lock(spareMutex_);
    spares_.clear();
  }
  publishedState.store(static_cast<std::uint32_t>(DownloadState::kStopped));
}

bool DownloadGlobalData::close() {
  // Progress claimed by the threads reaches the resume file before the output file closes.
  stopFlusher();
  // Takes the claims the joined flusher left behind. flushProgress syncs file_ before it writes
  // any record, so the file must still be open.
  flushProgress();
  file_.close();
  clear();
  pool_.freeAll();
  {
    DleLock lock(spareMutex_);
    spares_.clear();
  }
  // The download stays set up (file info, session, probed size) so a later start can run again.
  return true;
}

// The two values are loaded one after the other, so under a running download they may belong to
// slightly different moments.
DownloadProgress DownloadGlobalData::progressSnapshot() const {
  DownloadProgress progress;
  progress.bytesDownloaded = bytesDownloaded.load();
  progress.state = publishedState.load();
  return progress;
}

// Returns a copy, so the caller keeps no reference into the map once the lock is released. A
// header that is absent and one that is empty look the same.
std::string DownloadGlobalData::responseHeader(const std::string& name) const {
  DleLock lock(headerMutex_);
  auto found = responseHeaders_.find(name);
  return found == responseHeaders_.end() ? std::string() : found->second;
}

void DownloadGlobalData::setResponseHeader(const std::string& name, const std::string& value) {
  DleLock lock(headerMutex_);
  responseHeaders_[name] = value;
}

bool DownloadGlobalData::createTempFile() {
  const std::string path = tempPath();
  // A file already there is used as it is, and the cleared flag keeps cleanup from deleting it.
  if (util_FileExists(path)) {
    fileCreated_ = false;
    return true;
  }
  const DleTimings timings = dleTimings();
  std::uint64_t err = 0;
  for (std::uint32_t attempt = 1; attempt <= kCreateAttempts; ++attempt) {
    if (util_CreateFile(path, &err)) {
      fileCreated_ = true;
      return true;
    }
    dleWarn("Failed to create a file on local disk at %s. Try count: %u.", path.c_str(), attempt);
    // Attempt 1 waits delay 0 and attempt 2 waits delay 1; the last attempt fails without a wait.
    if (attempt < kCreateAttempts) dleSleepMs(timings.createRetryDelaysMs[attempt - 1]);
  }
  DownloadErrorInfo info = errorRecord();
  DownloadErrorHandler::handleFileSystemError(static_cast<std::int64_t>(err), &info, path);
  setErrorRecord(info);
  dleError("failed to create a file on local disk at %s.", path.c_str());
  return false;
}

// Failures are logged but not reported to the caller, so a download goes on even when its resume
// file could not be written.
void DownloadGlobalData::writeNewResumeFile() {
  (void)vqld_.deleteFile();
  std::uint64_t err = 0;
  const std::string path = resumePath();
  if (!util_CreateFile(path, &err)) {
    dleError("failed to create a file (%s) on local disk.", path.c_str());
    return;
  }
  if (!vqld_.init(path)) {
    dleError("failed to init vqld file in write mode.");
    return;
  }
  if (!vqld_.writeVQLDMetaInfoString()) {
    dleError("Failed to write the meta information in the vqld file");
    return;
  }
  std::map<std::string, std::string> headers;
  buildResumeHeaders(headers);
  // The division relies on setPreferences having raised segmentSize to at least
  // kMinSegmentSizeBytes.
  if (!vqld_.writeHeaders(headers, byteCount_ / info_.preferences.segmentSize)) {
    dleError("Failed to write the vqld headers in the file");
  }
}

// Decides whether the resume file and the temporary file belong to this very download. The checks
// run in turn and passed can only change from true to false; a failed check also deletes the
// resume file, so the caller starts afresh. byteCount_ and the ETag must be settled before the
// call, as the comparisons use both.
bool DownloadGlobalData::checkResumeCandidate() {
  bool passed = true;
  const std::string path = resumePath();
  if (!vqld_.init(path)) {
    dleWarn("failed to init vqld file in write mode.");
    (void)vqld_.deleteFile();
    passed = false;
  }
  if (!vqld_.validateSignature()) {
    dleWarn("vqld file is not valid. And download should begin from beginning.");
    (void)vqld_.deleteFile();
    passed = false;
  }
  std::map<std::string, std::string> headers;
  if (!vqld_.readHeaders(&headers)) {
    dleWarn("Failed to get the headers from the vqld file.");
    (void)vqld_.deleteFile();
    passed = false;
  }
  if (!compareResumeHeaders(headers)) {
    dleWarn("Headers are invalid in VQLD file. The download would resume from start now.");
    (void)vqld_.deleteFile();
    passed = false;
  }
  // The output file was made at its full length: a shorter or longer one has lost or gained
  // bytes since, and no slot of the resume file can be trusted with it.
  struct stat file {};
  // S_ISREG refuses a directory or device that happens to sit at the path, whatever size it
  // reports.
  if (passed && (::stat(tempPath().c_str(), &file) != 0 || !S_ISREG(file.st_mode) ||
                 static_cast<std::uint64_t>(file.st_size) != byteCount_)) {
    dleWarn(
        "The temporary file does not have the download's length. The download would resume "
        "from start now.");
    (void)vqld_.deleteFile();
    passed = false;
  }
  return passed;
}

// The stream mode, size, range and bound are settled before the folder, temporary file or resume
// file is touched, so a request refused by those checks creates none of them. After that, the
// fresh and the resumed path meet at opening the output file.
bool DownloadGlobalData::initializeFileDownload() {
  if (!initialised_) {
    dleWarn("DownloadGlobalData::initializeFileDownload : not initialized");
    return false;
  }
  if (info_.preferences.isSingleStreamFileDownload) {
    singleByPreference_ = true;
    // No probe is made in this mode, so the size is held as 0. A request that also names a start
    // address or a byte count is therefore refused by validateFilePartPreference below.
    remoteSize_ = 0;
    info_.singleStreamMode = 1;
    setResponseHeader(kEtagHeader, std::string());
    if (info_.preferences.addCompressionHeader) {
      // The scan keeps the header from being added again when this method runs a second time on
      // the same set-up, or when the client's own headers already hold it.
      bool present = false;
      for (const HTTPHeader& header : info_.headerArray)
        present |= header.name == "Accept-Encoding";
      if (!present) info_.headerArray.push_back(HTTPHeader{"Accept-Encoding", "gzip"});
      // The list may have been empty until now, in which case the flag still says there is no
      // list.
      info_.hasHeaderArray = true;
      dleInfo("Preference: Preference is set for adding compression header");
    }
    dleInfo("Preference: Client has set the preference for single stream download");
  } else if (!retrieveRemoteFileSize()) {
    return false;
  }
  if (info_.preferences.noRetrialOnSpecificHttpErrors) {
    info_.noRetrial = 1;
    dleInfo("Preference: Client has set the preference for No Retrial on Specific HTTP Errors");
  }
  const std::uint64_t maxRetryAfter = info_.preferences.maxRetryAfterSeconds;
  // 0 counts as not given; the value already held in info_ then stays in force.
  if (maxRetryAfter != 0 && maxRetryAfter != kDefaultMaxRetryAfterSeconds) {
    info_.maxRetryAfterSeconds = maxRetryAfter;
    dleInfo(
        "Preference: Client has set the preference for Max Retrial Value for Retry-After "
        "header handling. Val = %llu",
        static_cast<unsigned long long>(maxRetryAfter));
  }
  // Has to follow the probe, because it judges the range against remoteSize_ and singleStreamMode.
  // It also sets byteCount_, on which the bound below and the file length depend.
  if (!validateFilePartPreference()) return false;
  const std::uint64_t maxBytes = info_.preferences.maxFileBytes;
  // The bound applies to the requested part and not to the whole remote file: 5 bytes out of 100
  // pass a bound of 10. A bound of 0 means none, and a single stream is left out of this check.
  if (maxBytes != 0 && !info_.singleStreamMode && byteCount_ > maxBytes) {
    dleError("The server's size %llu is above the download's bound of %llu bytes",
             static_cast<unsigned long long>(byteCount_),
             static_cast<unsigned long long>(maxBytes));
    setLastError(kClientCodeTooLarge, kTooLargeMessage, maxBytes, false);
    return false;
  }

  folderCreated_ = false;
  // Both files are needed: the resume file only says which bytes are present, while the temporary
  // file holds them.
  const bool candidate = info_.resumeFromDisk && !info_.singleStreamMode &&
                         util_FileExists(resumePath()) && util_FileExists(tempPath());
  // checkResumeCandidate also opens vqld_ on the resume file, so a successful check leaves it
  // ready for further progress records.
  const bool resuming = candidate && checkResumeCandidate();
  info_.freshStart = resuming ? 0 : 1;
  if (!resuming) {
    if (!info_.folder.empty() && !util_DirectoryExists(info_.folder)) {
      std::uint64_t err = 0;
      if (!util_CreateDirectory(info_.folder, &err)) {
        DownloadErrorInfo record = errorRecord();
        DownloadErrorHandler::handleFileSystemError(static_cast<std::int64_t>(err), &record,
                                                    info_.folder);
        setErrorRecord(record);
        dleError("failed to create a dir - %s on local disk.", info_.folder.c_str());
        return false;
      }
      // Set only when the folder was made here; without it cleanup leaves the folder alone.
      folderCreated_ = true;
    }
    if (!createTempFile()) return false;
    const DleTimings timings = dleTimings();
    bool extended = false;
    std::uint64_t err = 0;
    // Unlike createTempFile, this loop also sleeps after its last failed attempt, so
    // extendRetryDelaysMs needs kExtendAttempts entries.
    for (std::uint32_t attempt = 0; attempt < kExtendAttempts && !extended; ++attempt) {
      // The length set here is the one checkResumeCandidate compares with byteCount_ on a later
      // start.
      extended = util_TruncateFile(tempPath(), &err, byteCount_);
      if (!extended) dleSleepMs(timings.extendRetryDelaysMs[attempt]);
    }
    if (!extended) {
      DownloadErrorInfo record = errorRecord();
      DownloadErrorHandler::handleFileSystemError(static_cast<std::int64_t>(err), &record,
                                                  tempPath());
      setErrorRecord(record);
      // A separate variable takes the delete's error, so the stored record keeps the reason the
      // extension failed.
      std::uint64_t ignored = 0;
      (void)deleteFile(tempPath().c_str(), &ignored);
      dleError("failed to extend the file size of %s upto %llu.", tempPath().c_str(),
               static_cast<unsigned long long>(byteCount_));
      return false;
    }
    // A single stream gets no resume file, in line with the candidate test above, which never
    // resumes one.
    if (info_.resumeFromDisk && !info_.singleStreamMode) writeNewResumeFile();
  }
  if (!file_.open(tempPath())) {
    JobErrorRecord record;
    file_.getError(&record);
    handleErrorIntoRecord(record);
    dleError("failed to init the file handle for the output file");
    return false;
  }
  // The count starts at 0 on a resume too; what the resume file already records is not added here.
  bytesDownloaded.store(0);
  publishedState.store(static_cast<std::uint32_t>(DownloadState::kStopped));
  // Locked only now, since the error paths above call helpers that take errorMutex_ themselves.
  DleLock lock(errorMutex_);
  errorHandler_.resetCounts();
  return true;
}

// Asks the server for size, ETag and range support, and derives the stream mode from the answers.
// The loop ends on success, on an error the policy does not want retried at once, or when the
// attempts or the time window are used up.
bool DownloadGlobalData::retrieveRemoteFileSize() {
  // close keeps this flag, so a second start of the same request reuses the size and stream mode
  // found before.
  if (sizeProbed_) return true;
  HttpCommunicator communicator;
  communicator.init(&session_, &info_);
  // The probe has a policy object of its own, so its retries are not counted in the shared
  // errorHandler_; only the final error is passed there.
  DownloadErrorHandler probePolicy;
  const DleTimings timings = dleTimings();
  const std::uint64_t started = dleNowMs();
  std::uint64_t size = 0;
  bool probed = false;
  for (std::uint32_t attempt = 1; !probed; ++attempt) {
    probed = communicator.getRemoteFileSize(&size);
    if (probed) break;
    const JobErrorRecord error = communicator.getError();
    if (probePolicy.handleError(error) != ErrorAction::kRetryNow) break;
    dleInfo(
        "some intermittent error while fetching remote file size. Retrying now. Error code is "
        "%lld and error type is %u",
        static_cast<long long>(error.code), static_cast<unsigned>(error.type));
    // The sleep precedes the limit check, so the pause counts towards the window. With a maximum
    // of 3 attempts, the third failure still sleeps and then gives up.
    dleSleepMs(timings.singleRequestRetryDelayMs);
    const std::uint64_t elapsed = dleNowMs() - started;
    if (attempt >= timings.singleRequestMaxAttempts || elapsed >= timings.singleRequestWindowMs) {
      dleInfo(
          "Retry Count: %u reached for retriving file size and total time taken in seconds is "
          "%llu",
          attempt, static_cast<unsigned long long>(elapsed / kMsPerSecond));
      break;
    }
  }
  if (!probed) {
    dleTrace("failed to retrieve the server file Size");
    handleErrorIntoRecord(communicator.getError());
    return false;
  }
  std::string etag;
  communicator.getResponseHeader(kEtagHeader, &etag);
  setResponseHeader(kEtagHeader, etag);
  // A missing ETag is not an error here: the download goes on, and without a known ETag no later
  // answer can be reported as a changed file.
  if (etag.empty()) dleTrace("failed to retrieve the ETAG header from the head request");
  std::string text = std::string(kEtagEventPrefix) + etag;
  // text is local, so the pointer handed to the handlers is good only during the call. Their
  // answer is not used here.
  notifyIntercepts(static_cast<std::uint32_t>(DleEvent::kRemoteSize), text.data(),
                   static_cast<std::int32_t>(text.size()));
  // Set only after a successful probe, so a start that failed here probes again the next time.
  sizeProbed_ = true;
  remoteSize_ = size;
  if (size > 0) {
    // Segments need a server that answers byte ranges; one that does not is read as a single
    // stream.
    info_.singleStreamMode = communicator.checkByteRangeAcceptanceByServer(size, false) ? 0 : 1;
    dleTrace(
        "Inside retrieveRemoteFileSize. checkByteRangeAcceptanceByServer is completed . "
        "Setting isSingleStreamFileDownload preference to %d",
        info_.singleStreamMode);
  } else {
    dleTrace("Zero file size obtained from server. Changing to single stream");
    info_.singleStreamMode = 1;
  }
  return true;
}

// Turns the requested start and length into startAddress_ and byteCount_, or records an error. For
// a file of 1000 bytes, start 200 with length 0 becomes 800 bytes from 200; start 900 with length
// 200 ends at 1100 and is refused.
bool DownloadGlobalData::validateFilePartPreference() {
  const std::uint64_t a = info_.preferences.startAddress;
  std::uint64_t n = info_.preferences.bytesToDownload;
  const std::uint64_t f = remoteSize_;
  dleTrace("Validating preference for startAddress=%llu and bytesToDownload=%llu for fileSize=%llu",
           static_cast<unsigned long long>(a), static_cast<unsigned long long>(n),
           static_cast<unsigned long long>(f));
  // Neither value given means the whole file, even when its size is unknown and held as 0.
  if (a == 0 && n == 0) {
    startAddress_ = 0;
    byteCount_ = f;
    return true;
  }
  // A single stream can only deliver the file from its beginning to its end, so the one range
  // accepted here is the whole file spelled out.
  if (info_.singleStreamMode) {
    if (a == 0 && n == f) {
      startAddress_ = 0;
      byteCount_ = n;
      return true;
    }
    setLastError(kClientCodeFilePartUnsupported, kFilePartUnsupportedMessage, 0, true);
    dleInfo("%s", kFilePartUnsupportedMessage);
    return false;
  }
  // Length 0 means up to the end of the file. A start at or past the end gives 0 here instead of
  // wrapping around, and the test below then refuses it.
  if (n == 0) n = a >= f ? 0 : f - a;
  if (f > a && a + n <= f) {
    startAddress_ = a;
    byteCount_ = n;
    return true;
  }
  setLastError(kClientCodeInvalidInput, kFilePartRangeMessage, 0, true);
  dleTrace("%s", kFilePartRangeMessage);
  return false;
}

// Writes the identity of this download that compareResumeHeaders checks on a later start. A key
// added here has no effect on resuming until it is compared there as well.
bool DownloadGlobalData::buildResumeHeaders(std::map<std::string, std::string>& headers) {
  headers.clear();
  headers[kResumeKeyFileSize] = decimal(remoteSize_);
  headers[kResumeKeySegmentSize] = decimal(info_.preferences.segmentSize);
  headers[kResumeKeyEtag] = responseHeader(kEtagHeader);
  headers[kResumeKeyServerPath] = info_.serverfullpath;
  headers[kResumeKeyStartAddress] = decimal(startAddress_);
  headers[kResumeKeyBytesToDownload] = decimal(byteCount_);
  return true;
}

bool DownloadGlobalData::compareResumeHeaders(const std::map<std::string, std::string>& headers) {
  // A missing entry reads as empty text, which equals the ETag of a server that sent none.
  auto text = [&](const char* key) {
    auto found = headers.find(key);
    return found == headers.end() ? std::string() : found->second;
  };
  if (text(kResumeKeyEtag) != responseHeader(kEtagHeader) ||
      text(kResumeKeyServerPath) != info_.serverfullpath) {
    dleTrace(
        "Either ETAG value or server URL is changed from the last download. Hence download "
        "will resume from start again");
    return false;
  }
  if (parsed(headers, kResumeKeyFileSize) != remoteSize_) {
    dleTrace("File size has changed. Restarting the download");
    return false;
  }
  // Progress is recorded by segment number, so with another segment size the same numbers would
  // stand for other byte ranges.
  if (parsed(headers, kResumeKeySegmentSize) != info_.preferences.segmentSize) {
    dleTrace("segment size has changed. Restarting the download");
    return false;
  }
  if (parsed(headers, kResumeKeyBytesToDownload) != byteCount_) {
    dleTrace("NoOfBytesToDownload has changed. Restarting the download");
    return false;
  }
  if (parsed(headers, kResumeKeyStartAddress) != startAddress_) {
    dleTrace("start address of downloading has changed now. Restarting the download");
    return false;
  }
  return true;
}

namespace {
// Deliveries in progress on this thread (a handler may cause another delivery).
thread_local int deliveryDepth = 0;
}  // namespace

// The same handler may be registered more than once for an event; it is then called once per
// entry, and removeDLEIntercept takes away one entry at a time.
bool DownloadGlobalData::addDLEIntercept(std::uint32_t event, IDleIntercept* intercept) {
  if (intercept == nullptr) {
    setLastError(kClientCodeInvalidInput, "target object is null", 0, true);
    dleWarn("DownloadGlobalData::addDLEIntercept : invalid param. intercept is null");
    return false;
  }
  DleLock lock(interceptMutex_);
  // A changed copy replaces the list, and the old one is never edited, because a running delivery
  // may be walking it without the lock. A handler added during a delivery is first called at the
  // next event.
  auto list = std::make_shared<InterceptList>();
  auto found = intercepts_.find(event);
  if (found != intercepts_.end() && found->second) *list = *found->second;
  list->push_back(intercept);
  intercepts_[event] = std::move(list);
  return true;
}

// Once this returns true outside a delivery, the deliveries that were running at the removal have
// ended, so none of them is still inside the handler. A handler that was not registered gives
// false without any waiting.
bool DownloadGlobalData::removeDLEIntercept(std::uint32_t event, IDleIntercept* intercept) {
  std::uint64_t boundary = 0;
  {
    DleLock lock(interceptMutex_);
    auto found = intercepts_.find(event);
    if (found == intercepts_.end() || !found->second) return false;
    auto list = std::make_shared<InterceptList>(*found->second);
    auto at = std::find(list->begin(), list->end(), intercept);
    if (at == list->end()) return false;
    list->erase(at);
    found->second = std::move(list);
    // Tells running deliveries that their snapshot may be out of date, so they look each remaining
    // handler up before calling it.
    interceptRemovals_.fetch_add(1);
    // With tickets 4 and 6 running and 7 the next, this waits until 4 and 6 are gone. A delivery
    // that gets 7 already sees the new list and is not waited for. Tickets are shared by all
    // events, so deliveries of other events are waited for too.
    boundary = nextDelivery_;
    // A handler that removes itself or another one runs inside a delivery on this thread. Waiting
    // here would wait for that delivery's own ticket and never end.
    if (deliveryDepth > 0) return true;
    // Every delivery with a ticket below the boundary began before the removal.
    while (!deliveries_.empty() && *deliveries_.begin() < boundary) {
      deliveryEnded_.wait(interceptMutex_);
    }
  }
  return true;
}

// Takes interceptMutex_ itself, so notifyIntercepts calls it with no lock held.
bool DownloadGlobalData::stillRegistered(std::uint32_t event, IDleIntercept* intercept) {
  DleLock lock(interceptMutex_);
  auto found = intercepts_.find(event);
  if (found == intercepts_.end() || !found->second) return false;
  const InterceptList& list = *found->second;
  return std::find(list.begin(), list.end(), intercept) != list.end();
}

// Returns the answer of the last handler called, or kInterceptAccepted when none was. Handlers run
// without interceptMutex_, so they may add or remove handlers or cause another delivery.
std::int32_t DownloadGlobalData::notifyIntercepts(std::uint32_t event, void* data,
                                                  std::int32_t size) {
  std::shared_ptr<const InterceptList> list;
  std::uint64_t ticket = 0;
  std::uint64_t removals = 0;
  {
    DleLock lock(interceptMutex_);
    auto found = intercepts_.find(event);
    if (found == intercepts_.end() || !found->second || found->second->empty()) {
      return kInterceptAccepted;
    }
    list = found->second;
    // Ticket and list are taken under one lock. A removal therefore either finds this ticket below
    // its boundary and waits, or came earlier, and the list no longer holds the handler.
    ticket = nextDelivery_++;
    deliveries_.insert(ticket);
    removals = interceptRemovals_.load();
  }
  ++deliveryDepth;
  std::int32_t answer = kInterceptAccepted;
  for (IDleIntercept* intercept : *list) {
    // A handler taken away since the snapshot is skipped; without a removal no lock is taken.
    if (interceptRemovals_.load() != removals && !stillRegistered(event, intercept)) continue;
    answer = intercept->onEvent(event, data, size);
    if (answer == kInterceptStopDelivery) break;
  }
  --deliveryDepth;
  {
    DleLock lock(interceptMutex_);
    deliveries_.erase(ticket);
  }
  // Wakes removeDLEIntercept, which checks the tickets again; the ticket has to be erased first.
  deliveryEnded_.notify_all();
  return answer;
}

void DownloadGlobalData::addJobError(const JobErrorRecord& record) {
  DleLock lock(errorMutex_);
  jobErrors_[static_cast<std::uint32_t>(record.type)].push_back(record);
}

// Works through one error type per call; other types wait for the next call. The answer is the
// action for the last record looked at, and a pause or fatal action ends the loop early. The whole
// group is then dropped, including records behind that point. When no errors are waiting, the out
// parameters stay untouched.
ErrorAction DownloadGlobalData::evaluateJobErrors(DownloadErrorInfo* out,
                                                  std::uint32_t* errorType) {
  DleLock lock(errorMutex_);
  if (jobErrors_.empty()) return ErrorAction::kNothing;
  auto first = jobErrors_.begin();
  ErrorAction action = ErrorAction::kNothing;
  for (const JobErrorRecord& record : first->second) {
    action = errorHandler_.handleError(record);
    if (action == ErrorAction::kPauseAndReport || action == ErrorAction::kFatal) break;
  }
  if (out != nullptr) *out = errorHandler_.getErrorRecord();
  // Written only when there is something to do, so the caller's value survives a kNothing answer.
  if (errorType != nullptr && action != ErrorAction::kNothing) *errorType = first->first;
  jobErrors_.erase(first);
  return action;
}

void DownloadGlobalData::clearJobErrors(std::uint32_t errorType) {
  DleLock lock(errorMutex_);
  jobErrors_.erase(errorType);
}

// Sets the record directly and leaves the counters of errorHandler_ alone, unlike
// handleErrorIntoRecord.
void DownloadGlobalData::setLastError(std::int32_t code, const std::string& message,
                                      std::uint64_t extendedCode, bool retryable) {
  DleLock lock(errorMutex_);
  errorInfo_.code = code;
  errorInfo_.message = message;
  errorInfo_.extendedCode = extendedCode;
  errorInfo_.isRetryable = retryable ? 1 : 0;
}

// Passes the error through errorHandler_, so it counts in the retry policy, and then publishes the
// handler's record as the last error.
ErrorAction DownloadGlobalData::handleErrorIntoRecord(const JobErrorRecord& record) {
  DleLock lock(errorMutex_);
  const ErrorAction action = errorHandler_.handleError(record);
  errorInfo_ = errorHandler_.getErrorRecord();
  return action;
}

void DownloadGlobalData::setErrorRecord(const DownloadErrorInfo& info) {
  DleLock lock(errorMutex_);
  errorInfo_ = info;
}

DownloadErrorInfo DownloadGlobalData::errorRecord() const {
  DleLock lock(errorMutex_);
  return errorInfo_;
}

// Blocks until the bytes fit under the limit, and returns false with nothing reserved once
// keepWaiting says no. With a limit of 100 and 60 held, 40 more are admitted and 41 have to wait.
// When nothing is held any size is admitted, since a chunk above the limit could otherwise never
// run.
bool DownloadGlobalData::reserveChunkMemory(std::uint64_t bytes,
                                            const std::function<bool()>& keepWaiting) {
  const DleTimings timings = dleTimings();
  const std::uint64_t limit = timings.chunkMemoryLimitBytes;
  std::uint64_t held = bytesInFlight.load();
  while (true) {
    // Subtracting from the limit, after checking that held does not exceed it, avoids the overflow
    // that held + bytes could cause.
    if (held == 0 || (held <= limit && bytes <= limit - held)) {
      // On failure the exchange loads the current count into held, so the next round judges fresh
      // numbers. The weak form may also fail without a change, which the loop absorbs.
      if (bytesInFlight.compare_exchange_weak(held, held + bytes)) return true;
      continue;  // another job changed the count: judge again
    }
    if (!keepWaiting()) return false;
    {
      // Woken by every release; the bounded wait only lets keepWaiting (a pause, a stop) be seen.
      DleLock lock(chunkMutex_);
      // Tested again under the lock. Releases subtract under the same mutex, so one that happened
      // since the last load shows here instead of being slept through.
      if (bytesInFlight.load() == held) {
        chunkChanged_.wait_for(chunkMutex_, std::chrono::milliseconds(timings.chunkMemoryPollMs));
      }
    }
    held = bytesInFlight.load();
  }
}

// bytes has to be the amount that was reserved, because the counter does not know who holds what.
// The subtraction happens under the lock so that a waiter cannot miss it between its test and its
// sleep.
void DownloadGlobalData::releaseChunkMemory(std::uint64_t bytes) {
  {
    DleLock lock(chunkMutex_);
    bytesInFlight.fetch_sub(bytes);
  }
  chunkChanged_.notify_all();
}

// The empty locked block is needed: a waiter that has tested chunksInFlight but not yet gone to
// sleep holds the mutex, so the notification can only come after it sleeps.
void DownloadGlobalData::chunkJobEnded() {
  { DleLock lock(chunkMutex_); }
  chunkChanged_.notify_all();
}

// Returns false when the time runs out or keepWaiting says no while chunks remain. With a limit of
// 0 it does not wait at all, and otherwise it may overrun the limit by about one slice.
bool DownloadGlobalData::waitForChunksDrained(std::uint64_t limitMs,
                                              const std::function<bool()>& keepWaiting) {
  const std::uint64_t started = dleNowMs();
  // At least 1 ms, so a poll setting of 0 does not turn the wait into a busy loop.
  const std::uint32_t slice = std::max<std::uint32_t>(1, dleTimings().chunkMemoryPollMs);
  while (chunksInFlight.load() > 0) {
    if (!keepWaiting() || dleNowMs() - started >= limitMs) return false;
    DleLock lock(chunkMutex_);
    // The second test under the lock pairs with the locked block in chunkJobEnded.
    if (chunksInFlight.load() > 0) {
      chunkChanged_.wait_for(chunkMutex_, std::chrono::milliseconds(slice));
    }
  }
  return true;
}

// First fit: hands over the first kept buffer that is large enough, and ownership moves to the
// caller. The size reported is the buffer's real one, which may be larger than asked: a request
// for 10 can return 64. Without a fit the result is null and the size 0.
std::unique_ptr<std::uint8_t[]> DownloadGlobalData::takeSpareBuffer(std::uint64_t bytes,
                                                                    std::uint64_t* size) {
  DleLock lock(spareMutex_);
  for (auto it = spares_.begin(); it != spares_.end(); ++it) {
    if (it->second >= bytes) {
      std::unique_ptr<std::uint8_t[]> buffer = std::move(it->first);
      *size = it->second;
      spares_.erase(it);
      return buffer;
    }
  }
  *size = 0;
  return nullptr;
}

void DownloadGlobalData::keepSpareBuffer(std::unique_ptr<std::uint8_t[]> buffer,
                                         std::uint64_t size) {
  if (!buffer) return;
  DleLock lock(spareMutex_);
  // Beyond the limit the buffer is not stored and is freed when the parameter goes out of scope.
  // resetActivity derives that limit from the thread count.
  if (spares_.size() < spareLimit_.load()) spares_.emplace_back(std::move(buffer), size);
}

void DownloadGlobalData::claimProgress(std::uint64_t segmentId, std::uint64_t bytes) {
  DleLock lock(claimMutex_);
  // A later claim for the same segment replaces the earlier one, so bytes must be the segment's
  // progress as a whole, not an increment.
  claims_[segmentId] = bytes;
}

void DownloadGlobalData::segmentFinishedUnflushed(std::uint64_t bytes) {
  // fetch_add returns the count before the addition, hence the extra term. With a threshold of
  // 100, 50 waiting plus 20 only counts, while 90 plus 20 makes 110 and asks for a flush.
  const std::uint64_t waiting = unflushedBytes_.fetch_add(bytes) + bytes;
  if (waiting < dleTimings().progressFlushBytes) return;
  unflushedBytes_.fetch_sub(waiting);
  requestFlush();
}

// The flusher is started on the first request and reused afterwards. If no thread can be started
// the claims remain in claims_ until flushProgress is next called.
void DownloadGlobalData::requestFlush() {
  {
    DleLock lock(flusherMutex_);
    flushWanted_ = true;
    if (!flusher_.joinable()) {
      // stopFlusher leaves this flag set, and a new thread that found it set would end at once.
      flusherStop_ = false;
      try {
        // The new thread first needs flusherMutex_, held here, so it sees flushWanted_ as this
        // block leaves it.
        flusher_ = std::thread(&DownloadGlobalData::flusherProc, this);
      } catch (const std::system_error&) {
        flushWanted_ = false;
      }
      if (!flusher_.joinable()) {
        dleWarn("no flusher thread; the progress waits for the next pause or stop");
        return;
      }
    }
  }
  flusherWake_.notify_all();
}

void DownloadGlobalData::flusherProc() {
  while (true) {
    {
      DleLock lock(flusherMutex_);
      while (!flushWanted_ && !flusherStop_) flusherWake_.wait(flusherMutex_);
      // A stop wins over a wanted flush, which is why close calls flushProgress itself after the
      // join.
      if (flusherStop_) return;
      // Cleared before the flush, so a request that arrives while the flush runs causes another
      // round.
      flushWanted_ = false;
    }
    // Runs without flusherMutex_, so threads asking for a flush do not wait for the disk.
    flushProgress();
  }
}

// Drops claims not yet taken by a flush. A batch that flushProgress has already swapped out is not
// affected.
void DownloadGlobalData::discardProgress() {
  DleLock lock(claimMutex_);
  claims_.clear();
}

void DownloadGlobalData::stopFlusher() {
  std::thread flusher;
  {
    DleLock lock(flusherMutex_);
    flusherStop_ = true;
    // Moved out under the lock and joined outside it, because flusherProc needs the same mutex to
    // see the stop. A further call finds no joinable thread and just returns.
    flusher = std::move(flusher_);
  }
  flusherWake_.notify_all();
  if (flusher.joinable()) flusher.join();
}

void DownloadGlobalData::flushProgress() {
  // Lets one flush run at a time, so an older batch cannot be written over a newer one for the
  // same segment.
  DleLock flush(flushMutex_);
  std::map<std::uint64_t, std::uint64_t> batch;
  {
    DleLock lock(claimMutex_);
    // The swap keeps claimMutex_ held only briefly; threads can go on claiming while the sync
    // below runs.
    batch.swap(claims_);
  }
  // The batch has already left claims_, so without an open resume file the claims are simply
  // dropped.
  if (batch.empty() || !keepsResumeFile() || !vqld_.isOpen()) return;
  // The claims may only outlive a crash together with the bytes they name.
  if (!file_.sync()) {
    dleWarn("the output file could not be synced; the progress of %llu segments stays unrecorded",
            static_cast<unsigned long long>(batch.size()));
    // The batch is not put back: these segments stay unrecorded until they are claimed again.
    return;
  }
  for (const auto& [segment, bytes] : batch) {
    (void)vqld_.writeSegmentProgress(segment, bytes);
  }
}

// Must run before the threads do. It creates the entries up front, and the functions below only
// look them up, so the map's shape stays fixed while they use it without a lock. With a count of 4
// the entries are 0 to 3, and calls for thread 4 are ignored.
void DownloadGlobalData::resetActivity(std::uint32_t count) {
  // At least one spare buffer may be kept, even for a count of 0.
  spareLimit_.store(std::max<std::uint32_t>(1, count));
  activity_.clear();
  for (std::uint32_t index = 0; index < count; ++index) activity_[index];
}

void DownloadGlobalData::markJobStart(std::uint32_t thread) {
  auto found = activity_.find(thread);
  if (found == activity_.end()) return;
  found->second.jobStart.store(wallSeconds());
  // 0 marks that this job has seen no activity yet, so the previous job's time is not taken for
  // it.
  found->second.lastActivity.store(0);
  // Stored last, so whoever sees this job's busy flag also sees its start time.
  found->second.busy.store(true);
}

void DownloadGlobalData::markJobEnd(std::uint32_t thread) {
  auto found = activity_.find(thread);
  if (found == activity_.end()) return;
  found->second.jobEnd.store(wallSeconds());
  found->second.busy.store(false);
}

void DownloadGlobalData::markThreadActivity(std::uint32_t thread) {
  auto found = activity_.find(thread);
  if (found != activity_.end()) found->second.lastActivity.store(wallSeconds());
}

void DownloadGlobalData::addReceivedBytes(std::uint32_t thread, std::uint64_t bytes) {
  auto found = activity_.find(thread);
  if (found != activity_.end()) found->second.bytesReceived.fetch_add(bytes);
  // A stream chosen by preference skips the reset, so its run of intermittent errors is not ended
  // by arriving data.
  if (!singleByPreference_) {
    // Any data that arrives ends a run of intermittent errors.
    DleLock lock(errorMutex_);
    errorHandler_.resetIntermittentErrors();
  }
}

// newName is taken relative to the download's folder, and an empty one means the name from the
// set-up. Before completion the data is under the temporary name, afterwards under fileName, and
// the published state decides which is the source.
bool DownloadGlobalData::renameTempFile(const std::string& newName) {
  const bool complete =
      publishedState.load() == static_cast<std::uint32_t>(DownloadState::kComplete);
  const std::string source = info_.folder + (complete ? info_.fileName : info_.tempFileName);
  const std::string target = info_.folder + (newName.empty() ? info_.fileName : newName);
  // Checked beforehand because a POSIX rename replaces an existing target without an error.
  if (util_FileExists(target)) {
    setLastError(kClientCodeTargetOccupied, kRenameOccupiedMessage, 0, true);
    return false;
  }
  std::uint64_t err = 0;
  // The target comes first and the source second.
  if (!renameFile(target.c_str(), source.c_str(), &err)) {
    dleError("Failed to rename file %s to %s with error code %llu.", source.c_str(), target.c_str(),
             static_cast<unsigned long long>(err));
    DownloadErrorInfo record = errorRecord();
    DownloadErrorHandler::handleFileSystemError(static_cast<std::int64_t>(err), &record, source);
    setErrorRecord(record);
    return false;
  }
  return true;
}

// Inflates the download into its final name. The compressed source is deleted on every path,
// failures included, so another try has to download it again.
bool DownloadGlobalData::gunzipTempFile(const std::string& newName) {
  const bool complete =
      publishedState.load() == static_cast<std::uint32_t>(DownloadState::kComplete);
  const std::string source = info_.folder + (complete ? info_.fileName : info_.tempFileName);
  const std::string target = info_.folder + (newName.empty() ? info_.fileName : newName);
  std::uint64_t err = 0;
  if (util_FileExists(target)) {
    setLastError(kClientCodeTargetOccupied, kUnzipOccupiedMessage, 0, true);
    (void)deleteFile(source.c_str(), &err);
    return false;
  }
  // Inflated from file to file as it reads, into a name of this download's own, and bounded: by
  // the client's bound when it gave one, else by a ratio to the compressed size.
  std::uint64_t limit = info_.preferences.maxFileBytes;
  if (limit == 0) {
    struct stat compressed {};
    // If the file cannot be examined its size counts as 0, and the minimum limit applies.
    const std::uint64_t size = ::stat(source.c_str(), &compressed) == 0
                                   ? static_cast<std::uint64_t>(compressed.st_size)
                                   : 0;
    limit = std::max<std::uint64_t>(kMinInflateLimitBytes, size * kMaxInflateRatio);
  }
  // The target name appears only after complete inflation, through the rename at the end. A
  // leftover of an earlier try under this working name is removed first.
  const std::string inflating = source + kInflatingSuffix;
  (void)deleteFile(inflating.c_str(), &err);
  const ruxe::StringUtils::GunzipFileResult result =
      ruxe::StringUtils::gunzipFile(source, inflating, limit);
  (void)deleteFile(source.c_str(), &err);
  switch (result) {
    case ruxe::StringUtils::GunzipFileResult::kInflated: break;
    case ruxe::StringUtils::GunzipFileResult::kTooLarge:
      dleError("The gzipped http response inflates past %llu bytes",
               static_cast<unsigned long long>(limit));
      // Marked as not retryable, as is corrupt data below, whereas a failure to write the file is
      // reported as retryable.
      setLastError(kClientCodeTooLarge, kTooLargeMessage, limit, false);
      return false;
    case ruxe::StringUtils::GunzipFileResult::kCorrupt:
      dleError("Failed in Unzipping the gzipped http response");
      setLastError(kClientCodeFileSystem, "Failed in Unzipping the gzipped http response", 0,
                   false);
      return false;
    case ruxe::StringUtils::GunzipFileResult::kFileError:
      dleError("Failed to write the unzipped file");
      setLastError(kClientCodeFileSystem, "Failed to write the unzipped file", 0, true);
      return false;
  }
  dleInfo("successfully unzipped the gzip response");
  // If the final rename fails the inflated file goes too, and since the source is already deleted
  // nothing of the data remains.
  if (!renameFile(target.c_str(), inflating.c_str(), &err)) {
    (void)deleteFile(inflating.c_str(), &err);
    setLastError(kClientCodeFileSystem, "Failed to write the unzipped file", 0, true);
    return false;
  }
  return true;
}

void DownloadGlobalData::cleanup() {
  // Only what this download made goes: its temporary and resume files, and its folder when that
  // is empty afterwards. Other contents of the target folder are never touched.
  std::uint64_t err = 0;
  dleTrace("cleaning the output file");
  // Closed first, so the file is no longer held open here when it is deleted.
  file_.close();
  // fileCreated_ is false when createTempFile found a file already there; that file is left in
  // place.
  if (fileCreated_ && !deleteFile(tempPath().c_str(), &err)) {
    dleError("failed to delete the output file - %s", tempPath().c_str());
  }
  if (!vqld_.deleteFile()) dleWarn("[WARN] failed to delete the vqld file");
  if (folderCreated_) {
    std::error_code ignored;
    // remove deletes a directory only when it is empty, and the error_code form does not throw. It
    // also returns false when the folder is already gone, so the second test limits the message to
    // a folder that really stays.
    if (!std::filesystem::remove(info_.folder, ignored) && util_DirectoryExists(info_.folder)) {
      dleTrace("the created output directory is not empty and stays - %s", info_.folder.c_str());
    }
  }
}

// Only a single stream loses its count; with segments the bytes counted so far stay.
void DownloadGlobalData::resetSingleStreamProgress() {
  if (info_.singleStreamMode) bytesDownloaded.store(0);
}

}  // namespace hfq

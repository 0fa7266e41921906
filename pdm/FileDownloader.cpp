/*
 * Carries one engine download through a chain of states: init stores the request and takes a share
 * of the engine library, prepare opens and sets up a handle, then start, pause and resume drive it
 * until close returns to idle. Meanwhile the engine's threads call onEvent, which checks segments
 * and stores bytes, errors and end states in atomics. Both sides change the state, so start and
 * pause use compare-and-exchange where an event may have ended the download first. getState
 * compares the result with the engine's own state. The library closes when its last holder is
 * destroyed.
 */
#include "pdm/FileDownloader.h"

#include <strings.h>

#include <algorithm>

#include "download_engine/DleTimings.h"
// The engine handle's own state word (read-only use; see the header on lost events).
#include "download_engine/FileDownloadManager.h"
#include "framework/util/NamedLock.h"
#include "framework/util/ScopedLock.h"
#include "pdm/PDMLog.h"
#include "pdm/PdmUrl.h"
#include "pdm/Validator.h"

namespace velmo::PackageDownloadManager {
namespace {

constexpr const char* kDownloaderContext = "PDMWorkflowManager";
constexpr const char* kLibraryLockName = "PDMWorkflowManager::FileDownloader::hfqLibRef";
constexpr float kPercentScale = 100.0f;

// Holds one engine reference for the whole process; holders counts the FileDownloaders whose
// holdsLibraryReference_ is set, so the two must change together under the lock.
struct Library {
  ruxe::NamedLock lock{kLibraryLockName};
  hfq::HFQLibraryRef* reference = nullptr;  // guarded by lock
  std::uint32_t holders = 0;                // guarded by lock
};

Library& library() {
  static Library shared;
  return shared;
}

bool isEvent(std::uint32_t event, hfq::DleEvent which) {
  return event == static_cast<std::uint32_t>(which);
}

}  // namespace

FileDownloader::FileDownloader() {
  hfq::initDownloadPreferences(&request_.preferences);
  request_.allowThreadCountChange = 1;
  request_.resumeFromDisk = 1;
  hfq::initDownloadPreferences(&preferences_);
}

FileDownloader::~FileDownloader() {
  // The handle is closed before the library reference is given up, since it was created from that
  // reference and this object may be the last holder.
  if (ready_ || state_.load() != kFDIdle) (void)close();
  Library& shared = library();
  ruxe::ScopedLock guard(&shared.lock);
  if (!holdsLibraryReference_) return;
  holdsLibraryReference_ = false;
  if (shared.holders > 0 && --shared.holders == 0) {
    (void)hfq::closeHFQLibrary(&shared.reference);
    shared.reference = nullptr;
  }
}

std::uint32_t FileDownloader::libraryHoldersForTesting() {
  Library& shared = library();
  ruxe::ScopedLock guard(&shared.lock);
  return shared.holders;
}

bool FileDownloader::init(const std::string& url, const std::string& folder,
                          const std::string& fileName) {
  request_.serverfullpath = url;
  request_.targetFolder = folder;
  request_.targetFileName = fileName;
  Library& shared = library();
  ruxe::ScopedLock guard(&shared.lock);
  // A second init replaces just the URL, folder and name; counting this object again would keep
  // the library open after its destructor gave back a single hold.
  if (holdsLibraryReference_) return true;
  if (shared.reference == nullptr) {
    const std::int32_t result = hfq::initHFQLibrary(&shared.reference);
    // On failure no hold is counted, so the destructor gives none back and a later init can try
    // again.
    if (result != hfq::kDleSuccess && result != hfq::kDleRefusedState) return false;
  }
  ++shared.holders;
  holdsLibraryReference_ = true;
  return true;
}

void FileDownloader::setPreferences(const hfq::DownloadPreferences& prefs) { preferences_ = prefs; }

void FileDownloader::setValidator(ValidatorBase* validator) {
  validator_.store(validator);
  // The segment size reaches the engine through the request that prepare builds, so the validator
  // must be set before prepare. It must also follow setPreferences, which overwrites the whole
  // copy, segment size included. A null validator leaves the size as it was.
  if (validator != nullptr) preferences_.segmentSize = validator->getSegmentSize();
}

hfq::DownloadPreferences FileDownloader::effectivePreferences() const {
  hfq::DownloadPreferences prefs = preferences_;
  const std::string origin = urlOrigin(request_.serverfullpath);
  // An empty trusted origin must be ruled out first, or it would equal the origin of a URL for
  // which urlOrigin returned an empty string.
  if (!trustedOrigin_.empty() && origin == trustedOrigin_) return prefs;
  // Another origin (or another scheme): the manifest chose this URL, so the client key and the
  // server credentials the client configured for its own service stay home. The proxy
  // credentials belong to the proxy, which carries every request whatever its origin.
  for (auto it = prefs.customHeaders.begin(); it != prefs.customHeaders.end();) {
    // HTTP header names ignore case, so "X-API-Key" has to be removed as well.
    if (strcasecmp(it->first.c_str(), kClientKeyHeader) == 0) {
      it = prefs.customHeaders.erase(it);
    } else {
      ++it;
    }
  }
  prefs.serverUserName.clear();
  prefs.serverPassword.clear();
  return prefs;
}

void FileDownloader::recordError(std::int32_t code, std::uint64_t extended, bool retryable) {
  errorCode_.store(code);
  extendedCode_.store(extended);
  retryable_.store(retryable);
}

void FileDownloader::recordEngineError() {
  hfq::DownloadErrorInfo info;
  // Filled with initial values first, so that without a handle a defined record is still stored.
  hfq::initDownloadErrorInfo(&info);
  if (handle_ != nullptr) (void)handle_->getError(&info);
  recordError(info.code, info.extendedCode, info.isRetryable != 0);
}

// Each stage runs only in its own state and then falls into the next, so a failed call leaves the
// last stage reached and a retry goes on from there. If getFileSize fails, the state stays
// kFDInitialised and the next call asks for the size again without creating or initialising the
// handle anew.
bool FileDownloader::prepare() {
  if (state_.load() == kFDIdle) {
    Library& shared = library();
    // Stays the result when init never obtained a library reference, so the check below reports it
    // as the error.
    std::int32_t result = hfq::kDleInvalidParameter;
    {
      ruxe::ScopedLock guard(&shared.lock);
      if (holdsLibraryReference_) result = hfq::createFileDownloader(&shared.reference, &handle_);
    }
    if (result != hfq::kDleSuccess || handle_ == nullptr) {
      // No handle to ask: the creation fails only without a library reference or without memory.
      recordError(result == hfq::kDleSuccess ? hfq::kDleStepFailed : result, 0, true);
      return false;
    }
    interceptsRegistered_ = false;
    state_.store(kFDCreated);
  }
  if (state_.load() == kFDCreated) {
    request_.resumeFromDisk = 1;
    // This snapshot is what the engine was given; refreshCredentials later compares new proxy
    // credentials with it.
    request_.preferences = effectivePreferences();
    // Registered once per handle: a retried prepare must not make the engine deliver every
    // event (and hash every segment) twice.
    if (!interceptsRegistered_) {
      (void)handle_->addIntercept(static_cast<std::uint32_t>(hfq::DleEvent::kProgress), this);
      (void)handle_->addIntercept(static_cast<std::uint32_t>(hfq::DleEvent::kValidateSegment),
                                  this);
      (void)handle_->addIntercept(static_cast<std::uint32_t>(hfq::DleEvent::kError), this);
      interceptsRegistered_ = true;
    }
    if (handle_->init(request_) != hfq::kDleSuccess) {
      recordEngineError();
      return false;
    }
    state_.store(kFDInitialised);
  }
  if (state_.load() == kFDInitialised) {
    // A single stream skips the size query, so totalSize_ stays 0 and getProgressPercent reports 0
    // throughout.
    if (preferences_.isSingleStreamFileDownload == 0) {
      std::uint64_t size = 0;
      if (handle_->getFileSize(&size, &ranged_) != hfq::kDleSuccess) {
        recordEngineError();
        return false;
      }
      totalSize_ = size;
    }
    state_.store(kFDReady);
  }
  ready_ = true;
  return true;
}

bool FileDownloader::start() {
  if (!ready_) return false;
  // Downloading is stored before the engine runs: an event that ends the download while start
  // is under way must not be overwritten afterwards.
  std::uint32_t expected = kFDReady;
  (void)state_.compare_exchange_strong(expected, kFDDownloading);
  runningSinceMs_ = hfq::dleNowMs();
  if (handle_->start() != hfq::kDleSuccess) {
    recordEngineError();
    // Back to ready, so that start can be tried again, unless an event has already stored an error
    // or completion.
    std::uint32_t downloading = kFDDownloading;
    (void)state_.compare_exchange_strong(downloading, kFDReady);
    return false;
  }
  return true;
}

bool FileDownloader::pause() {
  if (!ready_) {
    pdmInfo("FileDownload is not initialized. So, cannot pause it");
    return false;
  }
  if (handle_->pause() != hfq::kDleSuccess) {
    pdmInfo("Could not pause the download");
    recordEngineError();
    return false;
  }
  pdmInfo("Download Paused");
  std::uint32_t expected = kFDDownloading;
  (void)state_.compare_exchange_strong(expected, kFDPaused);  // an end that raced stays
  return true;
}

bool FileDownloader::resume() {
  if (!ready_) {
    pdmInfo("Download could not be resumed isInitialize=false");
    return false;
  }
  // A plain store, unlike in start, because a download may be resumed from the paused state or
  // from an error state.
  state_.store(kFDDownloading);  // before the engine runs again, as in start
  runningSinceMs_ = hfq::dleNowMs();
  if (handle_->resume() == hfq::kDleSuccess) {
    pdmTrace("Download Resumed");
    return true;
  }
  pdmWarn(kDownloaderContext, "Download could not be resumed");
  recordEngineError();
  // Depends on the retryable flag that recordEngineError has just stored, so the two lines must
  // keep this order.
  state_.store(retryable_.load() ? kFDRetryableError : kFDFatalError);
  return false;
}

// Stops the engine download before closing its handle. Clearing interceptsRegistered_ makes
// prepare register this object again on the next handle.
void FileDownloader::releaseHandle() {
  if (handle_ != nullptr) {
    (void)handle_->stop();
    (void)hfq::closeFileDownloader(&handle_);
  }
  handle_ = nullptr;
  interceptsRegistered_ = false;
  runningSinceMs_ = 0;
}

std::uint64_t FileDownloader::runningMs() const {
  // The start time is not cleared by a pause or an end, so the state must be checked too.
  if (runningSinceMs_ == 0 || state_.load() != kFDDownloading) return 0;
  return hfq::dleNowMs() - runningSinceMs_;
}

// The request, preferences, validator and library reference are kept, so prepare can open a new
// handle without another init. Returns false when there was nothing to close.
bool FileDownloader::close() {
  if (!ready_ && state_.load() == kFDIdle) return false;
  releaseHandle();
  ready_ = false;
  state_.store(kFDIdle);
  totalSize_ = 0;
  return true;
}

bool FileDownloader::refreshCredentials(const std::string& proxyUser,
                                        const std::string& proxyPassword) {
  preferences_.proxyUserName = proxyUser;
  preferences_.proxyPassword = proxyPassword;
  // Without a handle nothing has to be set up again: the next prepare picks up the new
  // credentials.
  if (handle_ == nullptr) return false;
  const hfq::DownloadPreferences prefs = effectivePreferences();
  return prefs.proxyUserName != request_.preferences.proxyUserName ||
         prefs.proxyPassword != request_.preferences.proxyPassword;
}

std::uint32_t FileDownloader::getState() {
  const std::uint32_t state = state_.load();
  // The engine is asked only while this object believes the download runs; a paused or ended state
  // is returned as it is.
  if (state != kFDDownloading || handle_ == nullptr) return state;
  // The engine stores its final state only after the final event went out, so a final engine
  // state with this object still downloading means that event was missed.
  switch (handle_->manager().state()) {
    case hfq::DownloadState::kComplete:
      pdmWarn(kDownloaderContext, "Download of %s ended without its completion event",
              urlForLog(request_.serverfullpath).c_str());
      state_.store(kFDComplete);
      break;
    case hfq::DownloadState::kFatalError:
    case hfq::DownloadState::kFailedAtEnd:
      recordEngineError();
      // Gives a failure for which the engine reports code 0 a real code, and marks it as not
      // retryable.
      if (errorCode_.load() == 0) recordError(hfq::kDleStepFailed, 0, false);
      pdmWarn(kDownloaderContext, "Download of %s failed without its error event",
              urlForLog(request_.serverfullpath).c_str());
      state_.store(retryable_.load() ? kFDRetryableError : kFDFatalError);
      break;
    default: break;
  }
  return state_.load();
}

bool FileDownloader::engineDownloadEnded() const {
  if (handle_ == nullptr) return false;
  const hfq::DownloadState state = handle_->manager().state();
  return state == hfq::DownloadState::kFatalError || state == hfq::DownloadState::kFailedAtEnd;
}

float FileDownloader::getProgressPercent() const {
  if (!ready_ || totalSize_ == 0) return 0.0f;
  const float percent =
      static_cast<float>(downloadedBytes_.load()) * kPercentScale / static_cast<float>(totalSize_);
  // 300 of 1200 bytes give 25; the cap keeps a byte count above the reported size from showing
  // more than 100.
  return std::min(percent, kPercentScale);
}

// Runs on engine threads, several at once, so it touches only atomics and the validator. The event
// number decides which record type data is cast to.
std::int32_t FileDownloader::onEvent(std::uint32_t event, void* data, std::int32_t size) {
  if (data == nullptr || size == 0) return kFDNoRecord;
  if (isEvent(event, hfq::DleEvent::kValidateSegment)) {
    const auto* segment = static_cast<const hfq::SegmentData*>(data);
    ValidatorBase* validator = validator_.load();
    // Without a validator a segment is accepted unchecked.
    if (validator == nullptr) return kFDEventAccepted;
    if (!validator->validateSegment(segment->buffer,
                                    static_cast<std::uint32_t>(segment->segmentSize),
                                    static_cast<std::uint32_t>(segment->segmentId))) {
      pdmError(kDownloaderContext, "Segment %d of size %d is Invalid",
               static_cast<int>(segment->segmentId), static_cast<int>(segment->segmentSize));
      return kFDSegmentRefused;
    }
    return kFDEventAccepted;
  }
  if (isEvent(event, hfq::DleEvent::kError)) {
    const auto* info = static_cast<const hfq::DownloadErrorInfo*>(data);
    // Stored before the state, so a thread that sees the error state also finds the matching code
    // and retryable flag.
    recordError(info->code, info->extendedCode, info->isRetryable != 0);
    if (info->isRetryable != 0) {
      pdmWarn(kDownloaderContext,
              "A user retryable error has occured while downloading the file. errotType = %d "
              "extendedErrorCode = %d",
              info->code, static_cast<int>(info->extendedCode));
      state_.store(kFDRetryableError);
    } else {
      pdmError(kDownloaderContext, "Fatal error has occured. errotType = %d extendedErrorCode = %d",
               info->code, static_cast<int>(info->extendedCode));
      state_.store(kFDFatalError);
    }
    return kFDEventAccepted;
  }
  if (isEvent(event, hfq::DleEvent::kProgress)) {
    const auto* progress = static_cast<const hfq::DownloadProgress*>(data);
    downloadedBytes_.store(progress->bytesDownloaded);
    // Only completion changes the state here; an ordinary progress event that arrives after a
    // pause must not turn it back to downloading.
    if (progress->state == static_cast<std::uint32_t>(hfq::DownloadState::kComplete)) {
      state_.store(kFDComplete);
    }
  }
  return kFDEventAccepted;
}

}  // namespace velmo::PackageDownloadManager

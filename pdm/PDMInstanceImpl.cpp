#include "pdm/PDMInstanceImpl.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "download_engine/DownloadErrorHandler.h"
#include "framework/util/FileUtils.h"
#include "framework/util/ScopedLock.h"
#include "framework/util/StringUtils.h"
#include "pdm/PDMLog.h"
#include "pdm/PdmTiming.h"
#include "pdm/PdmUrl.h"

namespace velmo::PackageDownloadManager {
namespace {

// The temporary download folder is private to the process's user.
constexpr mode_t kTemporaryFolderMode = 0700;
// Names tried when a fresh UUID names something that exists already.
constexpr int kTemporaryFolderAttempts = 3;

constexpr const char* kPairCode = "P";
constexpr const char* kPairExtended = "PS";
constexpr const char* kPairEngine = "G";

void sleepMs(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool isDownloadStep(std::uint32_t step) {
  return step == DOWNLOAD_ASSET_MANIFEST || step == DOWNLOAD_ASSET_VALIDATION ||
         step == DOWNLOAD_ASSET;
}

std::int32_t mapEngineCode(std::int32_t code) {
  switch (code) {
    case -4:
    case -8:
    case -10:
    case -15:
    case -20:
    case -30:
    case -45:
    case -50:
    case -60: return code;
    case -70:
    case -80:
    case -90: return kPDMErrorEngineGroup;
    case hfq::kClientCodeTooLarge: return kPDMErrorUnusableData;  // past the file's bound
    case -100:
      pdmInfo(
          "File already exist. This should not happen because packages is downloaded in new GUID "
          "folder and file is send by client so should not be there already.");
      return kPDMErrorEngineGroup;
    default: return kPDMErrorOtherEngine;
  }
}

}  // namespace

PDMInstanceImpl::PDMInstanceImpl() { cursor.init(&generator); }

PDMInstanceImpl::~PDMInstanceImpl() {
  (void)cancel();
  pdmTrace("Workflow closed, waiting for manager thread.");
  int joinError = 0;
  if (!thread_.stop(&joinError, false)) {
    pdmWarn("", "Failed to wait for the thread. Error Code : %d", joinError);
  }
}

void PDMInstanceImpl::setState(std::uint32_t state) {
  state_ = state;
  setStatusState(state);
}

std::int32_t PDMInstanceImpl::init(const PDMInitData& data) {
  ruxe::ScopedLock guard(&instanceLock);
  if (data.initiatorUrl.empty() && data.operationType != kPDMOperationGivenManifest) {
    pdmError(kPdmContext, "Failed to Init PDM instance as the initiator URL is empty");
    return kPDMInitRefused;
  }
  if (data.operationUrl.empty()) {
    pdmError(kPdmContext, "Failed to Init PDM instance as the operation URL is empty");
    return kPDMInitRefused;
  }
  if (data.operationType == kPDMOperationGivenManifest && data.initiatorData.empty()) {
    pdmError(kPdmContext, "Failed to Init PDM instance as the initiator data is empty");
    return kPDMInitRefused;
  }
  initData = data;
  initialised = true;
  return kPDMSuccess;
}

bool PDMInstanceImpl::makeTemporaryFolder(std::string& out) {
  std::string parent;
  if (!ruxe::FileUtils::getFolderPath(ruxe::kTempFolder, parent)) {
    pdmError(kPdmContext, "Failed to get temp location for download operations");
    return false;
  }
  for (int attempt = 0; attempt < kTemporaryFolderAttempts; ++attempt) {
    std::string uuid;
    if (!makeUuid(uuid) || uuid.empty() || uuid.find('/') != std::string::npos || uuid == "." ||
        uuid == "..") {
      pdmError(kPdmContext, "Failed to generate GUIDString for download operations");
      return false;
    }
    pdmTrace("GUID String generated for download operations is %s", uuid.c_str());
    std::string path = parent;
    if (!ruxe::FileUtils::appendPathComponent(path, uuid)) {
      pdmError(kPdmContext, "Failed to append GUID String to temp path");
      return false;
    }
    // Made here or not used: an existing folder, file or link at the name belongs to someone
    // else (the temporary folder is shared), so a fresh name is drawn.
    if (::mkdir(path.c_str(), kTemporaryFolderMode) == 0) {
      out = path;
      if (!temporaryFolderOwner.claim(path)) {
        pdmWarn(kPdmContext, "Could not mark the download folder %s as this instance's",
                path.c_str());
      }
      return true;
    }
    if (errno != EEXIST) break;
  }
  pdmError(kPdmContext, "Failed to create directory at %s", parent.c_str());
  return false;
}

bool PDMInstanceImpl::prepareOperationLocation() {
  const std::size_t slash = initData.initiatorUrl.rfind('/');
  baseUrl =
      slash == std::string::npos ? initData.initiatorUrl : initData.initiatorUrl.substr(0, slash);
  trustedOrigin =
      urlOrigin(initData.assetBaseUrl.empty() ? initData.initiatorUrl : initData.assetBaseUrl);
  fileDownloader.setTrustedOrigin(trustedOrigin);
  switch (initData.operationType) {
    case kPDMOperationPackage:
      manifestUrl = initData.initiatorUrl;
      // Once per instance: a restart continues where the earlier run left its files.
      if (temporaryFolder.empty() && !makeTemporaryFolder(temporaryFolder)) return false;
      operationLocation = temporaryFolder;
      return true;
    case kPDMOperationSingleFile:
      if (!ruxe::FileUtils::exists(initData.operationUrl)) {
        pdmTrace("operation location does not exist so making one.");
        if (!ruxe::FileUtils::createFolderWithAttributes(initData.operationUrl)) {
          pdmError(kPdmContext, "Filed to create directory at path: %s",
                   initData.operationUrl.c_str());
          return false;
        }
      }
      assetUrl = initData.initiatorUrl;
      operationLocation = initData.operationUrl;
      assetFileName =
          initData.assetFileName.empty() ? fileNameFromUrl(assetUrl) : initData.assetFileName;
      assetPath = operationLocation;
      return ruxe::FileUtils::appendPathComponent(assetPath, assetFileName);
    case kPDMOperationGivenManifest:
      if (!ruxe::FileUtils::exists(initData.operationUrl)) {
        pdmTrace("operation location does not exist.");
        return false;
      }
      manifestXml = initData.initiatorData;
      operationLocation = initData.operationUrl;
      return true;
    default: return true;
  }
}

std::int32_t PDMInstanceImpl::start() {
  {
    ruxe::ScopedLock guard(&instanceLock);
    if (!initialised) return kPDMNotInitialised;
    if ((state_ & kPDMStateEndMask) == 0) {
      pdmInfo("PDM is either running already or closed");
      return kPDMAlreadyRunning;
    }
    if (!generator.generateWorkflow(this)) {
      pdmError(kPdmContext, "Failed to generate workflow");
      return kPDMNotAllowed;
    }
    if (!prepareOperationLocation()) return kPDMNotAllowed;
    // A restart runs the failed step again; a download that ended fatally cannot be continued,
    // so that step sets its download up afresh instead of failing at once once more.
    const std::uint32_t downloader = fileDownloader.getState();
    if (downloader == kFDFatalError ||
        (downloader == kFDRetryableError && fileDownloader.engineDownloadEnded())) {
      (void)fileDownloader.close();
    }
  }
  // The previous run's thread is ending (its state has an end bit); join it without the lock,
  // which it may still need for its last cycle.
  if (thread_.running()) {
    int ignored = 0;
    (void)thread_.stop(&ignored, false);
  }
  ruxe::ScopedLock guard(&instanceLock);
  const std::uint32_t previous = state_;
  // Running before the thread exists: a cancel (or destroy) from now on is seen by the thread's
  // first cycle.
  setState(kPDMStateRunning);
  if (!thread_.start(&PDMInstanceImpl::managerThreadEntry, this)) {
    setState(previous);
    pdmError(kPdmContext, "Could not make manager thread");
    pdmError(kPdmContext, "Failed to run the thread for the workflow");
    return kPDMNotAllowed;
  }
  return kPDMSuccess;
}

void PDMInstanceImpl::managerThreadEntry(void* self) {
  static_cast<PDMInstanceImpl*>(self)->runManagerThread();
}

void PDMInstanceImpl::runManagerThread() {
  PDMWorkflowManager manager;
  const PdmTimings timings = pdmTimings();
  sleepMs(timings.managerFirstWaitMs);
  instanceLock.lock();
  while ((state_ & kPDMStateEndMask) == 0) {
    if ((state_ & kPDMStatePauseMask) == 0) {
      if (cursor.visitCurrent(&manager, this) == 1) {
        setState(kPDMStateComplete);
        break;
      }
    }
    instanceLock.unlock();
    sleepMs(timings.managerTickMs);
    instanceLock.lock();
  }
  instanceLock.unlock();
}

std::int32_t PDMInstanceImpl::pause() {
  ruxe::ScopedLock guard(&instanceLock);
  if (!initialised) return kPDMNotInitialised;
  if (state_ != kPDMStateRunning) {
    pdmInfo("PDM is not running so can't pause it right now. State is: %d",
            static_cast<int>(state_));
    return kPDMNotAllowed;
  }
  handleClientAction(kPDMClientPause);
  setState(kPDMStatePausedByClient);
  return kPDMSuccess;
}

std::int32_t PDMInstanceImpl::resume() {
  ruxe::ScopedLock guard(&instanceLock);
  if (!initialised) return kPDMNotInitialised;
  if (state_ != kPDMStatePausedByClient && state_ != kPDMStatePausedByError) {
    pdmInfo(
        "PDM is not paused or paused by error so it might be running/stopped so no need to "
        "resume. State is %d",
        static_cast<int>(state_));
    return kPDMNotAllowed;
  }
  handleClientAction(kPDMClientResume);
  setState(kPDMStateRunning);
  setLastError(PDMErrorInfo(0, true, ""));
  return kPDMSuccess;
}

std::int32_t PDMInstanceImpl::cancel() {
  ruxe::ScopedLock guard(&instanceLock);
  if (!initialised) return kPDMNotInitialised;
  if ((state_ & kPDMStateEndMask) != 0) {
    pdmTrace("PDM is already complete so no need to cancel.");
    return kPDMSuccess;
  }
  handleClientAction(kPDMClientCancel);
  setState(kPDMStateStopped);
  return kPDMSuccess;
}

std::int32_t PDMInstanceImpl::setPreferences(const hfq::DownloadPreferences& prefs) {
  ruxe::ScopedLock guard(&instanceLock);
  // The client hands fresh preferences that carry only credentials (to resume after a proxy
  // asked for them): the client key, the thread count and the single-stream choice stay.
  hfq::DownloadPreferences& mine = initData.preferences;
  if (!prefs.proxyUserName.empty()) mine.proxyUserName = prefs.proxyUserName;
  if (!prefs.proxyPassword.empty()) mine.proxyPassword = prefs.proxyPassword;
  if (!prefs.serverUserName.empty()) mine.serverUserName = prefs.serverUserName;
  if (!prefs.serverPassword.empty()) mine.serverPassword = prefs.serverPassword;
  return kPDMSuccess;
}

std::int32_t PDMInstanceImpl::getStatus(PDMStatus& out) const {
  out = statusCopy();
  return kPDMSuccess;
}

std::int32_t PDMInstanceImpl::getLastError(PDMErrorInfo& out) const {
  out = lastErrorCopy();
  return kPDMSuccess;
}

void PDMInstanceImpl::handleClientAction(std::uint32_t action) {
  std::uint32_t step = 0;
  if (cursor.getCurrent(&step) == 1) {
    pdmTrace("State machine is going to end so no need to handle any client action on that.");
    return;
  }
  switch (action) {
    case kPDMClientPause: {
      if (!isDownloadStep(step)) return;
      const std::uint32_t state = fileDownloader.getState();
      if (state == kFDDownloading) {
        (void)fileDownloader.pause();
      } else {
        pdmTrace(
            "State of file downloader is %d which is not downloading state so not taking any "
            "step for pausing, just pausing the state machine.",
            static_cast<int>(state));
      }
      return;
    }
    case kPDMClientResume: {
      // The single-stream choice is the client's (the step set-ups force single stream for the
      // manifest and the validation data themselves): resume leaves it alone.
      const bool newCredentials = fileDownloader.refreshCredentials(
          initData.preferences.proxyUserName, initData.preferences.proxyPassword);
      const std::uint32_t state = fileDownloader.getState();
      const bool resumable = state == kFDPaused || state == kFDRetryableError;
      // The engine gives up on a segment that never validates with an error it marks
      // retryable, yet its download has ended: only a fresh set-up can continue. New
      // credentials also go in with a fresh set-up (the engine continues from its resume file).
      const bool renew = resumable && (newCredentials || fileDownloader.engineDownloadEnded());
      if (resumable && !renew) {
        (void)fileDownloader.resume();
      } else if (state == kFDFatalError || renew) {
        (void)fileDownloader.close();
      } else {
        pdmTrace(
            "State of file downloader is %d so not taking any step to resume, just resuming the "
            "state machine",
            static_cast<int>(state));
      }
      return;
    }
    case kPDMClientCancel:
      if (isDownloadStep(step)) (void)fileDownloader.close();
      return;
    default: return;
  }
}

void PDMInstanceImpl::setError(const PDMErrorInfo& error, bool withExtendedCode) {
  PDMErrorInfo recorded = error;
  if (withExtendedCode) {
    ruxe::StringUtils::prependNameValue(kPairExtended, static_cast<int>(extendedCode),
                                        recorded.detail);
  }
  ruxe::StringUtils::prependNameValue(kPairCode, recorded.code, recorded.detail);
  // The error first, then the state: a client that sees the paused or failed state reads the
  // error that caused it, never the one before.
  setLastError(recorded);
  setState(error.retryable ? kPDMStatePausedByError : kPDMStateFailed);
  notifyClient(kPDMEventError);
}

void PDMInstanceImpl::handleDownloadFailure() {
  const std::int32_t engineCode = fileDownloader.getErrorCode();
  PDMErrorInfo error(mapEngineCode(engineCode), fileDownloader.isRetryableError(), "");
  ruxe::StringUtils::prependNameValue(kPairEngine, engineCode, error.detail);
  extendedCode = static_cast<std::uint32_t>(fileDownloader.getExtendedErrorCode());
  error.url = urlForLog(fileDownloader.getUrl());
  setError(error, true);
}

}  // namespace velmo::PackageDownloadManager

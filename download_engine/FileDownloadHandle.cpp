/*
 * Passes a client's download operations to the one manager each handle owns, and creates and
 * destroys the library token and the handles. The token must exist before a handle can be made,
 * but it is only checked then: the handle keeps no link to it. Creation and closing work through
 * the caller's pointer, which must be null before creation and is null again after a successful
 * close.
 */
#include "download_engine/FileDownloadHandle.h"

#include <new>

#include "download_engine/DleLog.h"
#include "download_engine/FileDownloadManager.h"

namespace hfq {

FileDownloadHandle::FileDownloadHandle() : manager_(std::make_unique<FileDownloadManager>()) {}

// Defaulted here because destroying the unique_ptr needs the complete FileDownloadManager, which
// the header only forward-declares.
FileDownloadHandle::~FileDownloadHandle() = default;

std::int32_t FileDownloadHandle::init(const DownloadRequest& request) {
  return manager_->init(request);
}

std::int32_t FileDownloadHandle::getFileSize(std::uint64_t* size, std::uint8_t* rangedDownload) {
  return manager_->getFileSize(size, rangedDownload);
}

std::int32_t FileDownloadHandle::start() { return manager_->runThisThread(); }

std::int32_t FileDownloadHandle::pause() { return manager_->pause(); }

std::int32_t FileDownloadHandle::resume() { return manager_->resume(); }

std::int32_t FileDownloadHandle::setPreference(const DownloadPreferences& prefs) {
  return manager_->setPreference(prefs);
}

std::int32_t FileDownloadHandle::stop() { return manager_->close(); }

std::int32_t FileDownloadHandle::addIntercept(std::uint32_t event, IDleIntercept* intercept) {
  return manager_->addIntercept(event, intercept);
}

std::int32_t FileDownloadHandle::removeIntercept(std::uint32_t event, IDleIntercept* intercept) {
  return manager_->removeIntercept(event, intercept);
}

std::int32_t FileDownloadHandle::getError(DownloadErrorInfo* out) {
  return manager_->getError(out);
}

std::int32_t initHFQLibrary(HFQLibraryRef** ref) {
  initEngineLogger();
  dleInfo("*******************start of Download****************");
  dleInfo("HFQ Version is %s", kHfqVersion);
  if (ref == nullptr) return kDleInvalidParameter;
  // Reads the caller's pointer, so it must be set to null before the first call; an uninitialised
  // one could pass for a live token.
  if (*ref != nullptr) {
    dleTrace("lib ref already initialized");
    return kDleRefusedState;
  }
  *ref = new (std::nothrow) HFQLibraryRef();
  // The nothrow new yields null when memory runs out, so that failure returns -1 instead of
  // throwing.
  return *ref != nullptr ? kDleSuccess : kDleStepFailed;
}

std::int32_t closeHFQLibrary(HFQLibraryRef** ref) {
  dleInfo("*******************End****************\n\n");
  closeEngineLogger();
  if (ref == nullptr || *ref == nullptr) return kDleInvalidParameter;
  delete *ref;
  *ref = nullptr;
  return kDleSuccess;
}

std::int32_t createFileDownloader(HFQLibraryRef** ref, FileDownloadHandle** out) {
  if (ref == nullptr || *ref == nullptr || out == nullptr) {
    dleWarn("createFileDownloader: invalid param");
    return kDleInvalidParameter;
  }
  if (*out != nullptr) return kDleRefusedState;
  FileDownloadHandle* made = nullptr;
  try {
    // If the constructor throws, the language frees the handle's memory, so nothing is left to
    // delete.
    made = new FileDownloadHandle();
  } catch (const std::exception&) {
    // The handle's manager and its members allocate: only a thrown bad_alloc reports that.
    made = nullptr;
  }
  if (made == nullptr) {
    *out = nullptr;
    dleWarn("failed to create file downloader");
    return kDleStepFailed;
  }
  *out = made;
  return kDleSuccess;
}

std::int32_t closeFileDownloader(FileDownloadHandle** handle) {
  if (handle == nullptr || *handle == nullptr) {
    dleWarn("closeFileDownloader: invalid param");
    return kDleInvalidParameter;
  }
  // The result is saved before the delete. The handle is destroyed whatever stop answers, so a
  // non-zero result doesn't mean it can be used or closed again.
  const std::int32_t result = (*handle)->stop();
  delete *handle;
  *handle = nullptr;
  return result;
}

}  // namespace hfq

#pragma once
// AssetDownloadManager: the state a package download instance's steps work on (the client's
// record, status and last error, the working URLs and paths, the asset and its validator) and the
// operations the steps call for progress, client notifications and the code-signer check.
//
// Locks: the instance lock (PDMInstanceImpl) guards everything here; the status and the last
// error are also guarded by recordMutex_, a short lock that only copies and writes of those two
// records take, so the client's getters never wait for a running step. Lock order: the instance
// lock, then recordMutex_; nothing is called out while recordMutex_ is held.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "framework/util/TempFolderOwner.h"
#include "pdm/Asset.h"
#include "pdm/PDMTypes.h"
#include "pdm/Validator.h"

namespace velmo::PackageDownloadManager {

class AssetDownloadManager {
 public:
  AssetDownloadManager() = default;
  // Deletes the temporary download folder this instance made (type 0), then the asset and the
  // validator.
  virtual ~AssetDownloadManager();
  AssetDownloadManager(const AssetDownloadManager&) = delete;
  AssetDownloadManager& operator=(const AssetDownloadManager&) = delete;

  void reportProgress(std::uint32_t step, std::int32_t percent, bool done);
  void notifyClient(std::uint32_t event);
  [[nodiscard]] bool validateAssetSignature(bool fromSignatureStep);
  static std::string fileNameFromUrl(const std::string& url);

  // Writes of the two guarded records.
  void setStatusState(std::uint32_t state);
  void setTotalSize(std::uint64_t size);
  void setLastError(const PDMErrorInfo& error);
  PDMStatus statusCopy() const;
  PDMErrorInfo lastErrorCopy() const;

  // ---- Guarded by the instance lock ----
  std::uint32_t progressBase = 0;
  bool initialised = false;
  std::uint32_t extendedCode = 0;
  PDMInitData initData;
  std::string baseUrl;
  std::string operationLocation;
  std::string manifestUrl;
  std::string manifestVersion;
  std::string manifestPath;
  std::string manifestXml;
  std::string validationDataUrl;
  std::string validationDataPath;
  std::string assetUrl;
  std::string assetFileName;
  std::string assetPath;
  AssetFactory assetFactory;
  ValidatorFactory validatorFactory;
  std::unique_ptr<ValidatorBase> validator;
  std::unique_ptr<AssetBase> asset;
  // The temporary folder made for a type-0 operation (once per instance; empty until made).
  std::string temporaryFolder;
  // Marks temporaryFolder as a live instance's (released after the destructor deleted it).
  ruxe::TempFolderOwner temporaryFolderOwner;
  // Where the client key and credentials may go: the origin of the client's asset base URL (or of
  // its initiator URL when it gave no base).
  std::string trustedOrigin;

 private:
  mutable std::mutex recordMutex_;
  PDMStatus status_;        // guarded by recordMutex_ (and written under the instance lock)
  PDMErrorInfo lastError_;  // guarded by recordMutex_ (and written under the instance lock)
};

}  // namespace velmo::PackageDownloadManager

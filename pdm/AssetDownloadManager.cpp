/*
 * Turns the steps of one operation into a single percentage and passes progress and errors on to
 * the client's intercept. A step reports its own percentage to reportProgress, which scales it by
 * the step's share, adds progressBase and notifies the client if the total has grown. The status
 * and last error are copied under recordMutex_, so the intercept works on copies and runs without
 * that lock.
 */
#include "pdm/AssetDownloadManager.h"

#include <algorithm>

#include "framework/util/CodeSigning.h"
#include "framework/util/FileUtils.h"
#include "pdm/PDMLog.h"
#include "pdm/Workflow.h"

namespace velmo::PackageDownloadManager {
namespace {

constexpr std::int32_t kFullPercent = 100;
// Shares of the whole operation, in percent.
constexpr std::int32_t kSmallFileShareDivisor = 20;    // manifest, validation data: 5
constexpr std::int32_t kPackageAssetShare = 70;        // type 0 asset
constexpr std::int32_t kPackageExtractDivisor = 5;     // type 0 extraction: 20
constexpr std::int32_t kGivenManifestAssetShare = 95;  // type 2 asset

// Integer division rounds down: half of a manifest download gives 50 / 20 = 2, the whole of it 5.
// The package shares 5, 5, 70 and 20 add up to 100. A step without a share gives 0.
std::int32_t weightOf(std::uint32_t type, std::uint32_t step, std::int32_t p) {
  switch (type) {
    case kPDMOperationPackage:
      if (step == DOWNLOAD_ASSET_MANIFEST || step == DOWNLOAD_ASSET_VALIDATION) {
        return p / kSmallFileShareDivisor;
      }
      if (step == DOWNLOAD_ASSET) return p * kPackageAssetShare / kFullPercent;
      if (step == EXECUTE_ASSET_ACTIONS) return p / kPackageExtractDivisor;
      return 0;
    case kPDMOperationSingleFile: return step == DOWNLOAD_ASSET ? p : 0;
    case kPDMOperationGivenManifest:
      if (step == DOWNLOAD_ASSET_VALIDATION) return p / kSmallFileShareDivisor;
      if (step == DOWNLOAD_ASSET) return p * kGivenManifestAssetShare / kFullPercent;
      return 0;
    default: return 0;
  }
}

}  // namespace

AssetDownloadManager::~AssetDownloadManager() {
  if (!temporaryFolder.empty()) {
    if (!ruxe::FileUtils::deleteFolder(temporaryFolder, true)) {
      pdmWarn(kPdmContext, "Failed to delete the download folder %s", temporaryFolder.c_str());
    }
  }
  asset.reset();
  validator.reset();
}

void AssetDownloadManager::setStatusState(std::uint32_t state) {
  std::lock_guard<std::mutex> lock(recordMutex_);
  status_.state = state;
}

void AssetDownloadManager::setTotalSize(std::uint64_t size) {
  std::lock_guard<std::mutex> lock(recordMutex_);
  status_.totalSize = size;
}

void AssetDownloadManager::setLastError(const PDMErrorInfo& error) {
  std::lock_guard<std::mutex> lock(recordMutex_);
  lastError_ = error;
}

PDMStatus AssetDownloadManager::statusCopy() const {
  std::lock_guard<std::mutex> lock(recordMutex_);
  return status_;
}

PDMErrorInfo AssetDownloadManager::lastErrorCopy() const {
  std::lock_guard<std::mutex> lock(recordMutex_);
  return lastError_;
}

void AssetDownloadManager::reportProgress(std::uint32_t step, std::int32_t percent, bool done) {
  const std::int32_t share = done ? kFullPercent : std::clamp(percent, 0, kFullPercent);
  const std::int32_t weight = weightOf(initData.operationType, step, share);
  const std::int32_t overall = static_cast<std::int32_t>(progressBase) + weight;
  bool raised = false;
  {
    std::lock_guard<std::mutex> lock(recordMutex_);
    // The percentage never goes down here, and an equal value raises no event. With a base of 10
    // and a package asset at 50, overall is 10 + 35 = 45.
    if (overall > status_.percent) {
      status_.percent = overall;
      raised = true;
    }
  }
  // The base moves even if the percentage did not rise, so a step must report done once: a second
  // report would add its share again.
  if (done) progressBase += static_cast<std::uint32_t>(weight);
  // Called after the lock is released, because notifyClient locks recordMutex_ again through
  // statusCopy and a std::mutex is not recursive.
  if (raised) notifyClient(kPDMEventProgress);
}

void AssetDownloadManager::notifyClient(std::uint32_t event) {
  IPdmIntercept* intercept = initData.intercept;
  if (intercept == nullptr) return;
  std::uint32_t value = event;
  if (event == kPDMEventProgress) {
    PDMStatus status = statusCopy();
    (void)intercept->notify(&value, &status, kPDMNotifyRecordSize);
  } else if (event == kPDMEventError) {
    PDMErrorInfo error = lastErrorCopy();
    (void)intercept->notify(&value, &error, kPDMNotifyRecordSize);
  }
}

bool AssetDownloadManager::validateAssetSignature(bool fromSignatureStep) {
  // A zero verifyAssetSignature skips the check for the signature step alone; other callers get it
  // whatever the setting.
  if (fromSignatureStep && initData.verifyAssetSignature == 0) return true;
  std::string authorities;
  if (ruxe::lacksSigningAuthority(assetPath, authorities)) return false;
  if (!ruxe::isVelmoSigningAuthority(authorities)) {
    pdmError("validateAssetSignature",
             "VQL Helper: Process certificate didnt match to Velmo certificate!");
    return false;
  }
  return true;
}

// "a/b.zip" gives "b.zip", and a URL that ends in a slash gives an empty name.
std::string AssetDownloadManager::fileNameFromUrl(const std::string& url) {
  const std::size_t slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

}  // namespace velmo::PackageDownloadManager

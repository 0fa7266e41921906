#pragma once
// The manifest model, installation level of a package set: the set plus what the installation
// engine keeps while it installs it. Its packages are PackageInstallationInfo objects.
//
// A set attached to a library reference for installation stays owned by its application
// object; the workflows detach it before they free the reference. No locks (see PackageInfo.h).

#include <cstdint>
#include <memory>

#include "model/MergeLocationInfo.h"
#include "model/PackageSetInfo.h"

namespace kps {

class PackageSetInstallationInfo;

// Called by the installation engine with the set and a progress phase; a non-zero answer
// cancels.
using PackageSetProgressCallback = int (*)(PackageSetInstallationInfo* set, std::uint32_t phase);

class PackageSetInstallationInfo : public PackageSetInfo {
 public:
  PackageSetInstallationInfo();
  ~PackageSetInstallationInfo() override;

  // A new PackageInstallationInfo; the caller owns it.
  [[nodiscard]] std::unique_ptr<PackageInfo> createPackageInfo() const override;

  // Empty for a set installed in place; for a staged set, the product folder that the staging
  // folder replaces at the end of the staged update.
  std::string stagedTargetPath;
  // For a staged set, the folder both paths lie in, every link resolved when the staging folder
  // was made; the swap refuses to run once it resolves otherwise.
  std::string stagedParent;
  // Made by the installation engine for a staged set; destroyed with the set.
  std::unique_ptr<MergeLocationInfo> mergeLocation;
  bool legacyInstallation = true;  // each install modifier runs right after its package
  std::uint64_t totalBytes = 0;    // bytes the set's installation writes
  std::uint64_t doneBytes = 0;     // bytes extracted or copied so far
  // Asset sizes of the packages installed from their assets so far, plus the folder size of
  // each package copied from the merge location.
  std::uint64_t processedAssetBytes = 0;
  bool copyInProgress = false;  // the engine's asynchronous copy of this set runs
  bool copyFailed = false;      // that copy failed or was cancelled
  PackageSetProgressCallback progressCallback = nullptr;
};

}  // namespace kps

#pragma once
// The manifest model, download level of a package set: the installation level plus the marks
// the update check leaves. Its packages are PackageDownloadInfo objects. No locks.

#include <memory>

#include "model/PackageSetInstallationInfo.h"

namespace kps {

class PackageSetDownloadInfo : public PackageSetInstallationInfo {
 public:
  PackageSetDownloadInfo() = default;
  ~PackageSetDownloadInfo() override;

  // A new PackageDownloadInfo; the caller owns it.
  [[nodiscard]] std::unique_ptr<PackageInfo> createPackageInfo() const override;

  bool hasDownloads = false;     // some package of the set needs download
  bool mandatory = false;        // some package to download is mandatory
  bool restartRequired = false;  // some package to download requires a restart
};

}  // namespace kps

#pragma once
// The manifest model, download level of an application: its sets are PackageSetDownloadInfo
// objects, and it carries the update check (checkForUpdates) with the marks and byte counts the
// application downloader works from. No locks.

#include <cstdint>
#include <memory>
#include <string>

#include "core/KPSStatus.h"
#include "model/ApplicationInstallationInfo.h"
#include "model/PackageDownloadInfo.h"
#include "model/PackageSetDownloadInfo.h"

namespace kps {

class ApplicationDownloadInfo : public ApplicationInstallationInfo {
 public:
  ApplicationDownloadInfo() = default;
  ~ApplicationDownloadInfo() override;

  [[nodiscard]] std::unique_ptr<PackageSetInfo> createPackageSetInfo() const override;

  // Reads the description text and compares it with the kps.db of each set's installPath
  // (opened read-only or read-write), marking every package to download and removing the sets
  // with nothing to download or uninstall. KPS_STATUS_SUCCESS when the check ran,
  // KPS_STATUS_INVALID_ARGUMENTS for a null text, KPS_STATUS_APPLICATION_INFO_UNREADABLE when
  // the text is not XML or not a readable description. Runs once per object.
  [[nodiscard]] KPSStatus checkForUpdates(const char* applicationInfoXml, bool readOnly);

  bool updateAvailable = false;          // some package needs download
  bool mandatoryUpdate = false;          // some package to download is mandatory
  bool restartRequired = false;          // some package to download requires a restart
  std::string cdnBase;                   // "/application/cdn/secure"
  std::string manifestUrl;               // "/application/manifestUrl"
  std::uint64_t completedBytes = 0;      // sizes of the packages whose download completed
  std::uint64_t downloadedBytes = 0;     // bytes downloaded so far
  std::uint64_t totalDownloadBytes = 0;  // sizes of all packages marked for download
};

}  // namespace kps

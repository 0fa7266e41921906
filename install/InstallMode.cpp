/*
 * Chooses which asset variant of a package fits the running system and how the package's version
 * relates to the installed one. The variant name found for the system leads to its record, and
 * that record gives the asset's path beside the installation file; a failure at any of these steps
 * is passed up as its status. The version comparison and the lock query stand apart from that
 * chain.
 */
#include "install/InstallMode.h"

#include "core/KpsLog.h"
#include "framework/util/FileUtils.h"
#include "framework/util/StringUtils.h"
#include "framework/util/SystemUtils.h"
#include "install/InstallLocks.h"

namespace kps {

KPSStatus getKpsaNameForCurrentOS(const PackageInstallationInfo& package, std::string& name) {
  if (package.kpsaInfos.empty()) {
    log::error("ERROR - The KPSX schema structure does not contain KpsaInfo Node");
    return KPS_STATUS_PACKAGE_FILE_UNREADABLE;
  }
  ruxe::VersionTriple os;
  if (!ruxe::SystemUtils::getOSVersion(&os)) {
    log::error("Failed to get the current OS version");
    return KPS_STATUS_NO_PACKAGE_FOR_OS;
  }
  // The single-variant schema takes the package's own name with no range check, though a failed
  // system version read has already ended the call.
  if (package.kpsxSchemaVersion == kKpsxSchemaSingleVariant) {
    name = package.name;
    return KPS_STATUS_SUCCESS;
  }
  // kpsaInfos is ordered by variant name, ascending.
  for (const auto& [variantName, info] : package.kpsaInfos) {
    // Where ranges overlap, the first name in order wins.
    if (ruxe::SystemUtils::isVersionInRange(os, info.osMinVersion, info.osMaxVersion)) {
      name = variantName;
      return KPS_STATUS_SUCCESS;
    }
  }
  return KPS_STATUS_NO_PACKAGE_FOR_OS;
}

// The result points into package's own map, so it must not outlive package.
const KpsaInfo* selectedKpsaInfo(const PackageInstallationInfo& package, KPSStatus& status) {
  std::string name;
  status = getKpsaNameForCurrentOS(package, name);
  if (status != KPS_STATUS_SUCCESS) return nullptr;
  const auto found = package.kpsaInfos.find(name);
  if (found == package.kpsaInfos.end()) {
    // A single-variant file whose variant was stored under another name.
    log::error("ERROR - The KPSX schema structure does not contain KpsaInfo Node");
    // The name lookup left success here; without this, getPackageAssetsPath would return success
    // with no path set.
    status = KPS_STATUS_PACKAGE_FILE_UNREADABLE;
    return nullptr;
  }
  return &found->second;
}

KPSStatus getPackageAssetsPath(const PackageInstallationInfo& package, std::string& path) {
  KPSStatus status = KPS_STATUS_SUCCESS;
  const KpsaInfo* variant = selectedKpsaInfo(package, status);
  if (variant == nullptr) return status;
  std::string folder = package.kpsxPath;
  if (!ruxe::FileUtils::getParentPath(folder)) return KPS_STATUS_ERROR;
  path = folder + "/" + variant->name + ".kpsa";
  return KPS_STATUS_SUCCESS;
}

bool getPackageInstallMode(const std::string& name, const std::string& version,
                           const std::map<std::string, PackageInfo>& installed, int& mode,
                           PackageInfo& installedOut) {
  const auto found = installed.find(name);
  if (found == installed.end()) {
    // installedOut stays untouched here, so callers must look at mode first.
    mode = kInstallModeNotInstalled;
    return true;
  }
  installedOut.name = found->second.name;
  installedOut.version = found->second.version;
  installedOut.targetLocation = found->second.targetLocation;
  installedOut.packageId = found->second.packageId;
  // A text that is no number compares as 0 in that field.
  ruxe::VersionQuad mine;
  ruxe::VersionQuad theirs;
  (void)ruxe::StringUtils::parseVersion(version, &mine);
  (void)ruxe::StringUtils::parseVersion(found->second.version, &theirs);
  const int order = ruxe::StringUtils::compareVersions(mine, theirs);
  mode =
      order < 0 ? kInstallModeOlder : (order > 0 ? kInstallModeUpgrade : kInstallModeSameVersion);
  return true;
}

// Only looks: no slot is taken, but constructing the lock creates a missing set. A slot held by
// this process counts too, and an unusable set reads as not held.
bool isInstallationLockHeld() {
  VLMSemaphoreLock lock(kInstallerInstallationLockId, kInstallationLockSlots, kLockPathTmp);
  return lock.isLocked();
}

}  // namespace kps

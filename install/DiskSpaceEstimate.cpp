// The size estimate of one package and the space check of a set (declared in InstallMode.h).

#include <cstdint>

#include "core/KpsLog.h"
#include "framework/util/FileUtils.h"
#include "install/DiskSpaceUtils.h"
#include "install/InstallMode.h"
#include "install/InstallUtils.h"
#include "install/MergeLocation.h"
#include "install/PackagePaths.h"
#include "model/PackageSetInstallationInfo.h"

namespace kps {

// Fills estimate from three sources: the install mode recorded in the database, the folders really
// on disk and the size stated by the selected variant. On false, estimate may already be partly
// filled, so callers must not use it.
bool estimatePackageSize(KPSLibraryRef* ref, const PackageInstallationInfo& package,
                         PackageSizeEstimate& estimate) {
  if (!isValidLibraryRef(ref) || ref->packageSet == nullptr) {
    log::fatal("Invalid KPSLibraryRef.");
    return false;
  }
  int mode = kInstallModeNotInstalled;
  PackageInfo installed;
  (void)getPackageInstallMode(package.name, package.version, ref->installedPackages, mode,
                              installed);  // always true
  // The database row alone is not enough: the mode counts only while the package's target folder
  // exists.
  const bool folderThere =
      utilDirectoryExists(joinPackageLocation(ref->folder, package.targetLocation));
  // The offered package is older than the installed one, so nothing would be written and it
  // succeeds with zero bytes, before a variant is even looked for.
  if (folderThere && mode == kInstallModeOlder) {
    log::info(
        "Package name %s, package version %s is a Old Package, a newer package is "
        "installed in the system.",
        package.name.c_str(), package.version.c_str());
    estimate = PackageSizeEstimate{0, 0, kSizeKindNewerInstalled};
    return true;
  }
  // A row whose folder has gone is treated as a fresh install, so its full size is counted rather
  // than just its growth.
  if (!folderThere) mode = kInstallModeNotInstalled;
  estimate = PackageSizeEstimate{};
  if ((mode == kInstallModeSameVersion || mode == kInstallModeUpgrade) &&
      !installed.targetLocation.empty()) {
    estimate.kind = mode == kInstallModeUpgrade ? kSizeKindUpgrade : kSizeKindSameVersion;
    // The order of the tests matters: a location outside the set or a missing folder skips the
    // measurement and the estimate goes on, while a folder that is there but can't be measured
    // fails it.
    std::string installedFolder;
    // A kps.db row that points outside the set counts as no installed folder.
    if (packageFolderInSet(ref->packageSet->installPath, installed.targetLocation,
                           "Measuring the installed package", installedFolder) &&
        utilDirectoryExists(installedFolder) &&
        !utilGetFolderSize(installedFolder, estimate.installedBytes)) {
      log::fatal("Error Failed to get size of old package on the system.");
      return false;
    }
  }
  KPSStatus status = KPS_STATUS_SUCCESS;
  const KpsaInfo* variant = selectedKpsaInfo(package, status);
  if (variant == nullptr) return false;  // no size without a variant: the check answers 49
  if (!utilStringToUInt64(variant->assetsSize, estimate.newBytes)) {
    log::fatal("Error Failed to get package size.");
    return false;
  }
  // Zero is refused as well as unreadable text, since it would make the package look free in the
  // sums.
  if (estimate.newBytes == 0) {
    log::fatal("Error invalid value for the package assets size %s. Should be integer.",
               variant->assetsSize.c_str());
    return false;
  }
  return true;
}

// Adds up full sizes of new packages, growth of replaced ones and, once more, the largest replaced
// package's new size, then applies the margin. With a new package of 100 bytes and an upgrade from
// 30 to 50, fresh is 100, growth 20 and largest 50, so the sum is 170 before the margin, while
// totalBytes is 150.
KPSStatus kps_haveEnoughDiskSpaceToInstallPackages(KPSLibraryRef* ref, std::uint64_t* requiredSize,
                                                   platform::Env& env) {
  if (!isValidLibraryRef(ref)) return KPS_STATUS_INVALID_LIBRARY_REF;
  PackageSetInstallationInfo* set = ref->packageSet;
  if (set == nullptr) return KPS_STATUS_INVALID_ARGUMENTS;
  if (!set->stagedTargetPath.empty()) return _kpsCheckDiskSpaceforMRB(ref, requiredSize);
  // Reset on each call, as the loop adds to totalBytes and a second check would otherwise count
  // the packages twice.
  set->doneBytes = 0;
  set->totalBytes = 0;
  std::uint64_t fresh = 0;
  std::uint64_t growth = 0;
  std::uint64_t largest = 0;
  for (const auto& entry : set->packages) {
    const auto* package = dynamic_cast<const PackageInstallationInfo*>(entry.get());
    // Entries of another type, or without a package file, add nothing and are no error.
    if (package == nullptr || package->kpsxPath.empty()) continue;
    if (!ruxe::FileUtils::exists(package->kpsxPath)) {
      log::error("Can't estimate the size for this package as kpsx file '%s' is missing",
                 package->kpsxPath.c_str());
      return KPS_STATUS_REQUIRED_FILE_MISSING;
    }
    PackageSizeEstimate estimate;
    if (!estimatePackageSize(ref, *package, estimate)) {
      log::fatal("Error Failed to estimate Package Size of package %s.", package->name.c_str());
      return KPS_STATUS_PACKAGE_FILE_UNREADABLE;
    }
    if (estimate.kind == kSizeKindSameVersion || estimate.kind == kSizeKindUpgrade) {
      // The sizes are unsigned, so a shrinking package, say from 50 to 30, must skip the
      // subtraction or it would wrap to a huge number. Its savings are not set against the growth
      // of others.
      if (estimate.newBytes > estimate.installedBytes) {
        growth = addBytesSaturating(growth, estimate.newBytes - estimate.installedBytes);
      }
      set->totalBytes = addBytesSaturating(set->totalBytes, estimate.newBytes);
      if (estimate.newBytes > largest) largest = estimate.newBytes;
    } else if (estimate.kind == kSizeKindNotInstalled) {
      fresh = addBytesSaturating(fresh, estimate.newBytes);
      set->totalBytes = addBytesSaturating(set->totalBytes, estimate.newBytes);
    }
  }
  // A sum that overflows stays at the largest value: no volume has that many bytes.
  const std::uint64_t sum = addBytesSaturating(addBytesSaturating(fresh, growth), largest);
  const std::uint64_t required = bytesWithMargin(sum, kRequiredSpaceMargin);
  // Written before the space test, so the caller has the figure also when the answer is that space
  // is short.
  if (requiredSize != nullptr) *requiredSize = required;
  log::info("kps_haveEnoughDiskSpaceToInstallPackages reqSize ... %llu",
            static_cast<unsigned long long>(required));
  if (!utilHaveEnoughDiskSpace(set->installPath, required, env)) {
    log::fatal("Error do not have enough disk space ... %llu",
               static_cast<unsigned long long>(required));
    return KPS_STATUS_NOT_ENOUGH_DISK_SPACE;
  }
  return KPS_STATUS_SUCCESS;
}

}  // namespace kps

#pragma once
// The merge location of a staged package set: the installed copy of the same set (the set's
// stagedTargetPath), whose packages the installation takes over instead of installing them from
// an asset: packages that were not downloaded because they did not change, packages newer there
// than in the set, and packages only the merge location still holds (copied at the post-install).
// The space check decides each package's fate and counts what it will write, in bytes: asset
// sizes for packages installed from their asset, folder sizes for packages copied (a package
// installed from its asset is not counted again as one to copy).
//
// A copied package's rows and folder go in together: the rows in one transaction of the set's
// kps.db, the folder over a backup of what was there, which comes back when any step (the commit
// included) fails. The merge location's kps.db, the live installation's, is opened read-only;
// target locations from either database are checked to stay inside their folders before
// anything is deleted or copied. Runs on the caller's thread.

#include <cstdint>
#include <string>
#include <vector>

#include "libref/KPSLibraryRef.h"
#include "core/KPSStatus.h"
#include "database/KPSSqlite.h"
#include "model/MergeLocationInfo.h"
#include "model/PackageInstallationInfo.h"
#include "model/PackageSetInstallationInfo.h"
#include "platform/Env.h"

namespace kps {

inline constexpr const char* kMergeTransactionName = "iBlendInstallpackage";

// True (once) when the package is to be copied from the set's merge location; the entry leaves
// the set's map in every case.
[[nodiscard]] bool isPackageInIBlendMap(PackageSetInstallationInfo* set,
                                        const PackageInstallationInfo& package);

// Copies the named package's folder and rows from the merge location into ref's set. 0; 1 the
// package cannot be copied or its rows not written; 43 its folder not made or copied.
[[nodiscard]] KPSStatus syncPackageFromIBlendLocation(KPSLibraryRef* ref, const std::string& name,
                                                      platform::Env& env = platform::defaultEnv());

// Copies every package still marked for copying, in name order; the first failure's status.
[[nodiscard]] KPSStatus syncAllPackagesFromIBlendLocation(
    KPSLibraryRef* ref, platform::Env& env = platform::defaultEnv());

// The space check of a set with a merge location; *requiredSize (when not null) := the required
// bytes (1.1 x the counted bytes). 0, 1, 2, 23, 41, 49, 61.
[[nodiscard]] KPSStatus _kpsCheckDiskSpaceforMRB(KPSLibraryRef* ref, std::uint64_t* requiredSize);

// Decides one package's fate and size. 0, 2, 41, 49.
[[nodiscard]] KPSStatus checkPackageSizeAndStatus(KPSLibraryRef* ref,
                                                  const PackageInstallationInfo& package,
                                                  std::vector<std::string>& extras,
                                                  std::uint64_t& size);

// The names of package_installation_info in row order.
[[nodiscard]] bool getInstalledPackagesByName(KPSSqlite& db, std::vector<std::string>& names);
// Removes the first element equal to name. Always true.
bool removeNameFromList(std::vector<std::string>& names, const std::string& name);

// The rows of the package id in the four package tables of the merge location into destination
// (nothing when destination holds the id already: false).
[[nodiscard]] bool copyPackageRecordsFromSFZ(const std::string& packageId, MergeLocationInfo& merge,
                                             KPSSqlite& destination);

}  // namespace kps

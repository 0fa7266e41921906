#pragma once
// The merge location of a staged package set: the installed copy of the same set, whose
// packages the installation takes over instead of installing them from an asset.
//
// This is the first form: a set with a merge location is refused by the space check (its
// staged installation comes with the staged update), and a set without one copies nothing.
// The install workflow reaches the merge location only through these operations. Runs on the
// caller's thread.

#include <cstdint>
#include <string>

#include "libref/KPSLibraryRef.h"
#include "core/KPSStatus.h"
#include "model/PackageInstallationInfo.h"
#include "model/PackageSetInstallationInfo.h"

namespace kps {

// True (once) when the package is to be copied from the set's merge location; the entry is
// taken out of the set's map.
[[nodiscard]] bool isPackageInIBlendMap(PackageSetInstallationInfo* set,
                                        const PackageInstallationInfo& package);

// Copies the named package's folder and rows from the merge location into ref's set.
[[nodiscard]] KPSStatus syncPackageFromIBlendLocation(KPSLibraryRef* ref, const std::string& name);

// Copies what is left to copy from the merge location; 0 when the set has none.
[[nodiscard]] KPSStatus syncAllPackagesFromIBlendLocation(KPSLibraryRef* ref);

// The space check of a set with a merge location; *requiredSize in bytes.
[[nodiscard]] KPSStatus _kpsCheckDiskSpaceforMRB(KPSLibraryRef* ref, std::uint64_t* requiredSize);

}  // namespace kps

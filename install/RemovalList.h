#pragma once
// The uninstall list of a package set: packages that an installation removes once the set's
// new packages are in place.
//
// This is the first form: entries that are not installed are passed over, and an installed
// entry is reported, not removed, until the package uninstall is built. Runs on the caller's
// thread.

#include <memory>
#include <vector>

#include "api/KPSLibraryRef.h"
#include "api/KPSStatus.h"
#include "model/PackageInfo.h"

namespace kps {

// Removes the installed packages of list from ref's folder. 0 when nothing had to be removed.
[[nodiscard]] KPSStatus uninstallPackagesOfRemovalList(
    KPSLibraryRef* ref, const std::vector<std::unique_ptr<PackageInfo>>& list);

}  // namespace kps

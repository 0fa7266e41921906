#pragma once
// Modifiers of many packages at once: the uninstall list of a package set (packages that an
// installation removes once the set's new packages are in place), and the install or uninstall
// modifiers of every installed package of a folder. A failing modifier never stops a run: it is
// logged and the next package follows.
//
// Installation-file paths are built from kps.db rows, which are outside input: a row whose
// location leaves its folder or whose name is no plain file name is passed over (logged).
// The installed packages' modifiers run in a defined order: by name, or, for the desktop
// application's uninstall through its own reference, from the last installed to the first.
// Runs on the caller's thread; each modifier is waited for before the next starts.

#include <memory>
#include <vector>

#include "libref/KPSLibraryRef.h"
#include "core/KPSStatus.h"
#include "model/PackageInfo.h"
#include "platform/Env.h"

namespace kps {

// For each entry of list: runs its uninstall modifier when the entry asks for it and removes the
// package from ref's folder. 61 when the rows cannot be read (the rest of the list is left),
// otherwise the status of the last removal made (0 when none was made).
[[nodiscard]] KPSStatus uninstallPackagesOfRemovalList(
    KPSLibraryRef* ref, const std::vector<std::unique_ptr<PackageInfo>>& list,
    platform::Env& env = platform::defaultEnv());

// Runs the install or uninstall modifier of every installed package of ref's folder. 0 when the
// installed packages were read (whatever the modifiers did), 1 when not.
[[nodiscard]] KPSStatus executeModifiersForInstalledPackages(
    bool isUninstall, KPSLibraryRef* ref, platform::Env& env = platform::defaultEnv());

// The same on a given reference (2 when invalid), or, without one, on a reference opened for the
// folder of pathType (0, 1 or 2; other types: 1) and freed afterwards.
[[nodiscard]] KPSStatus kps_executeInstallModifersForInstalledPackages(
    bool isUninstall, KPSLibraryRef* ref, KPSPathType pathType,
    platform::Env& env = platform::defaultEnv());

}  // namespace kps

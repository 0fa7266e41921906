#pragma once
// Where an installed package's installation file lies: the placement copies it beside the payload
// as "<name>.kpsx" (the package's name), and everything that runs an installed package's
// modifiers (the upgrade, the removal list, the installed-package runners, the sync) finds it
// through findInstalledKpsx. Free functions without state; any thread.

#include <string>

namespace kps {

inline constexpr const char* kKpsxExtension = ".kpsx";

// "<packageFolder>/<name>.kpsx", where the placement puts the package's installation file; empty
// when name is no plain file name.
std::string installedKpsxPath(const std::string& packageFolder, const std::string& name);

// The installation file of the package installed in packageFolder: installedKpsxPath when
// something is there; else, for a package placed under its installation file's own name, the one
// regular ".kpsx" file directly in the folder (links are not taken). When neither is found:
// installedKpsxPath (which is then missing); empty for a name that is no plain file name.
std::string findInstalledKpsx(const std::string& packageFolder, const std::string& name);

}  // namespace kps

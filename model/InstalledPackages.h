#pragma once
// The installed packages of a package database, read into the model's PackageInfo values: used
// by library references at creation and by the update check. Caller's thread only.

#include <map>
#include <string>

#include "core/KPSStatus.h"
#include "model/PackageInfo.h"

namespace kps {

class KPSSqlite;

// Fills the map from package_installation_info, by name. 0, 2 (connection not open) or 61.
[[nodiscard]] KPSStatus loadInstalledPackages(KPSSqlite* db,
                                              std::map<std::string, PackageInfo>& packages);

}  // namespace kps

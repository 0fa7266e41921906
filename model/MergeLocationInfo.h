#pragma once
// The installation engine's record for a staged package set whose packages can be taken over
// from the installation that its staging folder replaces: a connection on that installation's
// kps.db, its installed packages, and the packages to take over. Owned by its set; the maps are
// destroyed before the connection. No locks.

#include <map>
#include <memory>
#include <string>

#include "model/PackageInfo.h"
#include "model/PackageInstallationInfo.h"

namespace kps {

class KPSSqlite;

struct MergeLocationInfo {
  MergeLocationInfo();
  ~MergeLocationInfo();
  MergeLocationInfo(const MergeLocationInfo&) = delete;
  MergeLocationInfo& operator=(const MergeLocationInfo&) = delete;

  // Declared first so that it is destroyed last.
  std::unique_ptr<KPSSqlite> db;  // on the kps.db in the set's stagedTargetPath
  std::map<std::string, PackageInfo> installedPackages;               // by name
  std::map<std::string, PackageInstallationInfo> packagesToTakeOver;  // by name
};

}  // namespace kps

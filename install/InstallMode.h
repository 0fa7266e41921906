#pragma once
// Install mode and disk-space estimation: which variant of a package suits the running system,
// where its asset lies, how a package compares with the installed one, what one package adds to
// its set's installation, the space check of a whole set, and whether the installer
// application's installation lock is held by some process.
//
// Used by the install workflow, the signature check, the asset placement and the cleaner tools.
// All sizes are bytes. Everything runs on the caller's thread; nothing keeps state.

#include <cstdint>
#include <map>
#include <string>

#include "libref/KPSLibraryRef.h"
#include "core/KPSStatus.h"
#include "model/PackageInfo.h"
#include "model/PackageInstallationInfo.h"
#include "platform/Env.h"

namespace kps {

class PackageSetInstallationInfo;

// Result of getPackageInstallMode; also the journal action of the package (InstallMode of the
// journal): 1 not installed, 2 same version, 3 newer than the installed one, 4 older.
inline constexpr int kInstallModeNotInstalled = 1;
inline constexpr int kInstallModeSameVersion = 2;
inline constexpr int kInstallModeUpgrade = 3;
inline constexpr int kInstallModeOlder = 4;

// kind of PackageSizeEstimate.
inline constexpr std::int32_t kSizeKindNotInstalled = 0;
inline constexpr std::int32_t kSizeKindSameVersion = 1;
inline constexpr std::int32_t kSizeKindUpgrade = 2;
inline constexpr std::int32_t kSizeKindNewerInstalled = 3;

struct PackageSizeEstimate {
  std::uint64_t newBytes = 0;        // the selected variant's assets_size
  std::uint64_t installedBytes = 0;  // size of the installed version's folder, 0 when none
  std::int32_t kind = kSizeKindNotInstalled;
};

// The installation lock of the installer application's set, also tested by the cleaner tools.
inline constexpr unsigned kInstallerInstallationLockId = 67445457;

// The required size is the counted size plus this share of it (room for backups and metadata).
inline constexpr double kRequiredSpaceMargin = 0.1;

// name := the variant of the package for the running system: the package's own name for the
// single-variant form, else the first variant in ascending name order whose range holds the
// system's version. 0; 49 no variant (logged); 21 no system version (logged) or no variant for
// it. name untouched on failure.
[[nodiscard]] KPSStatus getKpsaNameForCurrentOS(const PackageInstallationInfo& package,
                                                std::string& name);

// The selected variant's record; null with the status of getKpsaNameForCurrentOS otherwise.
const KpsaInfo* selectedKpsaInfo(const PackageInstallationInfo& package, KPSStatus& status);

// path := the folder of kpsxPath + "/" + the variant record's name + ".kpsa". 0, or the status
// of getKpsaNameForCurrentOS (path untouched).
[[nodiscard]] KPSStatus getPackageAssetsPath(const PackageInstallationInfo& package,
                                             std::string& path);

// mode := 1 when name is not in installed (installedOut untouched); else installedOut := the
// installed entry's name, version, target location and id, and mode := 2, 3 or 4 by comparing
// version with the installed version (four dotted numbers). Always true.
bool getPackageInstallMode(const std::string& name, const std::string& version,
                           const std::map<std::string, PackageInfo>& installed, int& mode,
                           PackageInfo& installedOut);

// Fills the estimate of one package of ref's set. False (logged) for an invalid reference, an
// installed folder whose size cannot be read, a variant that cannot be chosen, and an assets
// size that is 0, not a number or too large.
[[nodiscard]] bool estimatePackageSize(KPSLibraryRef* ref, const PackageInstallationInfo& package,
                                       PackageSizeEstimate& estimate);

// The space check of ref's set: totalBytes := the bytes the installation extracts, doneBytes :=
// 0, *requiredSize (when not null) := 1.1 x (fresh + growth + largest) in bytes, then the free
// space of the set's folder is checked. 0; 41 an installation file missing; 49 a size not
// estimated; 23 not enough space; for a set with a merge location, the status of that check.
[[nodiscard]] KPSStatus kps_haveEnoughDiskSpaceToInstallPackages(
    KPSLibraryRef* ref, std::uint64_t* requiredSize, platform::Env& env = platform::defaultEnv());

// True when some process holds the installer application's installation lock.
[[nodiscard]] bool isInstallationLockHeld();

}  // namespace kps

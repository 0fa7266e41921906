#pragma once
// What follows the installation of a set's packages: for the desktop application's set its
// reference markers, and for every set the copy of what is left in its merge location.
//
// This is the first form: the markers and the merge copy; the uninstaller links and the launch
// agent come with the full post-install. Runs on the caller's thread.

#include "libref/KPSLibraryRef.h"
#include "core/KPSStatus.h"

namespace kps {

// Markers of the desktop application: a folder named so, holding RefCount.txt.
inline constexpr const char* kVCAVqlRefName = "/VCA.vqlref";
inline constexpr const char* kVCAVhtRefName = "/VCA.vhtref";
inline constexpr const char* kRefCountFileName = "RefCount.txt";
inline constexpr const char* kRefCountText = "VCAREF Count";

// 0, or 44 when a marker could not be made.
[[nodiscard]] KPSStatus _kps_postInstallIBlendPackages(KPSLibraryRef* ref,
                                                       bool isVCACPackageInstalled);

}  // namespace kps

#pragma once
// What follows the installation of a set's packages. For the desktop application's set (path
// type 1, or a set named "VCA", staged or not): the two symbolic links to its uninstaller and its
// launch agent's property list (when its "VCAC" package was handled in this run; best effort,
// failures logged), and the reference markers by which it declares that it uses the installer
// application ("VCA.vqlref", always) and the shared desktop components ("VCA.vhtref", with
// "VCAC"). For every set it then copies the packages left to take over from its merge location.
// A marker that exists already is left untouched. Runs on the install workflow's thread.

#include "libref/KPSLibraryRef.h"
#include "core/KPSStatus.h"
#include "framework/util/FolderId.h"
#include "platform/Env.h"

namespace kps {

// Markers of the desktop application: a folder named so, holding RefCount.txt.
inline constexpr const char* kVCAVqlRefName = "/VCA.vqlref";
inline constexpr const char* kVCAVhtRefName = "/VCA.vhtref";
inline constexpr const char* kRefCountFileName = "RefCount.txt";
inline constexpr const char* kRefCountText = "VCAREF Count";
// Inside the desktop application's folder.
inline constexpr const char* kUninstallerAppPath = "/Utils/Cirrova Uninstaller.app";
inline constexpr const char* kUninstallerPlistPath =
    "/Utils/Cirrova Uninstaller.app/Contents/Resources/com.velmo.VelmoCirrova.plist";

// 0; 44 when a marker could not be made; otherwise the merge-location copy's status.
[[nodiscard]] KPSStatus _kps_postInstallIBlendPackages(KPSLibraryRef* ref,
                                                       bool isVCACPackageInstalled,
                                                       platform::Env& env = platform::defaultEnv());

// The marker folder name (beginning with "/") in the folder of folderId with its count file.
// 0 or 44.
[[nodiscard]] KPSStatus createRefCountFile(ruxe::FolderId folderId, const char* name);

}  // namespace kps

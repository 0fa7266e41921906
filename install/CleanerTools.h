#pragma once
// Removal of whole products for the family's cleaner tools: the installer application (its
// application folder, its folder in the support folder and the framework folder), the desktop
// application (its folder, reference markers and uninstaller links) and the shared desktop
// components (their folder, once no product marks them as used). Each removal runs the uninstall
// modifiers of the installed packages, then moves the product's folders one by one into a fresh
// backup folder; a failed move brings back what was moved, and after the last move the backup
// folder goes.
//
// Safety rules kept here:
//  - the backup folder is made exclusively (mkdir of a new random name, mode 0700): a path that
//    exists already, whoever made it, is never used, so nobody can slip a folder of theirs in
//    where product folders are moved and later moved back from;
//  - moves never replace what is at their destination, also when moving back: a folder that
//    reappeared at a source is left alone, and the backup folder then stays, holding the only
//    copy of what could not be moved back;
//  - every wait for another installer is bounded (InstallTimings); each removal holds its
//    installation lock (the installer application's for its own removal; the desktop
//    application's for the desktop application and the shared components, which that
//    application's installers install) and the folder lock of the product's package-set folder
//    (FolderLock.h) from before its modifiers until its last move.
// Results: 0 done, 1 still used, -1 a folder, reference or backup folder not obtained, -6 other
// installers busy, notifiers not closed or a product folder not resolved, -7 a folder could not be
// moved back, -8 a folder could not be moved into the backup.
// Lines go under "KPS-Uninstall"; the backup folder's creation logs under "KPS". Every change on
// disk goes through the Env given last. Runs on the caller's thread.

#include <map>
#include <string>

#include "platform/Env.h"

namespace kps {

inline constexpr int kCleanerDone = 0;
inline constexpr int kCleanerStillUsed = 1;
inline constexpr int kCleanerNotObtained = -1;
inline constexpr int kCleanerWaitFailed = -2;
inline constexpr int kCleanerBusy = -6;
inline constexpr int kCleanerRestoreFailed = -7;
inline constexpr int kCleanerMoveFailed = -8;

// Mode of a new backup folder: its owner only.
inline constexpr mode_t kUninstallBackupFolderMode = 0700;
// New names tried when the name drawn is taken.
inline constexpr int kUninstallBackupNameAttempts = 4;

// Names inside the product folders.
inline constexpr const char* kRUXEFolderSuffix = "/RUXE";
inline constexpr const char* kVQLSupportFolderSuffix = "/VelmoQuillet";
inline constexpr const char* kVCACVqlRefName = "VCAC.vqlref";
inline constexpr const char* kVCAVqlRefMarker = "VCA.vqlref";
inline constexpr const char* kVCAVhtRefMarker = "VCA.vhtref";

// The folders a removal moves.
enum class ProductFolder : int {
  kFramework = 0,         // support folder + "/RUXE"
  kInstallerApp = 1,      // the installer application's folder in Utilities
  kInstallerSupport = 2,  // support folder + "/VelmoQuillet"
  kDesktopApp = 3,        // the desktop application's folder in Utilities
  kSharedComponents = 4,  // support folder + "/Velmo Hearth"
};

// Source path -> its path inside the backup folder, ordered by the source path.
using MovedFolders = std::map<std::string, std::string>;

// Waits for the bootstrapper's and the older installer's deployment locks to be free and for the
// installer application's installation lock to be released; each wait bounded. 0 or -2.
[[nodiscard]] int waitForOtherInstallers(platform::Env& env = platform::defaultEnv());

// out := a new backup folder, in the process user's Trash (inTrash) or the temporary folder, or,
// when that lies on another volume than the Applications folder, in the Utilities folder or the
// support folder. False (logged) when a folder cannot be found or made; out untouched then.
[[nodiscard]] bool createUninstallBackupFolder(std::string& out, bool inTrash,
                                               platform::Env& env = platform::defaultEnv());

// Moves one product folder into the backup folder; source and inside := the two paths. 0; -6 the
// source not resolved; -8 the move failed.
[[nodiscard]] int moveProductFolderToBackup(ProductFolder folder, const std::string& backup,
                                            std::string& source, std::string& inside,
                                            platform::Env& env = platform::defaultEnv());

// Moves every recorded folder back, in the order of the source paths, and deletes the backup
// folder when all came back. 0 or -7 (the backup folder is then kept).
[[nodiscard]] int restoreMovedFolders(const MovedFolders& moved, const std::string& backup,
                                      platform::Env& env = platform::defaultEnv());

// The product's folders into a backup folder and away: 0, -1, -6, -7 or -8.
[[nodiscard]] int removeVQLFiles(platform::Env& env = platform::defaultEnv());
[[nodiscard]] int removeVCACFiles(platform::Env& env = platform::defaultEnv());
[[nodiscard]] int removeVHTFiles(platform::Env& env = platform::defaultEnv());

// The three removals behind the cleaner-tool exports; *out := 0 on 0 when out is not null.
[[nodiscard]] int uninstallVQLFromVQLCleanerTool(int* out,
                                                 platform::Env& env = platform::defaultEnv());
[[nodiscard]] int uninstallVCACFromVCACCleanerTool(int* out,
                                                   platform::Env& env = platform::defaultEnv());
[[nodiscard]] int uninstallVHTUsingVHTCleanerTool(int* out,
                                                  platform::Env& env = platform::defaultEnv());

}  // namespace kps

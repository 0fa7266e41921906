#pragma once
// Folder utilities that the library reference's creation needs and the installation engine
// uses too (through install/InstallUtils.h): the folder test, folder creation with owner, group
// and mode, and the reset of the installer application's folder modes. Free functions without
// state; each logs to the KPS log where it says so. Changes on disk go through the platform Env
// given last. They run on the caller's thread and block it.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/Env.h"

namespace kps {

// Owner or group value that leaves ownership alone.
inline constexpr std::uint32_t kKeepOwnerOrGroup = static_cast<std::uint32_t>(-1);
// What the library reference gives the maker's common folder: owner root, group 80, 0775.
inline constexpr std::uint32_t kCommonFolderOwner = 0;
inline constexpr std::uint32_t kCommonFolderGroup = 80;
inline constexpr mode_t kCommonFolderMode = 0775;
// The lock file that every writer of a package-set folder holds (install/FolderLock.h). A reserved
// name: never a package's location, never synced, copied or removed with the folder's contents.
inline constexpr const char* kFolderLockFileName = ".kps_folder.lock";
// Mode of the installer application's own folders.
inline constexpr mode_t kDefaultFolderMode = 0755;

// True exactly when the path exists and is a folder (links followed); logs nothing.
[[nodiscard]] bool utilDirectoryExists(const std::string& path);

// Creates the missing parents first (same owner, group and mode, their results not used), then
// the folder itself with the mode (subject to the umask) when it is missing; an existing folder
// counts as created. When neither owner nor group is kKeepOwnerOrGroup, then sets owner and group
// and, when that worked, the mode, on the folder itself through a descriptor. A symbolic link or
// a non-folder at path is refused (false, nothing changed). True when the last step made
// succeeded; false for a NULL or empty path.
[[nodiscard]] bool makeDirectoryPath(const char* path, std::uint32_t owner, std::uint32_t group,
                                     mode_t mode, platform::Env& env = platform::defaultEnv());

// Mode 0755 on the installer application's folder, then on the maker's common folder + "/RUXE"
// and + "/RUXE/TKApp", each through a descriptor, never through a link. A folder whose mode
// cannot be set logs WARN and the next is still done; an unresolved folder logs ERROR and ends
// the operation with false. The result is that of the last folder (its callers ignore it).
[[nodiscard]] bool utilSetDefaultFolderPermissions(platform::Env& env = platform::defaultEnv());

}  // namespace kps

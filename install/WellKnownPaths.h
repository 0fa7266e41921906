#pragma once
// The installation engine's own well-known paths (beside the framework's folder ids): the
// installer application's old shared folder, the Utilities folder, the two uninstaller links of
// the desktop application, the system's LaunchAgents folder, the user's Trash and the console
// user's home; the copy of the desktop application's launch-agent property list; and whether a
// folder holds reference files of the installer application. Everything resolves under the
// simulated root, on every call (nothing cached).
//
// Free functions; out paths are replaced on success and untouched on failure. Logs through the
// library's Logger (category "KPS"). Nothing here switches the effective user of the process: the
// console user's home comes from the user database. Thread rule: the caller's thread.

#include <cstdint>
#include <string>

#include "platform/Env.h"

namespace kps {

inline constexpr const char* kTKAppSFZSuffix = "/Velmo/RUXE/TKApp/";
inline constexpr const char* kInstallersFolderName = "/Velmo Installers";
inline constexpr const char* kUninstallerLinkName = "/Uninstall Velmo Cirrova";
inline constexpr const char* kCirrovaFolderName = "/Velmo Cirrova";
inline constexpr const char* kLaunchAgentsSuffix = "/../LaunchAgents/";
inline constexpr const char* kLaunchAgentPlistName = "com.velmo.VelmoCirrova.plist";
inline constexpr mode_t kLaunchAgentPlistMode = 0644;
inline constexpr const char* kVQLRefExtension = ".vqlref";

// local Application Support + "/Velmo/RUXE/TKApp/".
[[nodiscard]] bool utilGetTKAppSFZPath(std::string& out);
// The local Utilities folder.
[[nodiscard]] bool utilGetApplicationUtilitiesPath(std::string& out);
// Utilities + "/Velmo Installers" + "/Uninstall Velmo Cirrova"; with createFolder the installers
// folder is made when missing (owner and mode as creation gives them).
[[nodiscard]] bool utilGetVQLUninstallerLinkPath(std::string& out, bool createFolder);
// The local Applications folder + "/Velmo Cirrova" + "/Uninstall Velmo Cirrova".
[[nodiscard]] bool utilGetApplicationsUninstallerLinkPath(std::string& out);
// local Application Support + "/../LaunchAgents/" (kept in this form).
[[nodiscard]] bool utilGetLaunchAgentsPath(std::string& out);
// Copies the property list at source (a regular file, never a link or a pipe) into the existing
// LaunchAgents folder as "com.velmo.VelmoCirrova.plist", replacing an earlier copy (a link there
// is replaced, never written through), with mode 0644 and owner 0:0 (a failed owner change is
// logged: the system ignores an agent not owned by root). False when the folder is missing or
// the copy fails.
[[nodiscard]] bool utilCopyLaunchAgentPlist(const std::string& source,
                                            platform::Env& env = platform::defaultEnv());
// "<home>/.Trash" of the user the process runs as (not created here).
[[nodiscard]] bool utilGetUserTrashPath(std::string& out);
// The console user's home, or the process user's when nobody is at the console.
[[nodiscard]] bool utilGetConsoleUserHome(std::string& out);
// flag := 1 when an entry of the folder (one level) has a name ending in ".vqlref"
// (case-sensitive), else 0. A missing folder: flag 0 and true; an empty path or an unreadable
// folder: false.
[[nodiscard]] bool utilGetVQLRefFileCount(const std::string& folder, std::uint32_t& flag);

}  // namespace kps

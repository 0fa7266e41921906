#pragma once
// Folder utilities of the installation engine: the asynchronous folder copy that reports to the
// package set being installed, the copy through the system's copy tool, backups under a derived
// name and their restore, moves, symbolic links with backup, folder creation with owner and mode,
// and the permission, owner, lock-flag and quarantine fixes applied to placed packages. The
// folder test, folder creation and the reset of the installer application's folder modes sit
// below the library reference, in libref/FolderUtils.h, and are reached through this header.
//
// Free functions without state; each returns a success flag and logs through the library's
// Logger (category "KPS"). Every change on disk goes through the platform Env given last
// (platform/Env.h), so a test can fail any step and see the roll-back.
// Safety rules kept here:
//  - owner and mode changes act on the item itself, by descriptor, never through a symbolic
//    link; makeDirectoryPath refuses a link at its path; recursive owner changes clear the
//    set-user-ID and set-group-ID bits and stay on the path's volume;
//  - a numbered backup looks only at the parent's direct children named exactly
//    "<name>_bkp<digits>" and deletes none of them: a backup is deleted or restored only by
//    whoever recorded its path when it was made;
//  - a stale hidden backup never blocks a later backup and is never deleted while it holds
//    contents: the new backup then takes a free name beside it.
// Thread rule: the caller's thread; every call blocks until its work is done.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "libref/FolderUtils.h"
#include "platform/Env.h"
#include "platform/FileOperation.h"

namespace kps {

class PackageSetInstallationInfo;

// The owner and group a symbolic link's missing folder gets (root, group 80, 0775).
inline constexpr std::uint32_t kLinkFolderOwner = 0;
inline constexpr std::uint32_t kLinkFolderGroup = 80;
inline constexpr mode_t kLinkFolderMode = 0775;
// Backup names: hidden ".<name>_bkp", numbered "<name>_bkp<N>".
inline constexpr const char* kBackupSuffix = "_bkp";
// Progress phase the asynchronous copy reports after each item.
inline constexpr std::uint32_t kCopyProgressPhase = 4;
// The tools the permission fix and the copy run, by their macOS paths.
inline constexpr const char* kChmodToolPath = "/bin/chmod";
inline constexpr const char* kDefaultContentsMode = "u+wr,g+r,o+r";
// The quarantine attribute (without the platform's namespace prefix).
inline constexpr const char* kQuarantineAttribute = "com.apple.quarantine";

// ---- Copies ----

// Copies every top-level item of the existing folder src into the existing folder dst, one
// asynchronous copy at a time, each replacing an item of its name. While an item copies the set's
// copyInProgress is true; the wait runs in slices (InstallTimings::copySliceMs) during which
// utilCopyStatusCallback is delivered on this thread, and ends on completion, on an error and,
// as a bound, after InstallTimings::copyItemLimitMs (the item is then cancelled). After each item
// the set's doneBytes grows by the item's bytes and its progress callback runs with phase 4; a
// non-zero answer stops the copy with false. True also for an empty src. set may be null.
[[nodiscard]] bool utilCopyFolderAsync(const std::string& src, const std::string& dst,
                                       PackageSetInstallationInfo* set,
                                       platform::Env& env = platform::defaultEnv());

// utilCopyFolderAsync with the package set attached to a library reference (its packageSet
// member). A template so that this layer needs no view of the reference type, which lives above
// it; false, logged, for a null reference.
void logNullLibraryRef(const std::string& src);
template <typename LibraryRef>
[[nodiscard]] bool utilCopyFolderAsyncWithPaths(const std::string& src, const std::string& dst,
                                                LibraryRef* ref,
                                                platform::Env& env = platform::defaultEnv()) {
  if (ref == nullptr) {
    logNullLibraryRef(src);
    return false;
  }
  return utilCopyFolderAsync(src, dst, ref->packageSet, env);
}

// The status callback of utilCopyFolderAsync; context is the package set (or null). An error at
// any stage sets copyFailed and ends copyInProgress; the complete stage adds the item's bytes to
// doneBytes and runs the progress callback, whose non-zero answer cancels and sets copyFailed.
void utilCopyStatusCallback(platform::FileOperation* operation, const char* currentItem,
                            platform::FileOperationStage stage, int error,
                            const platform::FileOperationStatus& status, void* context);

// "/usr/bin/ditto" "--noqtn" src dst, waited for: src's contents into dst (created when missing)
// without quarantine information. True when the tool exits with 0.
[[nodiscard]] bool utilCopySrcFolderToDstFolder(const std::string& src, const std::string& dst,
                                                platform::Env& env = platform::defaultEnv());
// The same, its result ignored: always true.
bool utilCopySrcFolderToDstFolderNoStatus(const std::string& src, const std::string& dst,
                                          platform::Env& env = platform::defaultEnv());

// Clears the locked flag of the file of filePath's name inside folder. Files carry no such flag
// on this platform: true when that file exists, false when it does not.
[[nodiscard]] bool utilUnlockCopiedFileToFolder(const std::string& filePath,
                                                const std::string& folder);

// ---- Backups and moves ----

// The numbered backups utilBackupFolder makes of folder: its parent's direct children named
// "<name>_bkp<N>" (N digits only, below the largest 64-bit number), and the one with the
// largest N ("" and 0 when there is none).
struct NumberedBackups {
  std::vector<std::string> all;
  std::string newest;
  std::uint64_t highest = 0;
};
[[nodiscard]] NumberedBackups utilNumberedBackups(const std::string& folder);

// True when path is one of the names utilNumberedBackups counts for folder: "<name>_bkp<N>"
// beside it (lexical only; nothing is looked at on disk).
[[nodiscard]] bool utilIsNumberedBackupOf(const std::string& path, const std::string& folder);

// Moves pathToBkp aside in its parent: with deleteOtherBackupFolders false under the hidden name
// ".<name>_bkp" (a stale file or empty folder of that name is removed; a stale one with contents
// is kept and the backup takes the free name ".<name>_bkp<N>" beside it); with it true under
// utilNextNumberedBackup's name. Other backups are kept: what they are is known only to whoever
// recorded them. outBackupPath := the backup's path on success; empty, and true, when pathToBkp
// does not exist; untouched on failure. The flag is not consulted.
[[nodiscard]] bool utilBackupFolder(const std::string& pathToBkp, std::string& outBackupPath,
                                    bool flag, bool deleteOtherBackupFolders,
                                    platform::Env& env = platform::defaultEnv());

// The name the next numbered backup of folder takes: "<name>_bkp<N+1>" beside it, N the largest
// number of utilNumberedBackups, counted on past names that are taken; empty when none is free.
// A caller that records the backup before it is made asks for the name here first.
[[nodiscard]] std::string utilNextNumberedBackup(const std::string& folder,
                                                 platform::Env& env = platform::defaultEnv());

// Moves pathToBkp to exactly backupPath (a name recorded beforehand), never replacing anything
// there. False, nothing moved, when anything is at backupPath or the move fails.
[[nodiscard]] bool utilBackupFolderAt(const std::string& pathToBkp, const std::string& backupPath,
                                      platform::Env& env = platform::defaultEnv());

// rename(2) of src to dst after removing an existing dst that is a file, a link or an empty
// folder; false, dst untouched, when dst is a folder with contents or a step fails.
[[nodiscard]] bool utilRenameReplacingPath(const std::string& src, const std::string& dst,
                                           platform::Env& env = platform::defaultEnv());
// utilRenameReplacingPath(backupPath, formerPath).
[[nodiscard]] bool utilRestoreFolder(const std::string& backupPath, const std::string& formerPath,
                                     platform::Env& env = platform::defaultEnv());
// Moves a file or folder; fails when anything is at dst. Across volumes the item is copied and
// the source removed; a failed copy leaves the source whole and no partial dst. True also when
// src does not exist (logged).
[[nodiscard]] bool utilMovePathToPath(const std::string& src, const std::string& dst,
                                      platform::Env& env = platform::defaultEnv());

// ---- Links and tests ----

// A symbolic link to target at linkPath less the extension of its last component (the text
// from its last "."), the link's folder made first when missing (owner 0, group 80, 0775). What
// was at the link's path is moved to its hidden backup first and put back when the link cannot
// be made; after success the backup is removed when it is a file, a link or an empty folder (a
// folder with contents stays, logged).
[[nodiscard]] bool utilCreateSymbolicLink(const std::string& target, const std::string& linkPath,
                                          platform::Env& env = platform::defaultEnv());
// isLink := whether the item itself (not followed) is a symbolic link. False, isLink false, when
// nothing is there.
[[nodiscard]] bool utilIsSymbolicLink(const std::string& path, bool& isLink);

// ---- Folders, modes and owners ----

// "/bin/chmod" "-R" "u+wr,g+r,o+r" folder, waited for; true when it exits with 0. A link at
// folder is refused (chmod would follow it).
[[nodiscard]] bool utilSetDefaultPermissionsToFolderContents(
    const std::string& folder, platform::Env& env = platform::defaultEnv());

// Removes the quarantine attribute from a file, or from every item below a folder (the folder
// keeps its own); links are never followed. False when nothing is at path.
[[nodiscard]] bool utilRemoveQuarantineInfoAtPath(const std::string& path);

// Owner 0 and group 0 for path and every item below it on the same volume, links themselves
// changed (never followed), walking by descriptors; set-user-ID and set-group-ID bits of the
// items are cleared afterwards. Each failure is logged and the walk goes on; false only when the
// walk cannot start.
[[nodiscard]] bool utilChangeOwnerRecursively(const std::string& path,
                                              platform::Env& env = platform::defaultEnv());

// Removes the text from the last "." on (when there is one), then appends newExtension, which
// carries its own ".". Always true.
bool utilReplaceExtension(std::string& path, const std::string& newExtension);

}  // namespace kps

#pragma once
// Asset placement: puts the payload of one package in its folder during an installation. What
// occupied the folder is moved aside as a backup first, the asset (a zip archive extracted by
// the library, or a disk image whose "assets" folder is copied) goes into the new folder, the
// package's installation file is placed beside it, and permissions and the quarantine marking
// are fixed. When anything after the backup fails, the half-placed folder is deleted and the
// backup, whenever one was made, is moved back, so the old files are there again.
//
// A disk image is attached only at a mount point made here (mkdtemp, 0700, in a folder of this
// process's own), and only an attachment made by this call is copied from: an image attached
// elsewhere by someone else is never trusted. A client's cancel during extraction stops the
// placement at once (no further attempt) and is reported as a cancel; each new extraction
// attempt starts the set's progress where the package began, so it never passes 100 %.
//
// Used by the install workflow inside a package's database transaction. Runs on the caller's
// thread; the set's progress function may call the client back from inside the extraction.

#include <string>

#include "core/KPSStatus.h"
#include "model/PackageInstallationInfo.h"
#include "model/PackageSetInstallationInfo.h"
#include "platform/Env.h"

namespace ruxe {
class UnzipHandler;
struct UnzipProgress;
}  // namespace ruxe

namespace kps {

// Where private mount points are made (a macOS path, mapped under the root).
inline constexpr const char* kMountPointFolder = "/tmp/kps-mounts";
inline constexpr const char* kAssetsFolderName = "assets";
inline constexpr const char* kZipPackageType = "zip";

// Places the package's asset. oldTargetPath: the installed version's target location from
// kps.db (empty when none). *backedUpPath: on entry the name the backup must take (as
// plannedBackupPath gave it and the caller recorded), or empty for the next free numbered name;
// on return the backup's path, empty when none was made. 0; 1 asset
// path not built or a location refused; 41 asset missing; 44 folder not created, or a package
// that moves into a folder that exists already (refused before any change); 46 asset not
// extracted or copied; 43 installation file (or, in the console user's per-user package folder,
// the asset and signature file kept beside it for the privileged sync) not placed; 47
// permissions not set; 50 backup
// failed twice; 215 the client cancelled; 21 or 49 from the variant choice. Every status but 0
// leaves the old files in place.
// out := the name copyAssetsToDestination's backup will take (utilNextNumberedBackup of the
// folder it moves aside), empty when nothing is there to back up or a location is refused (the
// placement refuses it then). False when no name is free.
[[nodiscard]] bool plannedBackupPath(const PackageSetInstallationInfo& set,
                                     const PackageInstallationInfo& package,
                                     const std::string& oldTargetPath, std::string& out,
                                     platform::Env& env = platform::defaultEnv());

[[nodiscard]] KPSStatus copyAssetsToDestination(PackageSetInstallationInfo* set,
                                                PackageInstallationInfo* package,
                                                const std::string& oldTargetPath,
                                                std::string* backedUpPath,
                                                platform::Env& env = platform::defaultEnv());

// Takes a placed package out again: deletes its folder and moves the backup (when there is one)
// back to the folder it came from. For the install workflow, when a later step of the package
// fails. True when the old state is back.
[[nodiscard]] bool undoAssetPlacement(PackageSetInstallationInfo* set,
                                      const PackageInstallationInfo& package,
                                      const std::string& oldTargetPath,
                                      const std::string& backedUpPath,
                                      platform::Env& env = platform::defaultEnv());

// Extracts or copies one asset into an existing destination folder. *cancelled := the client
// asked to stop. mountName is not used (mount points are always private temporary folders).
[[nodiscard]] bool utilInstallPackageAtPathToPath(
    const std::string& mountName, const std::string& sourcePath, const std::string& destinationPath,
    PackageSetInstallationInfo* set, const std::string& packageType, bool* cancelled = nullptr,
    platform::Env& env = platform::defaultEnv());

// The extraction's progress callback; its context is an UnzipAttempt.
int unzipProgressCallback(ruxe::UnzipProgress* event);

// State of one extraction for unzipProgressCallback.
struct UnzipAttempt {
  PackageSetInstallationInfo* set = nullptr;
  bool cancelled = false;  // the set's progress function answered non-zero
};

// Up to retryCount extractions, back to back; none after a cancel. False after the last failure.
[[nodiscard]] bool unzipWithRetry(ruxe::UnzipHandler& handler, const std::string& zipPath,
                                  const std::string& destination, bool flatten, int mode,
                                  int retryCount, UnzipAttempt& attempt);

}  // namespace kps

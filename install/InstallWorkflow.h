#pragma once
// The install workflow: installs the package sets attached to a list of library references,
// once every package lies on disk. It checks the space of every set, verifies every package's
// signature, then installs set by set and package by package, each package in one transaction
// of its set's kps.db with journal rows before and after, a backup of the version it replaces
// and the modifiers the packages carry; it stops at the first failure and leaves the outcome in
// the process-wide install result.
//
// A package is recorded as installed only when everything of it worked: its install modifier
// runs before its transaction commits, and any failure rolls the rows back and puts the old
// files back; when an upgrade fails after the old package's uninstall modifier ran, the old
// package's install modifier runs again. The install result's lists of references are emptied
// when the workflow returns.
//
// Used by the update, staged-update and local-install drivers. Runs on the caller's thread and
// returns when done; one workflow runs at a time in a process.

#include <cstdint>
#include <vector>

#include "libref/KPSLibraryRef.h"
#include "core/KPSStatus.h"
#include "api/kps.h"
#include "install/InstallLocks.h"
#include "platform/Env.h"

namespace kps {

// Package names the workflow treats apart.
inline constexpr const char* kVCACPackageName = "VCAC";
inline constexpr const char* kIPCPackageName = "IPC";
// The database transaction of one package.
inline constexpr const char* kInstallPackageTransactionName = "installpackage";

// refs: array ended by null, each with its set attached and its packages' installation files
// read. *outReqSizeToInstallApplication grows by every set's required bytes. locks: the
// drivers' lock entries (or null); after each set the entries of its kind are released. Every
// set folder (its reference's folder and install path) is locked (FolderLock.h) before anything
// of it is read, until the workflow returns. 0 done; 81 a folder locked by another writer; 2 an
// invalid reference; 3 no counter; the space check's status (1, 23, 41, 49, 61); 4 a signature not
// valid; 85 notifiers not ended; the status of the first package that fails; the post-install's
// status. env: the file, process and disk-space operations of the placement (tests hand in one that
// fails).
[[nodiscard]] KPSStatus installPackages(KPSLibraryRef** refs, KPSProgressCallback clientCallback,
                                        std::uint64_t* outReqSizeToInstallApplication,
                                        std::vector<InstallLockEntry>* locks,
                                        platform::Env& env = platform::defaultEnv());

}  // namespace kps

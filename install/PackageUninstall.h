#pragma once
// Package uninstall: removes installed packages from one package-database folder inside the
// database transaction "uninstallPackage". Each package's folder is copied into the backup root
// "<install folder>/kps_bkp" first, then deleted with the package's rows; on any failure the
// transaction is rolled back and the deleted folders are copied back from their backups.
//
// Safety rules kept here:
//  - a package folder comes from a kps.db row; it is deleted only when, normalised, it lies
//    strictly inside the install folder (an empty, "/" or climbing location is refused: 101);
//  - a backup root left non-empty by a killed run is put right first (restoreInterruptedUninstall);
//    what is left in it after that is moved aside to a free name "kps_bkp.<N>" and kept, never
//    deleted;
//  - a backup root whose restore failed is kept for the same reason;
//  - a reference with no package set (a temporary one) keeps its backups in its own folder.
// Runs on the caller's thread; the caller holds the set's installation lock. Every change on
// disk goes through the platform Env given last, so a test can fail any step.

#include <string>

#include "libref/KPSLibraryRef.h"
#include "core/KPSStatus.h"
#include "platform/Env.h"

namespace kps {

inline constexpr const char* kUninstallTransactionName = "uninstallPackage";
inline constexpr const char* kUninstallBackupFolderName = "kps_bkp";

// Removes the package with packageId (never null) from ref's folder, or, without ref, from the
// folder of pathType (3: customPath) through a temporary reference freed before returning.
// 0 removed; 1 transaction, row or count failure; 5 not installed; 44 backup root not made;
// 50 a backup copy failed; 61 the rows could not be read or committed; 101 a package folder
// not deleted (or refused); 102 the backup root or the temporary reference not freed after
// success; otherwise the status of creating the temporary reference.
[[nodiscard]] KPSStatus kps_uninstallPackage(KPSPathType pathType, const char* customPath,
                                             const char* packageId, KPSLibraryRef* ref,
                                             platform::Env& env = platform::defaultEnv());

// The transaction over the rows of package_installation_info that match one of the map's
// column values (joined with " OR "; an empty map selects every package).
// What a killed uninstall left in the backup root of installFolder, for each package whose rows
// are still there (its transaction was rolled back): when the package folder holds nothing the
// backup lacks and less than it, the removal had begun, so the folder is replaced by its backup;
// otherwise the folder is whole (the copy had not finished) and the backup is deleted. Backups of
// packages without rows stay. False when a folder could not be restored (its backup stays).
[[nodiscard]] bool restoreInterruptedUninstall(KPSLibraryRef* ref, const std::string& installFolder,
                                               platform::Env& env = platform::defaultEnv());

[[nodiscard]] KPSStatus _kps_uninstall_mapped_packages(KPSLibraryRef* ref, const ColumnMap& ids,
                                                       platform::Env& env = platform::defaultEnv());

}  // namespace kps

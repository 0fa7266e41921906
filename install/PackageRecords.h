#pragma once
// The rows that describe one installed package in a folder's kps.db: its package_installation_info
// row, its package_upgrade_info rows and the applet rows of the variant for the running system.
//
// Used by the install workflow (inside its transaction "installpackage"), the package uninstall,
// the merge location and the sync's record transfer. Every value reaches SQL as a bound
// parameter. A package whose name is not one plain file name or whose target location would not
// lie strictly inside its set's folder is refused before any row is written (status 49), since
// later steps delete, copy and run what those texts name. The operations open no transaction of
// their own; the caller's thread, no locks.

#include <string>

#include "core/KPSStatus.h"
#include "database/KPSSqlite.h"
#include "model/PackageInstallationInfo.h"

namespace kps {

// The transaction that InsertRecords rolls back on its own failures.
inline constexpr const char* kInstallPackageTransaction = "installpackage";

// 1 when package_installation_info has a row with the id, 0 when none, -1 when the count failed.
[[nodiscard]] int getSamePackageInstalledCount(KPSSqlite& db, const std::string& packageId);

// Writes every row of the package. 0; 1 a statement failed; 49 a refused name or location, no
// variant, or an applet element with an empty column; 21 no variant for the running system.
// After a failure of the upgrade or applet rows the transaction "installpackage" is rolled back.
[[nodiscard]] KPSStatus InsertRecords(KPSSqlite& db, const PackageInstallationInfo& package);
[[nodiscard]] KPSStatus insertAppletRegInfoList(KPSSqlite& db,
                                                const PackageInstallationInfo& package);
[[nodiscard]] KPSStatus insertAppletRelInfoList(KPSSqlite& db,
                                                const PackageInstallationInfo& package);

// Removes every row of the package id (relationships, registrations, upgrades, installation
// row, in that order); an empty id removes nothing. 0 or 1.
[[nodiscard]] KPSStatus deletePackageRecords(KPSSqlite& db, const std::string& packageId);
[[nodiscard]] KPSStatus deletePackageInstallationInfoRecords(KPSSqlite& db,
                                                             const std::string& packageId);
[[nodiscard]] KPSStatus deleteAppletRegInfoRecords(KPSSqlite& db, const std::string& packageId);
// Only in a database whose kps_meta says schema version "4"; otherwise 0 without deleting.
[[nodiscard]] KPSStatus deleteAppletRelInfoRecords(KPSSqlite& db, const std::string& packageId);
[[nodiscard]] KPSStatus deletePackageUpgradeInfoRecords(KPSSqlite& db,
                                                        const std::string& packageId);

// Rolls the named transaction back only when one is open on the connection, so a failure that
// SQLite already rolled back does not log a false failure. True when nothing was open or the
// roll-back worked.
[[nodiscard]] bool rollbackIfOpen(KPSSqlite& db, const char* name);

}  // namespace kps

#pragma once
// Moves one package's rows from a source kps.db into a destination kps.db inside the caller's
// transaction on the destination: clears the rows of the destination package that the source
// package takes the place of (the package itself, else an installed package it upgrades),
// inserts the source's package_installation_info, package_upgrade_info and
// applet_registration_info rows, and describes the replaced package to the caller. The
// replaced package is described from the destination's own row, since that row says where its
// folder and installation file are. Tables and columns are fixed lists; every value is bound.
// Commits nothing; the caller's thread, no locks.

#include <map>
#include <string>

#include "core/KPSStatus.h"
#include "database/KPSSqlite.h"
#include "database/ResultSet.h"
#include "model/PackageInstallationInfo.h"

namespace kps {

using PackageRecordMap = std::map<std::string, std::string>;

inline constexpr const char* kRecordPackageId = "packageid";
inline constexpr const char* kRecordName = "name";
inline constexpr const char* kRecordVersion = "version";
inline constexpr const char* kRecordTargetLocation = "target_location";

// Adds the keys packageid, name, version and target_location with empty values (present keys
// keep theirs). Always true.
bool getPackageRecordMap(PackageRecordMap& record);

// Inserts every row of rows into table in row order (plain inserts); false at the first failed
// insert (earlier rows stay for the caller's roll-back). True for no rows.
[[nodiscard]] bool insertResultRowIntoTable(KPSSqlite& db, const ResultSet& rows,
                                            const char* table);

// Replaces in destination the rows of what packageId takes the place of by the source's rows.
// destinationRecord := the replaced package's installation row (values stay empty when nothing
// is replaced). 0, or 1 on any failure (logged).
[[nodiscard]] KPSStatus deleteAndInsertRecords(const std::string& packageId,
                                               const PackageRecordMap& sourceRow, KPSSqlite& source,
                                               KPSSqlite& destination,
                                               PackageRecordMap& destinationRecord);

// The same for a package whose installation file has been verified, with nothing read from the
// source's database: what it takes the place of is the package itself when installed, else an
// installed package its file names as upgraded, and its rows are the file's, written as the
// install workflow writes them (InsertRecords). 0; 1 on a failed query or delete; InsertRecords'
// status (after which the open transaction is rolled back).
[[nodiscard]] KPSStatus replaceWithPackageRecords(const PackageInstallationInfo& package,
                                                  KPSSqlite& destination,
                                                  PackageRecordMap& destinationRecord);

}  // namespace kps

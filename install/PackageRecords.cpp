/*
 * Writes and deletes the rows that describe one package in the database. InsertRecords checks the
 * name and location, then writes the installation row, the upgrade rows and the two applet lists
 * in that order; a failure after the installation row rolls back the transaction if it is still
 * open. The applet lists come from the variant that variantFor picks, and an element with an empty
 * value stops the insertion. Each table's delete goes through deleteFrom with the package id as
 * its key, and deletePackageRecords chains them.
 */
#include "install/PackageRecords.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "core/KpsLog.h"
#include "database/KpsSchema.h"
#include "install/InstallMode.h"
#include "install/PackagePaths.h"

namespace kps {
namespace {

using namespace schema;

constexpr const char* kPackageIdColumn = "packageid";
// Compared as text with the stored schema version, so only exactly "4" matches.
constexpr const char* kRequiredRelationshipSchema = "4";

// One column of an applet row: its name and the element's value.
using NamedValue = std::pair<const char*, const std::string*>;

// The first empty value in the order given (the columns' alphabetical order), or null.
const char* firstEmpty(const std::vector<NamedValue>& values) {
  // The order of the list decides which column is reported: with display_name and version both
  // empty, the message names display_name.
  for (const NamedValue& value : values) {
    if (value.second->empty()) return value.first;
  }
  return nullptr;
}

// Copies the values out of the element, so the row does not depend on the pointers afterwards. The
// package id is written last and would replace a value already stored under that column.
ColumnMap rowOf(const std::vector<NamedValue>& values, const std::string& packageId) {
  ColumnMap row;
  for (const NamedValue& value : values) row[value.first] = *value.second;
  row[kPackageIdColumn] = packageId;
  return row;
}

// The variant's record, or the status why there is none.
const KpsaInfo* variantFor(const PackageInstallationInfo& package, KPSStatus& status) {
  if (package.kpsaInfos.empty()) {
    log::error("ERROR - The KPSX schema structure does not contain KpsaInfo Node");
    status = KPS_STATUS_PACKAGE_FILE_UNREADABLE;
    return nullptr;
  }
  // A file without any variant is answered above; here there are variants, and when none is
  // selected the status comes from selectedKpsaInfo. Callers return that status unchanged when
  // they get null.
  return selectedKpsaInfo(package, status);
}

KPSStatus deleteFrom(KPSSqlite& db, const char* table, const std::string& packageId,
                     const char* success, const char* failure) {
  if (!db.deleteRecordWithMapFromTable({{kPackageIdColumn, packageId}}, table)) {
    log::fatal("%s", failure);
    return KPS_STATUS_ERROR;
  }
  log::info("%s", success);
  return KPS_STATUS_SUCCESS;
}

}  // namespace

bool rollbackIfOpen(KPSSqlite& db, const char* name) {
  // SQLite ends a transaction by itself on some errors, such as a full disk, and a rollback
  // without an open transaction is an error. Having nothing to roll back therefore counts as
  // success.
  if (!db.inTransaction()) return true;
  return db.rollbackTransaction(name);
}

int getSamePackageInstalledCount(KPSSqlite& db, const std::string& packageId) {
  int count = 0;
  if (!db.getNumberOfRowsWithMapInTable({{kPackageIdColumn, packageId}}, kPackageInstInfoTable,
                                        &count)) {
    log::fatal("Error in finding the same Package Installed.");
    return -1;
  }
  // Reduced to a flag: three matching rows still give 1. Callers must test for the negative value
  // before they read 0 as not installed.
  return count > 0 ? 1 : 0;
}

KPSStatus InsertRecords(KPSSqlite& db, const PackageInstallationInfo& package) {
  // Later steps delete, back up and run what these texts name: refuse them before any row.
  if (!isPlainPackageName(package.name) || !isSafePackageLocation(package.targetLocation)) {
    log::error(
        "Package %s refused: its name or its target location '%s' would leave the "
        "package set's folder",
        package.name.c_str(), package.targetLocation.c_str());
    return KPS_STATUS_PACKAGE_FILE_UNREADABLE;
  }
  const ColumnMap row = {{kPackageIdColumn, package.packageId},
                         {"target_location", package.targetLocation},
                         {"version", package.version},
                         {"name", package.name}};
  if (!db.insertRecordWithMapIntoTable(row, kPackageInstInfoTable)) {
    log::fatal("Error Failed to insertRecordWithMapIntoTable.");
    return KPS_STATUS_ERROR;
  }
  KPSStatus status = KPS_STATUS_SUCCESS;
  for (std::size_t i = 0; i < package.oldPackageIds.size(); ++i) {
    const ColumnMap upgrade = {{"old_packageid", package.oldPackageIds[i]},
                               {kPackageIdColumn, package.packageId}};
    if (!db.insertRecordWithMapIntoTable(upgrade, kPackageUpgradeInfoTable)) {
      log::fatal("ERROR Failed to insertPackageUpdateList object %d.", static_cast<int>(i));
      status = KPS_STATUS_ERROR;
      // Leaves the loop instead of returning, so that the rollback at the end is still reached.
      // The status set here also keeps both applet lists from being inserted.
      break;
    }
  }
  if (status == KPS_STATUS_SUCCESS) {
    log::info("SUCCESS insertPackageUpdateList.");
    status = insertAppletRegInfoList(db, package);
  }
  if (status == KPS_STATUS_SUCCESS) status = insertAppletRelInfoList(db, package);
  // The rollback takes back everything done in the open transaction, including deletes a caller
  // made before this call, as replaceWithPackageRecords does. A failed rollback is only logged;
  // the caller still gets the status of the step that failed first.
  if (status != KPS_STATUS_SUCCESS && !rollbackIfOpen(db, kInstallPackageTransaction)) {
    log::fatal("ERROR RoleBack transaction in InsertRecords.");
  }
  return status;
}

// Inserts the rows one at a time and stops at the first bad element, leaving the rows before it in
// place; InsertRecords relies on its rollback to remove them. A variant without registrations
// inserts nothing and succeeds.
KPSStatus insertAppletRegInfoList(KPSSqlite& db, const PackageInstallationInfo& package) {
  KPSStatus status = KPS_STATUS_SUCCESS;
  const KpsaInfo* variant = variantFor(package, status);
  if (variant == nullptr) return status;
  int position = 0;
  for (const AppletRegistrationElement& e : variant->appletRegistrations) {
    // Counted before the checks, so the first element is reported as location 1, unlike the
    // upgrade list above, which reports its objects from 0.
    ++position;
    const std::vector<NamedValue> values = {{"display_name", &e.displayName},
                                            {"module_path", &e.modulePath},
                                            {"name", &e.name},
                                            {"type", &e.type},
                                            {"version", &e.version}};
    // An empty value is blamed on the installation file and gets its status, while a failed insert
    // below is a database error. Checking first means the incomplete row is never sent to the
    // database.
    if (const char* empty = firstEmpty(values)) {
      log::error("ERROR Applet registration Element at Location %d With tag %s is empty.", position,
                 empty);
      return KPS_STATUS_PACKAGE_FILE_UNREADABLE;
    }
    if (!db.insertRecordWithMapIntoTable(rowOf(values, package.packageId),
                                         kAppletRegistrationInfoTable)) {
      log::fatal("ERROR Failed to insertAppletRegInfoList.");
      return KPS_STATUS_ERROR;
    }
  }
  log::info("SUCCESS insertAppletRegInfoList.");
  return KPS_STATUS_SUCCESS;
}

// Works like insertAppletRegInfoList, with the variant picked again from the same package and
// eight values required in each element. A relationship without, say, a relative_order is refused
// as a whole and ends the list there.
KPSStatus insertAppletRelInfoList(KPSSqlite& db, const PackageInstallationInfo& package) {
  KPSStatus status = KPS_STATUS_SUCCESS;
  const KpsaInfo* variant = variantFor(package, status);
  if (variant == nullptr) return status;
  int position = 0;
  for (const AppletRelationshipElement& e : variant->appletRelationships) {
    ++position;
    // The pointers refer to members of the current element, so the list must not outlive this pass
    // of the loop.
    const std::vector<NamedValue> values = {{"name", &e.name},
                                            {"relationship", &e.relationship},
                                            {"relative_name", &e.relativeName},
                                            {"relative_order", &e.relativeOrder},
                                            {"relative_type", &e.relativeType},
                                            {"relative_version", &e.relativeVersion},
                                            {"type", &e.type},
                                            {"version", &e.version}};
    if (const char* empty = firstEmpty(values)) {
      log::error("ERROR Applet relationship Element at Location %d With tag %s is empty.", position,
                 empty);
      return KPS_STATUS_PACKAGE_FILE_UNREADABLE;
    }
    if (!db.insertRecordWithMapIntoTable(rowOf(values, package.packageId),
                                         kAppletRelationshipInfoTable)) {
      log::error("ERROR Failed to insertAppletRelInfoList.");
      return KPS_STATUS_ERROR;
    }
  }
  log::info("SUCCESS insertAppletRelInfoList.");
  return KPS_STATUS_SUCCESS;
}

KPSStatus deletePackageRecords(KPSSqlite& db, const std::string& packageId) {
  // Without an id there is nothing to look for, so no table is touched and the call succeeds.
  if (packageId.empty()) return KPS_STATUS_SUCCESS;
  // The installation row goes last: if an earlier step fails, that row is still there and
  // getSamePackageInstalledCount still reports the package as installed. Steps already done are
  // not undone here; that is left to the caller's transaction.
  KPSStatus (*const steps[])(KPSSqlite&, const std::string&) = {
      deleteAppletRelInfoRecords, deleteAppletRegInfoRecords, deletePackageUpgradeInfoRecords,
      deletePackageInstallationInfoRecords};
  for (auto step : steps) {
    const KPSStatus status = step(db, packageId);
    if (status != KPS_STATUS_SUCCESS) return status;
  }
  return KPS_STATUS_SUCCESS;
}

// Removes the row that getSamePackageInstalledCount looks for, so the package counts as not
// installed from here on.
KPSStatus deletePackageInstallationInfoRecords(KPSSqlite& db, const std::string& packageId) {
  return deleteFrom(db, kPackageInstInfoTable, packageId,
                    "SUCCESS deletePackageInstallationInfoRecords.",
                    "ERROR Failed to deletePackageInstallationInfoRecord.");
}

KPSStatus deleteAppletRegInfoRecords(KPSSqlite& db, const std::string& packageId) {
  return deleteFrom(db, kAppletRegistrationInfoTable, packageId,
                    "SUCCESS deleteAppletRegInfoRecords.",
                    "ERROR Failed to deleteAppletRegInfoRecords.");
}

KPSStatus deletePackageUpgradeInfoRecords(KPSSqlite& db, const std::string& packageId) {
  return deleteFrom(db, kPackageUpgradeInfoTable, packageId,
                    "SUCCESS deletePackageUpgradeInfoRecords.",
                    "ERROR Failed to deletePackageUpgradeInfoRecords.");
}

KPSStatus deleteAppletRelInfoRecords(KPSSqlite& db, const std::string& packageId) {
  ResultSet meta(kMetaKeyColumn, kMetaValueColumn, nullptr);
  std::string version;
  if (db.getResultSetWithMapFromTableUnordered({{kMetaKeyColumn, kMetaSchemaVersion}},
                                               kOperatorEquals, kJoinerAnd, kKpsMetaTable, &meta)) {
    // If there is more than one matching row, the last readable value is the one that counts.
    for (int row = 0; row < meta.getRowCount(); ++row) {
      std::string value;
      if (meta.getValueByColumnName(kMetaValueColumn, row, value)) {
        log::info("Schema Version is %s", value.c_str());
        version = value;
      }
    }
  }
  // Deleting from a table that does not exist is an error in SQLite, so the step is left out for a
  // schema without it. It answers success so that deletePackageRecords and clearRecords go on to
  // their remaining tables.
  if (version != kRequiredRelationshipSchema) {
    log::info("This schema version does not have Applet Relationship Info Table");
    return KPS_STATUS_SUCCESS;
  }
  return deleteFrom(db, kAppletRelationshipInfoTable, packageId,
                    "SUCCESS deleteAppletRelInfoRecords.",
                    "ERROR Failed to deleteAppletRelInfoRecords.");
}

}  // namespace kps

/*
 * Replaces one package's rows in a destination database in two ways that share their first half.
 * replacedRecord finds the installed row to be replaced and hands it out through
 * destinationRecord, and clearRecords deletes by the id in that row, so the lookup has to come
 * first. deleteAndInsertRecords then copies rows read from a source database, while
 * replaceWithPackageRecords passes the parsed installation file to InsertRecords. A failure ends
 * the sequence at once and is reported by status, so the caller must not commit after one.
 */
#include "install/PackageRecordTransfer.h"

#include <vector>

#include "core/KpsLog.h"
#include "database/KpsSchema.h"
#include "install/PackageRecords.h"

namespace kps {
namespace {

using namespace schema;

constexpr const char* kEquals = " == ";
constexpr const char* kAnd = " AND ";
constexpr const char* kOr = " OR ";

}  // namespace

bool getPackageRecordMap(PackageRecordMap& record) {
  for (const char* key : {kRecordPackageId, kRecordName, kRecordVersion, kRecordTargetLocation}) {
    record.emplace(key, std::string());
  }
  return true;
}

bool insertResultRowIntoTable(KPSSqlite& db, const ResultSet& rows, const char* table) {
  for (int row = 0; row < rows.getRowCount(); ++row) {
    // A fresh map for each row, so no column value of the row before can carry over.
    std::map<std::string, std::string> values;
    if (!rows.getRowAsMap(row, values) || !db.insertRecordWithMapIntoTable(values, table)) {
      return false;
    }
  }
  return true;
}

namespace {

// destinationRecord := the destination's row of the package packageId takes the place of: the
// package itself when installed, else the last installed one of oldIds. False on a failed query.
bool replacedRecord(const std::string& packageId, const std::vector<std::string>& oldIds,
                    KPSSqlite& destination, PackageRecordMap& destinationRecord) {
  const int installed = getSamePackageInstalledCount(destination, packageId);
  if (installed < 0) return false;
  if (installed > 0) {
    log::info("Package id %s is already installed .. try fro repair", packageId.c_str());
    // The installed copy's own row: its name and location may differ from the source's.
    return destination.getMapValuesFromTable({{kRecordPackageId, packageId}}, kEquals, kAnd,
                                             kPackageInstInfoTable, destinationRecord);
  }
  // Each old id becomes one predicate on packageid and the predicates are joined with OR, so for
  // the old ids A and B a row of either one matches.
  return destination.getMapValuesWithStringsAndPredicatesFromTableForField(
      oldIds, static_cast<int>(oldIds.size()), kEquals, kOr, kPackageInstInfoTable,
      kRecordPackageId, destinationRecord);
}

// packageId is the replaced package's id, which need not be the new one: when B upgrades A, A's
// rows go. The installation row is deleted last, and the first failing step stops the rest.
KPSStatus clearRecords(KPSSqlite& destination, const std::string& packageId) {
  for (auto remove : {deletePackageUpgradeInfoRecords, deleteAppletRegInfoRecords,
                      deleteAppletRelInfoRecords, deletePackageInstallationInfoRecords}) {
    const KPSStatus status = remove(destination, packageId);
    if (status != KPS_STATUS_SUCCESS) return status;
  }
  return KPS_STATUS_SUCCESS;
}

}  // namespace

KPSStatus replaceWithPackageRecords(const PackageInstallationInfo& package, KPSSqlite& destination,
                                    PackageRecordMap& destinationRecord) {
  if (!replacedRecord(package.packageId, package.oldPackageIds, destination, destinationRecord)) {
    return KPS_STATUS_ERROR;
  }
  // When nothing is replaced the id is empty (the subscript adds a missing key), and the deletes
  // then look for an empty id instead of being skipped.
  const KPSStatus status = clearRecords(destination, destinationRecord[kRecordPackageId]);
  if (status != KPS_STATUS_SUCCESS) return status;
  return InsertRecords(destination, package);
}

KPSStatus deleteAndInsertRecords(const std::string& packageId, const PackageRecordMap& sourceRow,
                                 KPSSqlite& source, KPSSqlite& destination,
                                 PackageRecordMap& destinationRecord) {
  const ColumnMap byId = {{kRecordPackageId, packageId}};
  // Used twice: its old ids tell which installed package may be replaced, and its rows are later
  // inserted into the destination as they are.
  ResultSet upgrades(kRecordPackageId, "old_packageid", nullptr);
  if (!source.getResultSetWithMapFromTableUnordered(byId, kEquals, kAnd, kPackageUpgradeInfoTable,
                                                    &upgrades)) {
    log::fatal("Error Failed to get data from database ...");
    return KPS_STATUS_ERROR;
  }
  std::vector<std::string> oldIds;
  if (!upgrades.getColumnValues("old_packageid", oldIds) ||
      !replacedRecord(packageId, oldIds, destination, destinationRecord)) {
    return KPS_STATUS_ERROR;
  }
  // Must run before the inserts: when the same package is installed again, old and new rows carry
  // the same id, and a later delete would remove the new ones too.
  const KPSStatus status = clearRecords(destination, destinationRecord[kRecordPackageId]);
  if (status != KPS_STATUS_SUCCESS) return status;
  if (!destination.insertRecordWithMapIntoTable(sourceRow, kPackageInstInfoTable)) {
    log::fatal("Error Failed to insertRecordWithMapIntoTable.");
    return KPS_STATUS_ERROR;
  }
  if (!insertResultRowIntoTable(destination, upgrades, kPackageUpgradeInfoTable)) {
    log::fatal("Error Failed insert records ...");
    return KPS_STATUS_ERROR;
  }
  // Only the columns listed here are copied; packageid is among them so that the new rows stay
  // tied to their package.
  ResultSet applets(kRecordName, "type", kRecordVersion, "display_name", "module_path",
                    kRecordPackageId, nullptr);
  if (!source.getResultSetWithMapFromTableUnordered(byId, kEquals, kAnd,
                                                    kAppletRegistrationInfoTable, &applets)) {
    log::fatal("Error Failed to get data from database ...");
    return KPS_STATUS_ERROR;
  }
  if (!insertResultRowIntoTable(destination, applets, kAppletRegistrationInfoTable)) {
    log::fatal("Error Failed insert records ...");
    return KPS_STATUS_ERROR;
  }
  return KPS_STATUS_SUCCESS;
}

}  // namespace kps

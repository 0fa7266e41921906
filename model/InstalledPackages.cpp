/*
 * Copies the installed-package rows of an open database into a map keyed by package name, one
 * PackageInfo for each row, with fields that have no column left at their defaults.
 */
#include "model/InstalledPackages.h"

#include "core/KpsLog.h"
#include "database/KPSSqlite.h"
#include "database/KpsSchema.h"
#include "database/ResultSet.h"

namespace kps {

KPSStatus loadInstalledPackages(KPSSqlite* db, std::map<std::string, PackageInfo>& packages) {
  if (db == nullptr || !db->isOpen()) {
    log::warn("KPS library reference not initialized or invalid libref.");
    return KPS_STATUS_INVALID_LIBRARY_REF;
  }
  // The order of these names fixes the column indexes 0 to 3 used in the loop below; change both
  // together.
  ResultSet rows("packageid", "version", "name", "target_location", nullptr);
  if (!db->getResultSetWithMapFromTable({}, kOperatorEquals, kJoinerAnd,
                                        schema::kPackageInstInfoTable, "name", kOrderAscending,
                                        &rows)) {
    log::error("Error in fetching values from kPackageInstInfoTable.");
    return KPS_STATUS_DATABASE_ERROR;
  }
  for (int row = 0; row < rows.getRowCount(); ++row) {
    PackageInfo info;
    // Every position exists: the row and its four columns come from the result itself.
    (void)rows.getValue(row, 0, info.packageId);
    (void)rows.getValue(row, 1, info.version);
    (void)rows.getValue(row, 2, info.name);
    (void)rows.getValue(row, 3, info.targetLocation);
    // Rows that share a name share one entry, so the later row wins. Entries already in the map
    // stay unless a row has their name.
    packages[info.name] = info;
  }
  return KPS_STATUS_SUCCESS;
}

}  // namespace kps

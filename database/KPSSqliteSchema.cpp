// Schema step of KPSSqlite: creation of an empty kps.db and the in-place upgrade of the legacy
// schema versions 0, 2 and 3, each inside the one transaction "CREATE DB". A failed creation or
// upgrade, a failed end of that transaction included, rolls back as a whole, so the database
// keeps its earlier version and the open fails. On a read-write connection the transaction takes
// the write lock before it counts or reads the version that decides what to do, so two
// connections that open one fresh file at once never both create the schema: the second waits
// (within the busy timeout), then finds it made.

#include <cstdlib>
#include <iterator>

#include "core/KpsLog.h"
#include "database/KPSSqlite.h"
#include "database/KpsSchema.h"

namespace kps {

bool KPSSqlite::createOrUpdateKPSDbSchema(const std::string& applicationVersion, bool readOnly) {
  log::info("trying to createOrUpdateKPSDbSchema.");
  int count = -1;
  if (!executeGeneralSQLQuery(schema::kCountSchemaObjects, countCallback, &count)) {
    log::fatal("Error in Get Table count.");
    log::fatal("ERROR Failed %s.", schema::kCountSchemaObjects);
    return false;
  }
  if (count == 0) {
    return createTables(applicationVersion, readOnly);
  }
  return upgradeSchema(applicationVersion, readOnly);
}

bool KPSSqlite::runSchemaTexts(const char* const* texts, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!executeGeneralSQLQuery(texts[i], noOpCallback, nullptr)) {
      return false;
    }
  }
  return true;
}

bool KPSSqlite::endSchemaTransaction() {
  if (!executeGeneralSQLQuery(schema::kEndCreateDb, noOpCallback, nullptr)) {
    // Left open, the transaction would swallow every later write of this connection.
    log::fatal("ERROR Faild to END transaction %s.", schema::kEndCreateDb);
    return rollbackSchemaTransaction();
  }
  log::info("SUCCESS Created Tables.");
  log::trace("End Table Log");
  return true;
}

bool KPSSqlite::rollbackSchemaTransaction() {
  // The failure that led here stays the reported cause.
  const int cause = lastErrorCode_;
  if (!executeGeneralSQLQuery(schema::kRollbackCreateDb, noOpCallback, nullptr)) {
    log::fatal("ERROR Faild to ROLEBACK transaction %s.", schema::kRollbackCreateDb);
  }
  lastErrorCode_ = cause;
  return false;
}

bool KPSSqlite::beginSchemaTransaction(bool readOnly) {
  const char* begin = readOnly ? schema::kBeginCreateDb : schema::kBeginImmediateCreateDb;
  if (!executeGeneralSQLQuery(begin, noOpCallback, nullptr)) {
    log::fatal("ERROR Faild to begin transaction %s.", begin);
    return false;
  }
  return true;
}

bool KPSSqlite::createTables(const std::string& applicationVersion, bool readOnly) {
  if (!beginSchemaTransaction(readOnly)) {
    return false;
  }
  if (!readOnly) {
    // Counted again under the write lock: another connection may have created the schema
    // between the first count and the lock.
    int count = -1;
    if (!executeGeneralSQLQuery(schema::kCountSchemaObjects, countCallback, &count)) {
      log::fatal("Error in Get Table count.");
      log::fatal("ERROR Failed %s.", schema::kCountSchemaObjects);
      return rollbackSchemaTransaction();
    }
    if (count != 0) {
      log::info("The schema was created by another connection meanwhile.");
      if (!executeGeneralSQLQuery(schema::kEndCreateDb, noOpCallback, nullptr)) {
        log::fatal("ERROR Faild to END transaction %s.", schema::kEndCreateDb);
        return rollbackSchemaTransaction();
      }
      return upgradeSchema(applicationVersion, readOnly);
    }
  }
  static const char* const kTablesAndFirstIndexes[] = {
      schema::kCreatePackageInstallationInfo,
      schema::kCreatePackageUpgradeInfo,
      schema::kCreateAppletRegistrationInfo,
      schema::kCreateJournal,
      schema::kCreateKpsMeta,
      schema::kCreateAppletRelationshipInfo,
      schema::kIndexAppletRegistrationAppletName,
      schema::kIndexPackageUpgradeOldPackageid,
      schema::kIndexPackageUpgradePackageid,
  };
  static const char* const kLastIndexes[] = {
      schema::kIndexAppletRegistrationPackageid,
      schema::kIndexJournalPackageid,
      schema::kIndexJournalPackageName,
      schema::kIndexPackageInstallationPackageName,
  };
  bool ok = runSchemaTexts(kTablesAndFirstIndexes, std::size(kTablesAndFirstIndexes));
  if (ok && !readOnly) {
    ok = writeApplicationVersion(applicationVersion) && writeSchemaVersion();
  }
  ok = ok && runSchemaTexts(kLastIndexes, std::size(kLastIndexes));
  if (!ok) {
    return rollbackSchemaTransaction();
  }
  return endSchemaTransaction();
}

bool KPSSqlite::upgradeSchema(const std::string& applicationVersion, bool readOnly) {
  int schemaVersion = -1;
  int compatibilityVersion = -1;
  if (!readSchemaVersion(&schemaVersion, &compatibilityVersion)) {
    log::error("Failed to get the database schema version.");
    return false;
  }
  log::info("Current db schema version on machine %d.", schemaVersion);
  log::info("Current db schema version to install %s.", schema::kSchemaVersion);
  if (schemaVersion == schema::kSchemaVersionNumber) {
    log::info("KPS DB Schema is up to date. Current schema version is %d.", schemaVersion);
    return true;
  }
  if (!beginSchemaTransaction(readOnly)) {
    return false;
  }
  if (!readOnly) {
    // Read again under the write lock: another connection may have upgraded meanwhile.
    if (!readSchemaVersion(&schemaVersion, &compatibilityVersion)) {
      log::error("Failed to get the database schema version.");
      return rollbackSchemaTransaction();
    }
    if (schemaVersion == schema::kSchemaVersionNumber) {
      log::info("KPS DB Schema is up to date. Current schema version is %d.", schemaVersion);
      if (!executeGeneralSQLQuery(schema::kEndCreateDb, noOpCallback, nullptr)) {
        log::fatal("ERROR Faild to END transaction %s.", schema::kEndCreateDb);
        return rollbackSchemaTransaction();
      }
      return true;
    }
  }
  bool ok = true;
  switch (schemaVersion) {
    case schema::kLegacyVersion3:
      if (!readOnly) {
        // A version-3 database may lack crx_meta; the failed DROP is only logged.
        (void)executeGeneralSQLQuery(schema::kDropCrxMeta, noOpCallback, nullptr);
        ok = writeApplicationVersion(applicationVersion) && writeSchemaVersion();
      }
      break;
    case schema::kLegacyVersion2:
      if (!readOnly) {
        ok = writeApplicationVersion(applicationVersion) && writeSchemaVersion();
      }
      break;
    case schema::kLegacyVersionNoMeta: {
      static const char* const kFirst[] = {
          schema::kCreateJournal,
          schema::kCreateKpsMeta,
          schema::kIndexPackageUpgradeOldPackageid,
          schema::kIndexPackageUpgradePackageid,
      };
      static const char* const kLast[] = {
          schema::kIndexAppletRegistrationPackageid,  schema::kIndexJournalPackageid,
          schema::kIndexJournalPackageName,           schema::kIndexPackageInstallationPackageName,
          schema::kIndexAppletRegistrationAppletName,
      };
      ok = runSchemaTexts(kFirst, std::size(kFirst));
      if (ok && !readOnly) {
        ok = writeSchemaVersion() && writeApplicationVersion(applicationVersion);
      }
      ok = ok && runSchemaTexts(kLast, std::size(kLast));
      break;
    }
    default:
      // Version 1 and versions above 4 are used as they are.
      break;
  }
  if (!ok) {
    return rollbackSchemaTransaction();
  }
  return endSchemaTransaction();
}

bool KPSSqlite::readSchemaVersion(int* schemaVersion, int* compatibilityVersion) {
  if (schemaVersion == nullptr || compatibilityVersion == nullptr) {
    return false;
  }
  int count = -1;
  if (!executeGeneralSQLQuery(schema::kCountMetaRows, countCallback, &count)) {
    *schemaVersion = 0;
    *compatibilityVersion = 0;
    log::info(
        "Could not get KPSDb SchemaVersion from current kps db, so tring to update the schema.");
    return true;
  }
  ColumnMap wanted = {{schema::kMetaValueColumn, ""}};
  if (!getMapValuesFromTable({{schema::kMetaKeyColumn, schema::kMetaSchemaVersion}},
                             kOperatorEquals, kJoinerAnd, schema::kKpsMetaTable, wanted)) {
    log::fatal("Error get schema_version  from the kps_meta table.");
    return false;
  }
  const std::string schemaText = wanted[schema::kMetaValueColumn];
  // The same map again: with no matching row it still holds the first answer.
  if (!getMapValuesFromTable({{schema::kMetaKeyColumn, schema::kMetaSchemaCompatibilityVersion}},
                             kOperatorEquals, kJoinerAnd, schema::kKpsMetaTable, wanted)) {
    log::fatal("Error get schema_compatibility_version  from the kps_meta table.");
    return false;
  }
  const std::string compatibilityText = wanted[schema::kMetaValueColumn];
  *schemaVersion = std::atoi(schemaText.c_str());
  *compatibilityVersion = std::atoi(compatibilityText.c_str());
  return true;
}

bool KPSSqlite::writeSchemaVersion() {
  if (!insertOrReplaceRecordWithMapIntoTable({{schema::kMetaKeyColumn, schema::kMetaSchemaVersion},
                                              {schema::kMetaValueColumn, schema::kSchemaVersion}},
                                             schema::kKpsMetaTable)) {
    return false;
  }
  return insertOrReplaceRecordWithMapIntoTable(
      {{schema::kMetaKeyColumn, schema::kMetaSchemaCompatibilityVersion},
       {schema::kMetaValueColumn, schema::kSchemaCompatibilityVersion}},
      schema::kKpsMetaTable);
}

bool KPSSqlite::writeApplicationVersion(const std::string& applicationVersion) {
  return insertOrReplaceRecordWithMapIntoTable(
      {{schema::kMetaKeyColumn, schema::kMetaApplicationVersion},
       {schema::kMetaValueColumn, applicationVersion}},
      schema::kKpsMetaTable);
}

}  // namespace kps

#pragma once
// Raw SQLite access for tests: builds fixture databases with plain SQL and reads them back
// without going through the library, so a test sees what is really in the file. Also the short
// waits the library's connections use in tests.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <string>
#include <vector>

#include "database/KPSSqliteTiming.h"

namespace kpstest {

// Short library waits while it lives, so that the busy cases take milliseconds; the defaults
// come back when it goes.
class ShortSqliteWaits {
 public:
  static constexpr int kBusyTimeoutMs = 20;
  static constexpr int kCloseRetryDelayMs = 1;

  ShortSqliteWaits() { kps::setKPSSqliteTimingForTesting({kBusyTimeoutMs, kCloseRetryDelayMs}); }
  ~ShortSqliteWaits() { kps::setKPSSqliteTimingForTesting(kps::KPSSqliteTiming{}); }
  ShortSqliteWaits(const ShortSqliteWaits&) = delete;
  ShortSqliteWaits& operator=(const ShortSqliteWaits&) = delete;
};

// One raw connection; closed by the destructor.
class RawDb {
 public:
  explicit RawDb(const std::string& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
    }
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // Runs SQL; returns SQLite's result code.
  int exec(const std::string& sql) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
    sqlite3_free(error);
    return rc;
  }
  void mustExec(const std::string& sql) {
    ASSERT_EQ(SQLITE_OK, exec(sql)) << sql << ": " << sqlite3_errmsg(db_);
  }

  // The first column of every row as text ("<NULL>" for SQL NULL).
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      out.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "<NULL>");
    }
    sqlite3_finalize(statement);
    return out;
  }
  std::string scalar(const std::string& sql) {
    auto values = column(sql);
    return values.empty() ? std::string("<none>") : values.front();
  }
  sqlite3* handle() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

inline std::set<std::string> schemaNames(const std::string& path, const std::string& type) {
  RawDb db(path, SQLITE_OPEN_READONLY);
  auto names = db.column("SELECT name FROM sqlite_master WHERE type='" + type +
                         "' AND name NOT LIKE 'sqlite_%'");
  return std::set<std::string>(names.begin(), names.end());
}

inline const std::set<std::string>& expectedTables() {
  static const std::set<std::string> tables = {"package_installation_info",
                                               "package_upgrade_info",
                                               "applet_registration_info",
                                               "journal",
                                               "kps_meta",
                                               "applet_relationship_info"};
  return tables;
}

inline const std::set<std::string>& expectedIndexes() {
  static const std::set<std::string> indexes = {"AppletRegistrationInfo_appletName_index",
                                                "PackageUpgradeInfo_oldPackageid_index",
                                                "PackageUpgradeInfo_packageid_index",
                                                "AppletRegistrationInfo_packageid_index",
                                                "Jouranal_packageid_index",
                                                "Jouranal_packageName_index",
                                                "PackageInstallationInfo_packageName_index"};
  return indexes;
}

// The kps_meta rows as "key=value", sorted by key.
inline std::vector<std::string> metaRows(const std::string& path) {
  RawDb db(path, SQLITE_OPEN_READONLY);
  return db.column("SELECT key || '=' || ifnull(value,'<NULL>') FROM kps_meta ORDER BY key");
}

}  // namespace kpstest

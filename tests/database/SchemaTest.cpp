// The schema step of every open: creation of an empty kps.db and the upgrade of the legacy
// versions, checked on real files built with plain SQL, and real processes that open one fresh
// folder at once.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "database/DatabaseFileUse.h"
#include "database/KPSSqlite.h"
#include "tests/database/SqliteTestUtil.h"
#include "tests/support/TestRoot.h"

namespace kps {
namespace {

namespace fs = std::filesystem;
using kpstest::RawDb;

class SchemaTest : public kpstest::RootTest {
 protected:
  kpstest::ShortSqliteWaits shortWaits_;

  void SetUp() override { path_ = root_ / "/kps.db"; }

  std::string path_;
};

constexpr const char* kPackageTables =
    "CREATE TABLE package_installation_info ( packageid char(36), version char(16), name  "
    "varchar(128), target_location varchar(512), constraint pk PRIMARY KEY (packageid) );"
    "CREATE TABLE package_upgrade_info ( packageid char(36), old_packageid char(36), constraint "
    "pk PRIMARY KEY (packageid, old_packageid) );"
    "CREATE TABLE applet_registration_info ( name char(16), type char(8), version char(16), "
    "display_name varchar(128), module_path varchar(512), packageid char(36), constraint pk "
    "PRIMARY KEY (name, type, version) );"
    "INSERT INTO package_installation_info VALUES ('id-a', '1.0', 'A', '/a');";
constexpr const char* kMetaTable =
    "CREATE TABLE kps_meta ( key text, value text, constraint pk PRIMARY KEY (key) );"
    "CREATE TABLE journal ( pkg_name text, pkg_id char(36), time_action char(32), action "
    "char(16), pkg_type char(16), current_status char(16), info text, uid char(36), constraint "
    "pk PRIMARY KEY (uid) );";

std::string versionRows(const char* schema) {
  return std::string("INSERT INTO kps_meta VALUES ('schema_version', '") + schema +
         "'), ('schema_compatibility_version', '1'), ('application_version', 'old');";
}

TEST_F(SchemaTest, EmptyDatabaseGetsTheWholeSchema) {
  struct Case {
    const char* label;
    const char* applicationVersion;
  };
  static const Case kCases[] = {{"with version", "7.0"}, {"empty version", ""}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    std::error_code ec;
    fs::remove(path_, ec);
    kpstest::writeFile(path_, "");
    KPSSqlite db;
    ASSERT_TRUE(db.initWithDBPath(path_.c_str(), false, c.applicationVersion));
    ASSERT_TRUE(db.closeDB());
    EXPECT_EQ(kpstest::expectedTables(), kpstest::schemaNames(path_, "table"));
    EXPECT_EQ(kpstest::expectedIndexes(), kpstest::schemaNames(path_, "index"));
    EXPECT_EQ((std::vector<std::string>{std::string("application_version=") + c.applicationVersion,
                                        "schema_compatibility_version=1", "schema_version=4"}),
              kpstest::metaRows(path_));
  }
}

TEST_F(SchemaTest, EmptyDatabaseOpenedReadOnlyFailsAndStaysEmpty) {
  kpstest::writeFile(path_, "");
  KPSSqlite db;
  EXPECT_FALSE(db.initWithDBPath(path_.c_str(), true, "7.0"));
  EXPECT_TRUE(db.closeDB());
  EXPECT_TRUE(kpstest::schemaNames(path_, "table").empty());
}

TEST_F(SchemaTest, LegacyVersionsAreUpgradedAndOthersLeftAlone) {
  struct Case {
    const char* label;
    std::string setup;
    bool readOnly;
    bool opens;
    std::vector<std::string> meta;  // kps_meta rows afterwards
    bool crxMetaAfter;
    bool indexesAfter;  // all seven indexes present
  };
  const std::vector<std::string> upgraded = {"application_version=8.0",
                                             "schema_compatibility_version=1", "schema_version=4"};
  const std::vector<std::string> untouched4 = {
      "application_version=old", "schema_compatibility_version=1", "schema_version=4"};
  const Case kCases[] = {
      {"version 4", std::string(kPackageTables) + kMetaTable + versionRows("4"), false, true,
       untouched4, false, false},
      {"version 3 with crx_meta",
       std::string(kPackageTables) + kMetaTable + versionRows("3") + "CREATE TABLE crx_meta(a);",
       false, true, upgraded, false, false},
      {"version 3 without crx_meta", std::string(kPackageTables) + kMetaTable + versionRows("3"),
       false, true, upgraded, false, false},
      {"version 2", std::string(kPackageTables) + kMetaTable + versionRows("2"), false, true,
       upgraded, false, false},
      {"version 2 read-only",
       std::string(kPackageTables) + kMetaTable + versionRows("2"),
       true,
       true,
       {"application_version=old", "schema_compatibility_version=1", "schema_version=2"},
       false,
       false},
      {"version 0", kPackageTables, false, true, upgraded, false, true},
      {"version 1",
       std::string(kPackageTables) + kMetaTable + versionRows("1"),
       false,
       true,
       {"application_version=old", "schema_compatibility_version=1", "schema_version=1"},
       false,
       false},
      {"version 5",
       std::string(kPackageTables) + kMetaTable + versionRows("5"),
       false,
       true,
       {"application_version=old", "schema_compatibility_version=1", "schema_version=5"},
       false,
       false},
      {"kps_meta without schema_version",
       std::string(kPackageTables) + kMetaTable +
           "INSERT INTO kps_meta VALUES ('application_version', 'old');",
       false,
       false,
       {"application_version=old"},
       false,
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    std::error_code ec;
    fs::remove(path_, ec);
    {
      RawDb raw(path_);
      raw.mustExec(c.setup);
    }
    const auto tablesBefore = kpstest::schemaNames(path_, "table");
    KPSSqlite db;
    EXPECT_EQ(c.opens, db.initWithDBPath(path_.c_str(), c.readOnly, "8.0"));
    ASSERT_TRUE(db.closeDB());
    ASSERT_TRUE(fs::exists(path_));
    EXPECT_EQ(c.meta, kpstest::metaRows(path_));
    auto tables = kpstest::schemaNames(path_, "table");
    EXPECT_EQ(c.crxMetaAfter, tables.count("crx_meta") == 1);
    // The upgrade never adds the package tables, nor applet_relationship_info.
    EXPECT_EQ(0u, tables.count("applet_relationship_info"));
    tables.erase("crx_meta");
    auto expectedTables = tablesBefore;
    expectedTables.erase("crx_meta");
    if (c.opens && !c.readOnly) {
      expectedTables.insert("journal");
      expectedTables.insert("kps_meta");
    }
    EXPECT_EQ(expectedTables, tables);
    EXPECT_EQ(c.indexesAfter, kpstest::schemaNames(path_, "index") == kpstest::expectedIndexes());
    RawDb check(path_, SQLITE_OPEN_READONLY);
    EXPECT_EQ("A", check.scalar("SELECT name FROM package_installation_info"));
  }
}

TEST_F(SchemaTest, FailedEndOfTheSchemaTransactionFailsTheOpen) {
  kpstest::writeFile(path_, "");
  RawDb reader(path_);
  // A reader holding its shared lock keeps the schema transaction from committing.
  reader.mustExec("BEGIN");
  ASSERT_EQ("0", reader.scalar("SELECT count(*) FROM sqlite_master"));
  KPSSqlite db;
  EXPECT_FALSE(db.initWithDBPath(path_.c_str(), false, "7.0"));
  EXPECT_EQ(SQLITE_BUSY, db.lastErrorCode());
  // Rolled back, not left open: a later named transaction of this connection works.
  reader.mustExec("COMMIT");
  EXPECT_TRUE(db.beginTransaction("installpackage"));
  EXPECT_TRUE(db.rollbackTransaction("installpackage"));
  ASSERT_TRUE(db.closeDB());
  EXPECT_TRUE(kpstest::schemaNames(path_, "table").empty());
}

// Processes that open one fresh folder at the same moment (released together from a pipe) each
// find the schema made once: none fails because another created it first, and the file holds the
// whole schema with one set of version rows. A file that received nothing but its schema goes
// with the close of the connection that made it when that one closes last, so the test marks the
// folder as in use, as an open connection would, until it has read the file.
TEST_F(SchemaTest, ProcessesOpeningOneFreshFolderAtOnceAllSucceed) {
  constexpr int kRounds = 25;
  constexpr int kProcesses = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string folder = root_ / ("/fresh" + std::to_string(round));
    fs::create_directories(folder);
    const std::string path = folder + "/kps.db";
    DatabaseUseMark inUse;
    ASSERT_TRUE(inUse.acquire(path, 0, 1));
    int gate[2];
    ASSERT_EQ(0, ::pipe(gate));
    std::fflush(nullptr);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(gate[1]);
        char byte = 0;
        (void)::read(gate[0], &byte, 1);  // returns when the parent closes its end
        // The waits the library ships with, not the shortened ones of this fixture.
        setKPSSqliteTimingForTesting(KPSSqliteTiming{});
        KPSSqlite db;
        const bool opened = db.initWithDBPath(path.c_str(), false, "7.0");
        const bool closed = db.closeDB();
        ::_exit(opened && closed ? 0 : 1);
      }
      ASSERT_GT(pid, 0);
      children.push_back(pid);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    int failed = 0;
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(kpstest::schemaNames(path, "table"), kpstest::expectedTables());
    EXPECT_EQ(kpstest::schemaNames(path, "index"), kpstest::expectedIndexes());
    EXPECT_EQ(kpstest::metaRows(path),
              (std::vector<std::string>{"application_version=7.0", "schema_compatibility_version=1",
                                        "schema_version=4"}));
  }
}

}  // namespace
}  // namespace kps

// Package rows in a real kps.db: what InsertRecords writes and rolls back, the applet column
// checks, the schema-dependent relationship deletion, hostile names and locations, and values
// that could change a statement if they were pasted into it.

#include "install/PackageRecords.h"

#include <gtest/gtest.h>

#include "install/InstallMode.h"
#include "tests/install/InstallTestSupport.h"

namespace kps {
namespace {

using kpstest::dbColumn;

// Gives each test a new kps.db in its own set folder. Tests change rows through db_ and check them
// with plain SQL through column(); where the library offers no way to reach a state, they open a
// second raw connection to the same file.
class PackageRecordsTest : public kpstest::RootTest {
 protected:
  void SetUp() override {
    kpstest::logAtInfo();
    folder_ = root_ / "/set";
    kpstest::makeFolders(folder_);
    ASSERT_TRUE(db_.initWithDBPath((folder_ + "/kps.db").c_str(), false, ""));
  }

  // Every applet column is filled, so a test that expects a refusal has to empty one itself. The
  // applet is the same for every id, which means two of these packages would register the same
  // applet.
  static PackageInstallationInfo package(const std::string& id) {
    PackageInstallationInfo p;
    p.name = "Pkg";
    p.packageId = id;
    p.version = "1.0";
    p.targetLocation = "Contents/Pkg";
    p.kpsxPath = "/unused/Pkg.kpsx";
    p.kpsxSchemaVersion = kKpsxSchemaVersion3;
    KpsaInfo variant;
    variant.name = "Pkg";
    variant.appletRegistrations.push_back({"App", "app", "1.0", "App.app", "App", id});
    variant.appletRelationships.push_back(
        {"App", "app", "1.0", "uses", "Lib", "lib", "2.0", "1", id});
    p.kpsaInfos["Pkg"] = variant;
    return p;
  }

  std::vector<std::string> column(const std::string& sql) { return dbColumn(folder_, sql); }

  std::string folder_;
  KPSSqlite db_;
};

TEST_F(PackageRecordsTest, RowsAreWrittenAndRemovedWithQuotesKeptAsValues) {
  // Pasted into a statement, this id would end it and drop the journal table. The count on journal
  // at the end of the test works only while that table still exists.
  PackageInstallationInfo p = package("id-'1');DROP TABLE journal;--");
  p.name = "O'Brien";
  p.oldPackageIds = {"old-a", "old-'b"};
  ASSERT_EQ(KPS_STATUS_SUCCESS, InsertRecords(db_, p));
  EXPECT_EQ(column("SELECT name FROM package_installation_info"),
            std::vector<std::string>{"O'Brien"});
  // Ordering by rowid shows that the old ids were inserted in the order of the vector.
  EXPECT_EQ(column("SELECT old_packageid FROM package_upgrade_info ORDER BY rowid"),
            (std::vector<std::string>{"old-a", "old-'b"}));
  EXPECT_EQ(column("SELECT packageid FROM applet_registration_info"),
            std::vector<std::string>{p.packageId});
  EXPECT_EQ(column("SELECT relative_order FROM applet_relationship_info"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(1, getSamePackageInstalledCount(db_, p.packageId));
  // An upgrade row that names the package only as its old id is not removed with it.
  ASSERT_TRUE(db_.insertRecordWithMapIntoTable(
      {{"old_packageid", p.packageId}, {"packageid", "successor"}}, "package_upgrade_info"));
  ASSERT_EQ(KPS_STATUS_SUCCESS, deletePackageRecords(db_, p.packageId));
  EXPECT_EQ(0, getSamePackageInstalledCount(db_, p.packageId));
  // The rows for old-a and old-'b carried the deleted id in packageid and are gone; only the row
  // that has it in old_packageid stays.
  EXPECT_EQ(column("SELECT packageid FROM package_upgrade_info"),
            std::vector<std::string>{"successor"});
  EXPECT_TRUE(column("SELECT name FROM applet_relationship_info").empty());
  EXPECT_EQ(column("SELECT count(*) FROM journal"), std::vector<std::string>{"0"});
  // An empty id is accepted and reported as success, not as an invalid argument.
  EXPECT_EQ(KPS_STATUS_SUCCESS, deletePackageRecords(db_, ""));
}

TEST_F(PackageRecordsTest, FailedUpgradeRowRollsTheTransactionBackOnce) {
  // A trigger makes the third old id fail, as a full disk or a constraint would.
  {
    // The inner block closes this second connection before db_ starts writing to the same file.
    kpstest::RawDb raw(folder_ + "/kps.db");
    // RAISE(ABORT) undoes only the failing insert and leaves the transaction open with the earlier
    // rows in it, so the roll-back checked below has to come from InsertRecords.
    raw.mustExec(
        "CREATE TRIGGER refuse BEFORE INSERT ON package_upgrade_info WHEN "
        "NEW.old_packageid = 'old-3' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  PackageInstallationInfo p = package("id-1");
  p.oldPackageIds = {"old-1", "old-2", "old-3"};
  ASSERT_TRUE(db_.beginTransaction(kInstallPackageTransaction));
  EXPECT_EQ(KPS_STATUS_ERROR, InsertRecords(db_, p));
  // InsertRecords ends the caller's transaction itself when it fails, so a caller must not go on
  // writing as if it were still open.
  EXPECT_FALSE(db_.inTransaction());
  // The caller's own roll-back finds nothing open and reports no failure.
  EXPECT_TRUE(rollbackIfOpen(db_, kInstallPackageTransaction));
  EXPECT_EQ(column("SELECT count(*) FROM package_installation_info"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(column("SELECT count(*) FROM package_upgrade_info"), std::vector<std::string>{"0"});
  const std::string log = kpstest::libraryLog(root_);
  // The number counts from 0: old-1 is 0, old-2 is 1, and old-3, which the trigger refuses, is 2.
  EXPECT_NE(log.find("ERROR Failed to insertPackageUpdateList object 2."), std::string::npos);
  EXPECT_EQ(log.find("Faild to rolebackTransaction"), std::string::npos) << log;
}

TEST_F(PackageRecordsTest, EmptyAppletColumnsAreNamedInAlphabeticalOrder) {
  struct Case {
    const char* label;
    void (*spoil)(KpsaInfo&);
    const char* named;
  };
  // The first case empties two columns and expects only display_name, which sorts before version,
  // so the check stops at the first empty column. Locations count from 1, so element 0 is reported
  // as Location 1.
  static const Case kCases[] = {
      {"registration without display name and version",
       [](KpsaInfo& v) {
         v.appletRegistrations[0].displayName = v.appletRegistrations[0].version = "";
       },
       "Applet registration Element at Location 1 With tag display_name is empty."},
      {"relationship without order",
       [](KpsaInfo& v) { v.appletRelationships[0].relativeOrder = ""; },
       "Applet relationship Element at Location 1 With tag relative_order is empty."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    PackageInstallationInfo p = package(c.label);
    c.spoil(p.kpsaInfos["Pkg"]);
    ASSERT_TRUE(db_.beginTransaction(kInstallPackageTransaction));
    EXPECT_EQ(KPS_STATUS_PACKAGE_FILE_UNREADABLE, InsertRecords(db_, p));
    // Besides checking the roll-back, this matters for the next round, which begins a transaction
    // of the same name on the same connection.
    EXPECT_FALSE(db_.inTransaction());
    EXPECT_NE(kpstest::libraryLog(root_).find(c.named), std::string::npos);
  }
  EXPECT_EQ(column("SELECT count(*) FROM package_installation_info"),
            std::vector<std::string>{"0"});
}

TEST_F(PackageRecordsTest, NamesAndLocationsThatLeaveTheSetAreRefusedBeforeAnyRow) {
  struct Case {
    const char* name;
    const char* location;
  };
  // A location may not leave the set's folder or name the folder itself: "a/../../x" goes one down
  // and two up, while "a/.." ends where it began. A package name has to be a single component, so
  // separators and ".." are refused there. A backslash counts as a separator in both.
  static const Case kCases[] = {
      {"Pkg", ""},
      {"Pkg", "/"},
      {"Pkg", "../x"},
      {"Pkg", "a/../../x"},
      {"Pkg", "."},
      {"Pkg", "a/.."},
      {"a/b", "Contents"},
      {"..", "Contents"},
      {"a\\b", "Contents"},
      {"Pkg", "a\\..\\..\\x"},
      {"", "Contents"},
      // The engine's own names, on any component and in any case.
      {"Pkg", "kps_bkp"},
      {"Pkg", "Contents/kps_bkp.2"},
      {"Pkg", ".kps_sync_steps"},
      {"Pkg", "Contents/.KPS.lock"},
      {"Pkg", "KPS.db"},
      {"Pkg", "Contents/kps.DB-wal"},
      {"Pkg", "kps.db-shm/x"},
      {"Pkg", "Contents/Help_bkp1"},
      {"Pkg", "Contents/Help_BKP"},
      {"Pkg", ".Help_bkp12/x"},
      {"Pkg", "Contents/.Pkg_interrupted3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " @ " + c.location);
    PackageInstallationInfo p = package("id");
    p.name = c.name;
    p.targetLocation = c.location;
    EXPECT_EQ(KPS_STATUS_PACKAGE_FILE_UNREADABLE, InsertRecords(db_, p));
  }
  EXPECT_EQ(column("SELECT count(*) FROM package_installation_info"),
            std::vector<std::string>{"0"});
  // A leading "/" is read below the set's folder and accepted, and so are names that only
  // resemble the engine's own.
  int n = 0;
  // These miss the refused patterns narrowly. "Help_bkp1" is refused because only digits follow
  // "_bkp" up to the end of the component; "Help_bkpx" and "Help_bkp1.d" have other characters
  // there, and "bkp1" has no underscore before it.
  for (const char* location : {"/Contents/Pkg", "Contents/Help_bkpx", "Contents/Help_bkp1.d",
                               "Contents/kps", "Contents/my.kps", "Contents/bkp1"}) {
    SCOPED_TRACE(location);
    const std::string id = "id" + std::to_string(n++);
    PackageInstallationInfo p = package(id);
    p.targetLocation = location;
    EXPECT_EQ(KPS_STATUS_SUCCESS, InsertRecords(db_, p));
    // Removed before the next round, since each of these packages registers the same applet under
    // a new id.
    EXPECT_EQ(KPS_STATUS_SUCCESS, deletePackageRecords(db_, id));
  }
}

TEST_F(PackageRecordsTest, OlderSchemaKeepsRelationshipRows) {
  ASSERT_EQ(KPS_STATUS_SUCCESS, InsertRecords(db_, package("id-1")));
  {
    kpstest::RawDb raw(folder_ + "/kps.db");
    // Changed after db_ was opened and the package inserted, so the deletion has to look at the
    // stored version and not at one remembered from the opening.
    raw.mustExec("UPDATE kps_meta SET value = '3' WHERE key = 'schema_version'");
  }
  EXPECT_EQ(KPS_STATUS_SUCCESS, deletePackageRecords(db_, "id-1"));
  // The deletion still succeeds and clears the other tables; only the relationship row is left
  // behind.
  EXPECT_EQ(column("SELECT count(*) FROM applet_relationship_info"), std::vector<std::string>{"1"});
  EXPECT_EQ(column("SELECT count(*) FROM applet_registration_info"), std::vector<std::string>{"0"});
  EXPECT_EQ(column("SELECT count(*) FROM package_installation_info"),
            std::vector<std::string>{"0"});
  EXPECT_NE(kpstest::libraryLog(root_).find(
                "This schema version does not have Applet Relationship Info Table"),
            std::string::npos);
}

}  // namespace
}  // namespace kps

// One package's rows moved from a source kps.db into a destination kps.db: what is cleared and
// what is copied in each case, the replaced package's record, a colliding applet, values with SQL
// metacharacters, and a source database whose schema tries to run code.

#include "install/PackageRecordTransfer.h"

#include <gtest/gtest.h>

#include "install/PackageRecords.h"
#include "tests/install/InstallTestSupport.h"

namespace kps {
namespace {

// Keeps two writable databases in separate folders: a test puts the incoming package into src_ and
// the installed ones into dst_, runs the transfer, and reads the result back from the destination
// folder with SQL.
class PackageRecordTransferTest : public kpstest::RootTest {
 protected:
  void SetUp() override {
    kpstest::logAtInfo();
    kpstest::makeFolders(root_ / "/src");
    kpstest::makeFolders(root_ / "/dst");
    ASSERT_TRUE(src_.initWithDBPath((root_ / "/src/kps.db").c_str(), false, ""));
    ASSERT_TRUE(dst_.initWithDBPath((root_ / "/dst/kps.db").c_str(), false, ""));
  }
  // The applet is named after the package, so P registers PApp and Q registers QApp and the two
  // can be installed side by side. The package id is repeated in both applet rows, because the
  // queries below find those rows by it.
  static PackageInstallationInfo package(const std::string& name, const std::string& id,
                                         const std::string& location,
                                         std::vector<std::string> oldIds = {}) {
    PackageInstallationInfo p;
    p.name = name;
    p.packageId = id;
    p.version = "1.0";
    p.targetLocation = location;
    p.kpsxPath = "/unused/" + name + ".kpsx";
    p.kpsxSchemaVersion = kKpsxSchemaVersion3;
    p.oldPackageIds = std::move(oldIds);
    KpsaInfo variant;
    variant.name = name;
    variant.appletRegistrations.push_back({name + "App", "app", "1.0", "m", "d", id});
    variant.appletRelationships.push_back(
        {name + "App", "app", "1.0", "uses", "L", "l", "2", "1", id});
    p.kpsaInfos[name] = variant;
    return p;
  }
  // Serves two purposes: as the incoming row handed to the transfer, and as the expected
  // description of the package that was replaced.
  PackageRecordMap row(const PackageInstallationInfo& p) {
    return {{kRecordPackageId, p.packageId},
            {kRecordName, p.name},
            {kRecordVersion, p.version},
            {kRecordTargetLocation, p.targetLocation}};
  }
  std::vector<std::string> dst(const std::string& sql) {
    return kpstest::dbColumn(root_ / "/dst", sql);
  }

  KPSSqlite src_;
  KPSSqlite dst_;
};

TEST_F(PackageRecordTransferTest, ReplacedPackageIsClearedAndDescribedByItsOwnRow) {
  struct Case {
    const char* what;
    std::vector<PackageInstallationInfo> installed;  // in the destination
    PackageInstallationInfo incoming;                // in the source
    PackageRecordMap expectedRecord;
    std::vector<std::string> expectedIds;
  };
  const PackageInstallationInfo p = package("P", "P-id", "Contents/P");
  const PackageInstallationInfo pElsewhere = package("P", "P-id", "Legacy/P");
  const PackageInstallationInfo q = package("Q", "Q-id", "Contents/Q");
  // The old row is found in two ways: by the same id (P at Legacy/P gives way to P at Contents/P),
  // or through the incoming package's old ids (P lists Q-id, so Q goes). In the last case P does
  // not list Q-id, so Q stays and the record keeps its four keys with empty values.
  const Case cases[] = {
      {"installed, at another location", {pElsewhere}, p, row(pElsewhere), {"P-id"}},
      {"upgrades an installed package",
       {q},
       package("P", "P-id", "Contents/P", {"Q-id"}),
       row(q),
       {"P-id"}},
      {"replaces nothing",
       {q},
       p,
       {{kRecordPackageId, ""},
        {kRecordName, ""},
        {kRecordVersion, ""},
        {kRecordTargetLocation, ""}},
       {"P-id", "Q-id"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share both databases, so the rows of either id are cleared first; otherwise a
    // package left by the previous case would change what counts as replaced.
    for (KPSSqlite* db : {&src_, &dst_}) {
      for (const char* id : {"P-id", "Q-id"})
        ASSERT_EQ(KPS_STATUS_SUCCESS, deletePackageRecords(*db, id));
    }
    for (const PackageInstallationInfo& i : c.installed) {
      ASSERT_EQ(KPS_STATUS_SUCCESS, InsertRecords(dst_, i));
    }
    ASSERT_EQ(KPS_STATUS_SUCCESS, InsertRecords(src_, c.incoming));
    // A new map for each case, so that values reported for one replaced package cannot pass for
    // the next one's.
    PackageRecordMap record;
    ASSERT_TRUE(getPackageRecordMap(record));
    ASSERT_TRUE(dst_.beginTransaction("t"));
    EXPECT_EQ(KPS_STATUS_SUCCESS,
              deleteAndInsertRecords("P-id", row(c.incoming), src_, dst_, record));
    ASSERT_TRUE(dst_.endTransaction("t"));
    EXPECT_EQ(record, c.expectedRecord);
    EXPECT_EQ(dst("SELECT packageid FROM package_installation_info ORDER BY 1"), c.expectedIds);
    // The location comes from the source row in every case, also where the same id was installed
    // at Legacy/P before.
    EXPECT_EQ(dst("SELECT target_location FROM package_installation_info WHERE packageid='P-id'"),
              std::vector<std::string>{"Contents/P"});
    EXPECT_EQ(dst("SELECT packageid FROM applet_registration_info WHERE name='PApp'"),
              std::vector<std::string>{"P-id"});
    // Relationship rows of the replaced package are gone, and none are copied.
    EXPECT_TRUE(
        dst("SELECT packageid FROM applet_relationship_info WHERE packageid='P-id'").empty());
  }
}

TEST_F(PackageRecordTransferTest, CollidingAppletFailsAndTheRollBackRestoresEverything) {
  PackageInstallationInfo other = package("O", "O-id", "Contents/O");
  // Gives O's applet the same name, type and version as P's (PApp, app, 1.0) under another package
  // id, which is the collision the transfer has to report.
  other.kpsaInfos["O"].appletRegistrations[0].name = "PApp";
  ASSERT_EQ(KPS_STATUS_SUCCESS, InsertRecords(dst_, other));
  ASSERT_EQ(KPS_STATUS_SUCCESS, InsertRecords(src_, package("P", "P-id", "Contents/P")));
  const std::vector<std::string> before = dst("SELECT packageid FROM package_installation_info");
  PackageRecordMap record;
  ASSERT_TRUE(getPackageRecordMap(record));
  // Opened before the transfer, so that whatever it wrote before reaching the colliding applet can
  // be undone as a whole.
  ASSERT_TRUE(dst_.beginTransaction("t"));
  EXPECT_EQ(
      KPS_STATUS_ERROR,
      deleteAndInsertRecords("P-id", row(package("P", "P-id", "Contents/P")), src_, dst_, record));
  // After a failure the transfer leaves the transaction open, and ending it is up to the caller.
  // InsertRecords differs: it rolls back by itself.
  ASSERT_TRUE(dst_.rollbackTransaction("t"));
  EXPECT_EQ(before, dst("SELECT packageid FROM package_installation_info"));
}

TEST_F(PackageRecordTransferTest, ValuesWithQuotesStayValues) {
  // Pasted into a statement, this id would close the literal and empty the table. The old id below
  // would turn a condition on one id into one that matches every row. The Keep package is there to
  // show either effect.
  const std::string id = "x');DELETE FROM package_installation_info;--";
  PackageInstallationInfo p = package("O'Brien", id, "Contents/O'Brien", {"y' OR '1'='1"});
  ASSERT_EQ(KPS_STATUS_SUCCESS, InsertRecords(dst_, package("Keep", "keep-id", "Contents/Keep")));
  ASSERT_EQ(KPS_STATUS_SUCCESS, InsertRecords(src_, p));
  PackageRecordMap record;
  ASSERT_TRUE(getPackageRecordMap(record));
  // Called without a transaction here, so the transfer does not depend on the caller having opened
  // one.
  EXPECT_EQ(KPS_STATUS_SUCCESS, deleteAndInsertRecords(id, row(p), src_, dst_, record));
  EXPECT_EQ(dst("SELECT name FROM package_installation_info ORDER BY 1"),
            (std::vector<std::string>{"Keep", "O'Brien"}));
  EXPECT_EQ(dst("SELECT old_packageid FROM package_upgrade_info WHERE packageid<>'keep-id'"),
            std::vector<std::string>{"y' OR '1'='1"});
}

// Row callback for the query below. Each call overwrites the string, so with several rows the last
// one would stay, and a NULL leaves it as it was. Returning 0 lets the query go on to the next
// row.
int firstValue(void* context, int columns, char** values, char** /*names*/) {
  if (columns > 0 && values[0] != nullptr) *static_cast<std::string*>(context) = values[0];
  return 0;
}

TEST_F(PackageRecordTransferTest, UntrustedSourceIsReadOnlyAndItsSchemaUntrusted) {
  const kpstest::SetUnderTest source(root_ / "/other");
  for (bool untrustedFile : {false, true}) {
    SCOPED_TRACE(untrustedFile);
    KPSSqlite db;
    db.setUntrustedFile(untrustedFile);
    ASSERT_TRUE(db.initWithDBPath((root_ / "/other/kps.db").c_str(), true, ""));
    std::string trusted;
    ASSERT_TRUE(db.executeGeneralSQLQuery("PRAGMA trusted_schema", firstValue, &trusted));
    EXPECT_EQ(trusted, untrustedFile ? "0" : "1");
    // The insert is refused in both rounds, so being read-only comes from the second argument of
    // initWithDBPath and not from the flag.
    EXPECT_FALSE(db.insertRecordWithMapIntoTable({{"key", "k"}, {"value", "v"}}, "kps_meta"));
  }
}

}  // namespace
}  // namespace kps

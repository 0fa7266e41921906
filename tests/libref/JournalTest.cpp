/*
 * Commits journal records through one database connection and reads the journal table back through
 * a separate raw connection, so what is checked is what reached the file. The fixture opens the
 * database before each test, and the tests rely on the journal table existing from then on. A
 * record fills its columns when it is built, keeps them current in memory on commit, and owns one
 * row found again by its uid. The tests compare both sides and also cover commits that cannot be
 * written.
 */
#include "libref/Journal.h"

#include <gtest/gtest.h>

#include "database/KPSSqlite.h"
#include "tests/database/SqliteTestUtil.h"
#include "tests/support/TestRoot.h"

namespace kps {
namespace {

using kpstest::RawDb;

class JournalTest : public kpstest::RootTest {
 protected:
  void SetUp() override {
    path_ = root_ / "/kps.db";
    kpstest::writeFile(path_, "");  // an existing file: closing never removes it
    ASSERT_TRUE(db_.initWithDBPath(path_.c_str(), false, ""));
  }
  // The column text is pasted into the query as SQL, so an expression such as a || concatenation
  // works as well as a plain name.
  std::vector<std::string> rows(const std::string& column) {
    RawDb raw(path_, SQLITE_OPEN_READONLY);
    return raw.column("SELECT " + column + " FROM journal ORDER BY rowid");
  }

  std::string path_;
  KPSSqlite db_;
};

TEST_F(JournalTest, ModeNames) {
  struct Case {
    InstallMode mode;
    const char* name;
  };
  static const Case kCases[] = {
      {InstallMode::None, "None"},
      {InstallMode::NewInstall, "NewInstall"},
      {InstallMode::Repair, "Repair"},
      {InstallMode::Upgrade, "Upgrade"},
      {InstallMode::Older, "before"},
      {InstallMode::LatestIgnored, "LatestIgnored"},
      {InstallMode::Uninstall, "Uninstall"},
      {InstallMode::Sync, "Sync"},
      {static_cast<InstallMode>(8), "before"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<unsigned>(c.mode));
    // The string starts as "before", so the Older and 8 rows hold whether the call writes that
    // text or leaves its argument alone; the other rows need a write.
    std::string name = "before";
    EXPECT_TRUE(getInstallModeName(c.mode, name));
    EXPECT_EQ(c.name, name);
  }
}

TEST_F(JournalTest, LaterCommitsReplaceTheRecordsRow) {
  JournalRecord record("PkgA", "id-a", InstallMode::Upgrade, "kpsx", "{ }");
  const auto& columns = record.columns();
  EXPECT_EQ(36u, columns.at("uid").size());
  EXPECT_EQ(24u, columns.at("time_action").size());
  EXPECT_EQ(std::string::npos, columns.at("time_action").find('\n'));
  EXPECT_EQ("Upgrade", columns.at("action"));
  EXPECT_EQ(0u, columns.count("current_status"));

  EXPECT_TRUE(record.commit(&db_, kJournalStatusTry));
  EXPECT_EQ((std::vector<std::string>{"try"}), rows("current_status"));
  EXPECT_TRUE(record.commitWithInfo(&db_, kJournalStatusFail, "{ reason }"));
  // A plain commit leaves info as it was: after try, fail and success there is one row with status
  // "success" and still "{ reason }".
  EXPECT_TRUE(record.commit(&db_, kJournalStatusSuccess));
  EXPECT_EQ((std::vector<std::string>{"success"}), rows("current_status"));
  EXPECT_EQ((std::vector<std::string>{"{ reason }"}), rows("info"));
  EXPECT_EQ((std::vector<std::string>{columns.at("time_action")}), rows("time_action"));
  EXPECT_EQ((std::vector<std::string>{columns.at("uid")}), rows("uid"));
  EXPECT_EQ((std::vector<std::string>{"PkgA|id-a|kpsx|Upgrade"}),
            rows("pkg_name || '|' || pkg_id || '|' || pkg_type || '|' || action"));

  // Same package name and id, but a new record has its own uid, so it adds a second row instead of
  // replacing the first.
  JournalRecord second("PkgA", "id-a", InstallMode::Sync, "sync", "{ }");
  EXPECT_TRUE(second.commit(&db_, kJournalStatusTry));
  const auto uids = rows("uid");
  ASSERT_EQ(2u, uids.size());
  EXPECT_NE(uids[0], uids[1]);
}

TEST_F(JournalTest, AFailedWriteDoesNotStopTheCaller) {
  JournalRecord record("PkgB", "id-b", InstallMode::NewInstall, "kpsx", "{ }");
  {
    RawDb raw(path_);
    raw.mustExec("DROP TABLE journal");
  }
  // Three writes that cannot land, each still answering true: table dropped, database closed, no
  // database. The columns in memory move on regardless, and info "x" outlives the last commit,
  // which passes none.
  EXPECT_TRUE(record.commit(&db_, kJournalStatusTry));
  ASSERT_TRUE(db_.closeDB());
  EXPECT_TRUE(record.commitWithInfo(&db_, kJournalStatusFail, "x"));
  EXPECT_TRUE(record.commit(nullptr, kJournalStatusFail));
  EXPECT_EQ("fail", record.columns().at("current_status"));
  EXPECT_EQ("x", record.columns().at("info"));
}

}  // namespace
}  // namespace kps

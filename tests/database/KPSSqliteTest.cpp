/*
 * Exercises KPSSqlite against real database files under a per-test root: values, argument checks,
 * ordering, batching, locking, transactions and the fate of the file on close. A test usually
 * prepares the file with makeDatabase(), acts through a KPSSqlite, and sets up or verifies the
 * state through a separate raw connection, so that a mistake in KPSSqlite cannot hide itself. The
 * close test goes further and brings in a second process, synchronised over pipes, and a hook that
 * runs in the middle of an open.
 */
#include "database/KPSSqlite.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "tests/database/SqliteTestUtil.h"
#include "tests/support/TestRoot.h"

namespace kps {
namespace {

namespace fs = std::filesystem;
using kpstest::RawDb;

// Gives each test its own folder and a path_ at which no file exists yet; a test that needs an
// existing database calls makeDatabase() first.
class KPSSqliteTest : public kpstest::RootTest {
 protected:
  // Being a member, it is in place before SetUp() and until the fixture is destroyed, so it spans
  // every open a test makes.
  kpstest::ShortSqliteWaits shortWaits_;

  void SetUp() override {
    folder_ = root_ / "/db";
    kpstest::makeFolders(folder_);
    path_ = folder_ + "/kps.db";
  }

  // An existing database (so closing never removes it) with the current schema.
  void makeDatabase() {
    // SQLite takes a zero-length file for an empty database. Writing it first means the open finds
    // a file and does not count as its creator; the open then adds the schema.
    kpstest::writeFile(path_, "");
    KPSSqlite db;
    ASSERT_TRUE(db.initWithDBPath(path_.c_str(), false, "1.0"));
    ASSERT_TRUE(db.closeDB());
  }

  std::string folder_;
  std::string path_;
};

TEST_F(KPSSqliteTest, ValuesRoundTripUnchanged) {
  makeDatabase();
  // Texts that would change or break a statement if they were pasted into SQL or used as a format:
  // quotes, a placeholder, printf conversions, and a value that tries to drop a table.
  static const char* const kValues[] = {
      "O'Brien",
      "''",
      "a''b",
      "",
      "Gr\xc3\xbc\xc3\x9f"
      "e",
      "x'); DROP TABLE journal; --",
      "?",
      "%s%n",
  };
  KPSSqlite db;
  ASSERT_TRUE(db.initWithDBPath(path_.c_str(), false, ""));
  int id = 0;
  for (const char* value : kValues) {
    SCOPED_TRACE(value);
    // A key of its own per value (id0, id1, ...) makes the lookup below return exactly one row.
    const std::string key = "id" + std::to_string(id++);
    ASSERT_TRUE(db.insertRecordWithMapIntoTable({{"packageid", key}, {"name", value}},
                                                "package_installation_info"));
    ResultSet result("name", nullptr);
    ASSERT_TRUE(db.getResultSetWithMapFromTableUnordered(
        {{"packageid", key}}, kOperatorEquals, kJoinerAnd, "package_installation_info", &result));
    ASSERT_EQ(1, result.getRowCount());
    std::string out;
    ASSERT_TRUE(result.getValue(0, 0, out));
    EXPECT_EQ(value, out);
    // Also as a condition value.
    int count = -1;
    // The listed values are all different, so a count of 1 means the condition matched this text
    // and nothing else.
    ASSERT_TRUE(
        db.getNumberOfRowsWithMapInTable({{"name", value}}, "package_installation_info", &count));
    EXPECT_EQ(1, count);
  }
  ASSERT_TRUE(db.closeDB());
  // Had the DROP TABLE value run as SQL, the journal table would be absent from this list.
  EXPECT_EQ(kpstest::expectedTables(), kpstest::schemaNames(path_, "table"));
}

// Another process that opens path through KPSSqlite once started, tells so, then, when told to
// go on, commits one package row named name through a named transaction. exitStatus is 0 when
// that commit succeeded.
class OtherProcessConnection {
 public:
  // The pipes must exist before fork() so that both processes share them: ready_ carries the
  // child's byte to the parent, go_ the parent's byte to the child.
  OtherProcessConnection(const std::string& path, const std::string& name) {
    if (::pipe(ready_) != 0 || ::pipe(go_) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child makes its own connection after the fork, because an SQLite connection must not
      // be carried across fork().
      KPSSqlite db;
      char byte = 'r';
      // The order is the handshake: open, report it, then block in read() until finish() writes.
      // Exit code 1 means this stage failed, 2 that the transaction or the close did.
      if (!db.initWithDBPath(path.c_str(), false, "") || ::write(ready_[1], &byte, 1) != 1 ||
          ::read(go_[0], &byte, 1) != 1) {
        ::_exit(1);
      }
      const bool committed =
          db.beginTransaction("installpackage") &&
          db.insertRecordWithMapIntoTable({{"packageid", "p-" + name}, {"name", name}},
                                          "package_installation_info") &&
          db.endTransaction("installpackage") && db.closeDB();
      ::_exit(committed ? 0 : 2);
    }
    char byte = 0;
    // Waiting for the child's byte means that, once construction succeeds, the other process
    // already has the database open.
    if (pid_ < 0 || ::read(ready_[0], &byte, 1) != 1)
      ADD_FAILURE() << "the other process did not open";
  }
  // Lets a child that was never finished go on and reaps it, so that it neither stays blocked in
  // its read nor remains a zombie.
  ~OtherProcessConnection() {
    if (pid_ > 0 && !waited_) (void)finish();
    for (int fd : {ready_[0], ready_[1], go_[0], go_[1]}) ::close(fd);
  }
  // A copy would wait for the same child and close the same descriptors a second time.
  OtherProcessConnection(const OtherProcessConnection&) = delete;
  OtherProcessConnection& operator=(const OtherProcessConnection&) = delete;

  // Lets it commit; its exit status (-1 when it did not end normally).
  int finish() {
    char byte = 'g';
    (void)::write(go_[1], &byte, 1);
    int status = 0;
    // Set before waitpid(), so that the destructor does not wait again even when this wait fails.
    waited_ = true;
    if (::waitpid(pid_, &status, 0) != pid_ || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

 private:
  pid_t pid_ = -1;
  int ready_[2] = {-1, -1};
  int go_[2] = {-1, -1};
  bool waited_ = false;
};

// The path for the open hook below, and whether it is still to act (it acts once).
std::string gRacePath;
bool gRaceArmed = false;

// Between the open's look for the file and SQLite's open of it, another process makes the file
// and commits one row "B" into it.
void otherProcessCommitsMeanwhile(const std::string& path) {
  // Disarming has to come before the fork. The child inherits the installed hook and opens the
  // same path, so with the flag still set it would enter the hook and fork again.
  if (!gRaceArmed || path != gRacePath) return;
  gRaceArmed = false;
  OtherProcessConnection other(path, "B");
  // finish() returns only after the child has ended, so the row is committed before the
  // interrupted open continues.
  EXPECT_EQ(0, other.finish()) << "the other process's commit failed";
}

// closeDB() may delete the file only when this open created it, nothing was committed through it
// and nobody else uses it. Each case breaks one of these conditions, except the first, where the
// file must go.
TEST_F(KPSSqliteTest, CloseRemovesOnlyAnUnusedFileItCreated) {
  enum class Step {
    kNothing,
    kCommit,
    kOtherConnectionCommits,
    kOtherConnectionOpen,     // a second connection of this process, idle
    kOtherConnectionWriting,  // a raw connection holding its write transaction
    kOtherProcessOpen,        // another process opened it and commits after the close
    kOtherProcessMadeIt,      // another process made it and committed while this one opened it
  };
  struct Case {
    const char* label;
    bool fileExists;
    Step step;
    bool fileRemains;
  };
  static const Case kCases[] = {
      {"new file, nothing committed", false, Step::kNothing, false},
      {"new file, one named transaction", false, Step::kCommit, true},
      {"existing file", true, Step::kNothing, true},
      {"new file, another connection committed", false, Step::kOtherConnectionCommits, true},
      {"new file, another connection of this process has it open", false,
       Step::kOtherConnectionOpen, true},
      {"new file, another connection holds its write transaction", false,
       Step::kOtherConnectionWriting, true},
      {"new file, another process has it open and commits later", false, Step::kOtherProcessOpen,
       true},
      {"no file when looked for, made and committed into by another process before the open", false,
       Step::kOtherProcessMadeIt, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    std::error_code ec;
    // An earlier case may have left its file behind, and each case has to start from its own
    // state. The error_code overload reports a failure without throwing.
    fs::remove(path_, ec);
    if (c.fileExists) kpstest::writeFile(path_, "");
    KPSSqlite db;
    gRacePath = path_;
    // In the other cases the hook is installed too but returns at once.
    gRaceArmed = c.step == Step::kOtherProcessMadeIt;
    setKPSSqliteOpenHookForTesting(otherProcessCommitsMeanwhile);
    const bool opened = db.initWithDBPath(path_.c_str(), false, "");
    // Removed straight after the open under test, so the further connections below open without
    // it.
    setKPSSqliteOpenHookForTesting(nullptr);
    ASSERT_TRUE(opened);
    // For the race case this proves that the hook really ran; otherwise the case could pass
    // without any race.
    EXPECT_FALSE(gRaceArmed);
    // In the race case no file was there when the open looked, yet the other process made it, so
    // this open must not claim it.
    EXPECT_EQ(!c.fileExists && c.step != Step::kOtherProcessMadeIt, db.createdByThisOpen());
    if (c.step == Step::kCommit) {
      ASSERT_TRUE(db.beginTransaction("installpackage"));
      ASSERT_TRUE(db.insertRecordWithMapIntoTable({{"packageid", "p"}, {"name", "A"}},
                                                  "package_installation_info"));
      ASSERT_TRUE(db.endTransaction("installpackage"));
      EXPECT_TRUE(db.hasCommitted());
    }
    if (c.step == Step::kOtherConnectionCommits) {
      // This connection goes out of scope before closeDB(), so only its committed row can keep the
      // file.
      RawDb other(path_);
      other.mustExec("INSERT INTO package_installation_info(packageid, name) VALUES('p', 'B')");
    }
    std::unique_ptr<KPSSqlite> sameProcess;
    std::unique_ptr<RawDb> writer;
    std::unique_ptr<OtherProcessConnection> otherProcess;
    if (c.step == Step::kOtherConnectionOpen) {
      sameProcess = std::make_unique<KPSSqlite>();
      ASSERT_TRUE(sameProcess->initWithDBPath(path_.c_str(), false, ""));
    }
    if (c.step == Step::kOtherConnectionWriting) {
      writer = std::make_unique<RawDb>(path_);
      // BEGIN IMMEDIATE takes the write lock at once. While closeDB() runs, the row exists only
      // inside this open transaction, so a look at committed data alone would find the file
      // unused.
      writer->mustExec("BEGIN IMMEDIATE");
      writer->mustExec("INSERT INTO package_installation_info(packageid, name) VALUES('p', 'B')");
    }
    if (c.step == Step::kOtherProcessOpen) {
      // Constructed before the close, so the child holds the file open during it and commits only
      // at finish() below.
      otherProcess = std::make_unique<OtherProcessConnection>(path_, "B");
    }
    ASSERT_TRUE(db.closeDB());
    EXPECT_EQ(c.fileRemains, fs::exists(path_));
    // The other user of the file goes on writing into the file at the path.
    if (sameProcess) {
      ASSERT_TRUE(sameProcess->beginTransaction("installpackage"));
      ASSERT_TRUE(sameProcess->insertRecordWithMapIntoTable({{"packageid", "p"}, {"name", "B"}},
                                                            "package_installation_info"));
      ASSERT_TRUE(sameProcess->endTransaction("installpackage"));
      ASSERT_TRUE(sameProcess->closeDB());
    }
    // The commit comes after closeDB() on purpose: it must still reach the file at the path. The
    // reset then ends the connection before the check reads.
    if (writer) writer->mustExec("COMMIT");
    writer.reset();
    if (otherProcess) {
      EXPECT_EQ(0, otherProcess->finish()) << "the other process's commit failed";
    }
    // A removed file stays writable through descriptors that are already open, so a successful
    // commit alone proves little. Reading the row back through the path shows that the writer's
    // file is still the one there. Skipped are the cases without a second user, which wrote no row
    // or "A".
    if (c.step != Step::kNothing && c.step != Step::kCommit && fs::exists(path_)) {
      RawDb check(path_, SQLITE_OPEN_READONLY);
      EXPECT_EQ("B", check.scalar("SELECT name FROM package_installation_info"));
    }
  }
}

// Walks through the life of a connection: never opened, failed to open, open, closed and reopened.
// Closing succeeds even when nothing was opened.
TEST_F(KPSSqliteTest, ClosedAndMissingStates) {
  KPSSqlite never;
  EXPECT_TRUE(never.closeDB());
  EXPECT_FALSE(never.reInitialized());
  EXPECT_FALSE(never.executeGeneralSQLQuery("select 1", KPSSqlite::noOpCallback, nullptr));

  KPSSqlite missing;
  EXPECT_FALSE(missing.initWithDBPath(path_.c_str(), true, ""));
  // The object reports itself as creator even though the open failed, and closing it leaves no
  // file behind.
  EXPECT_TRUE(missing.createdByThisOpen());
  EXPECT_TRUE(missing.closeDB());
  EXPECT_FALSE(fs::exists(path_));

  KPSSqlite null;
  EXPECT_FALSE(null.initWithDBPath(nullptr, false, ""));

  makeDatabase();
  KPSSqlite open;
  ASSERT_TRUE(open.initWithDBPath(path_.c_str(), false, ""));
  // reInitialized() needs an earlier open that has since been closed: it fails on a fresh object
  // and on an open one, and succeeds after closeDB() without being given the path again.
  EXPECT_FALSE(open.reInitialized());
  EXPECT_FALSE(open.initWithDBPath(path_.c_str(), false, "")) << "would lose the held handle";
  EXPECT_TRUE(open.isOpen());
  ASSERT_TRUE(open.closeDB());
  EXPECT_FALSE(open.isOpen());
  ASSERT_TRUE(open.reInitialized());
  EXPECT_TRUE(open.isOpen());
}

TEST_F(KPSSqliteTest, MapStatementsCheckTheirArguments) {
  makeDatabase();
  KPSSqlite db;
  ASSERT_TRUE(db.initWithDBPath(path_.c_str(), false, ""));
  // An empty map is refused where it would insert nothing or delete without a condition, but when
  // counting it means no condition and matches all rows.
  const ColumnMap empty;
  EXPECT_FALSE(db.insertRecordWithMapIntoTable(empty, "package_installation_info"));
  EXPECT_FALSE(db.insertOrReplaceRecordWithMapIntoTable(empty, "package_installation_info"));
  EXPECT_FALSE(db.deleteRecordWithMapFromTable(empty, "package_installation_info"));
  EXPECT_FALSE(db.insertRecordWithMapIntoTable({{"name", "A"}}, nullptr));
  // Names that are not plain identifiers never reach SQL.
  EXPECT_FALSE(db.insertRecordWithMapIntoTable({{"name", "A"}}, "journal; DROP TABLE kps_meta"));
  EXPECT_FALSE(db.insertRecordWithMapIntoTable({{"name) VALUES('x'); --", "A"}},
                                               "package_installation_info"));
  ColumnMap wanted;
  // The operator goes into the statement as text, so anything that is not a known operator has to
  // be refused.
  EXPECT_FALSE(db.getMapValuesFromTable({{"key", "schema_version"}}, " OR 1=1 OR ", kJoinerAnd,
                                        "kps_meta", wanted));

  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(db.insertRecordWithMapIntoTable(
        {{"packageid", "p" + std::to_string(i)}, {"name", "N"}}, "package_installation_info"));
  }
  int count = -1;
  ASSERT_TRUE(db.getNumberOfRowsWithMapInTable(empty, "package_installation_info", &count));
  EXPECT_EQ(3, count);
  // A duplicate key is a failed insert; insert-or-replace replaces.
  EXPECT_FALSE(db.insertRecordWithMapIntoTable({{"packageid", "p0"}, {"name", "X"}},
                                               "package_installation_info"));
  EXPECT_EQ(SQLITE_CONSTRAINT, db.lastErrorCode());
  // After the replace, p0 is named X while p1 and p2 are still N. Deleting N therefore leaves one
  // row, which the count below expects.
  ASSERT_TRUE(db.insertOrReplaceRecordWithMapIntoTable({{"packageid", "p0"}, {"name", "X"}},
                                                       "package_installation_info"));
  ASSERT_TRUE(db.deleteRecordWithMapFromTable({{"name", "N"}}, "package_installation_info"));
  count = -1;
  ASSERT_TRUE(db.getNumberOfRowsWithMapInTable(empty, "package_installation_info", &count));
  EXPECT_EQ(1, count);
  RawDb check(path_);
  EXPECT_EQ(kpstest::expectedTables(), kpstest::schemaNames(path_, "table"));
}

TEST_F(KPSSqliteTest, OrderAndNullValues) {
  makeDatabase();
  {
    RawDb raw(path_);
    raw.mustExec(
        "INSERT INTO package_installation_info(packageid, version, name) VALUES"
        "('1', NULL, 'B'), ('2', '2.0', 'A'), ('3', '3.0', 'C')");
  }
  KPSSqlite db;
  ASSERT_TRUE(db.initWithDBPath(path_.c_str(), false, ""));
  struct Case {
    int order;
    const char* names;
  };
  // Only order 2 sorts descending; 0, 1 and the out-of-range 3 all sort ascending.
  static const Case kCases[] = {{0, "ABC"}, {1, "ABC"}, {2, "CBA"}, {3, "ABC"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.order);
    ResultSet result("name", "version", nullptr);
    ASSERT_TRUE(db.getResultSetWithMapFromTable(
        {}, kOperatorEquals, kJoinerAnd, "package_installation_info", "name", c.order, &result));
    std::vector<std::string> names;
    ASSERT_TRUE(result.getColumnValues("name", names));
    std::string joined;
    for (const auto& n : names) joined += n;
    EXPECT_EQ(c.names, joined);
  }
  ResultSet result("version", nullptr);
  ASSERT_TRUE(db.getResultSetWithMapFromTableUnordered({{"name", "B"}}, kOperatorEquals, kJoinerAnd,
                                                       "package_installation_info", &result));
  // Starts as "x" so that the empty text can only come from the call: a NULL column reads as "".
  std::string version = "x";
  ASSERT_TRUE(result.getValue(0, 0, version));
  EXPECT_EQ("", version);
  // The keys name the columns wanted. One that is no column of the table keeps its value, and the
  // call adds no keys of its own.
  ColumnMap wanted = {{"version", "x"}, {"absent", "kept"}};
  ASSERT_TRUE(db.getMapValuesFromTable({{"name", "B"}}, kOperatorEquals, kJoinerAnd,
                                       "package_installation_info", wanted));
  EXPECT_EQ("", wanted["version"]);
  EXPECT_EQ("kept", wanted["absent"]);
  EXPECT_EQ(2u, wanted.size());
  // A result without columns selects " * " and only counts the rows.
  ResultSet all(std::vector<std::string>{});
  ASSERT_TRUE(db.getResultSetWithMapFromTableUnordered({}, kOperatorEquals, kJoinerOr,
                                                       "package_installation_info", &all));
  EXPECT_EQ(3, all.getRowCount());
}

// The lookup takes only the first count values and splits them into SELECTs of up to 990 values
// joined by a union.
TEST_F(KPSSqliteTest, UnionQueryUsesTheFirstCountValues) {
  makeDatabase();
  constexpr int kRows = 1000;
  {
    RawDb raw(path_);
    // One transaction around the inserts saves a commit to disk per row.
    raw.mustExec("BEGIN");
    for (int i = 0; i < kRows; ++i) {
      raw.mustExec("INSERT INTO package_installation_info(packageid, name) VALUES('p" +
                   std::to_string(i) + "', 'n" + std::to_string(i) + "')");
    }
    raw.mustExec("COMMIT");
  }
  std::vector<std::string> values;
  for (int i = 0; i < kRows; ++i) values.push_back("p" + std::to_string(i));
  KPSSqlite db;
  ASSERT_TRUE(db.initWithDBPath(path_.c_str(), false, ""));
  struct Case {
    const char* label;
    std::vector<std::string> values;
    int count;
    const char* name;  // the name the map ends with
  };
  // A count of 0 looks nothing up and leaves the map alone; a count of 4 for one value is cut to
  // the list's size. With 991 matches any row may supply the name, so that case only checks that
  // it changed.
  const Case kCases[] = {
      {"no values", values, 0, "untouched"},
      {"one value of three", {"p5", "p6", "p7"}, 1, "n5"},
      {"count beyond the list", {"p9"}, 4, "n9"},
      {"one batch", std::vector<std::string>(values.begin() + 10, values.begin() + 11), 1, "n10"},
      {"two batches", std::vector<std::string>(values.begin(), values.begin() + 991), 991, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    ColumnMap wanted = {{"name", "untouched"}};
    ASSERT_TRUE(db.getMapValuesWithStringsAndPredicatesFromTableForField(
        c.values, c.count, kOperatorEquals, kJoinerOr, "package_installation_info", "packageid",
        wanted));
    if (c.name != nullptr) {
      EXPECT_EQ(c.name, wanted["name"]);
    } else {
      EXPECT_NE("untouched", wanted["name"]);
    }
  }
  // The 991st value only matches in the second SELECT of the union.
  std::vector<std::string> onlyLast(990, "nope");
  onlyLast.push_back("p42");
  ColumnMap wanted = {{"name", "untouched"}};
  ASSERT_TRUE(db.getMapValuesWithStringsAndPredicatesFromTableForField(
      onlyLast, 991, kOperatorEquals, kJoinerOr, "package_installation_info", "packageid", wanted));
  EXPECT_EQ("n42", wanted["name"]);
}

TEST_F(KPSSqliteTest, BusyDatabaseFailsBoundedAndRecovers) {
  makeDatabase();
  KPSSqlite db;
  ASSERT_TRUE(db.initWithDBPath(path_.c_str(), false, ""));
  {
    RawDb holder(path_);
    // An exclusive lock held by another connection makes both the insert and the count fail.
    holder.mustExec("BEGIN EXCLUSIVE");
    EXPECT_FALSE(
        db.insertRecordWithMapIntoTable({{"packageid", "p"}}, "package_installation_info"));
    EXPECT_EQ(SQLITE_BUSY, db.lastErrorCode());
    // Busy must stay distinct from corrupt, because a locked database is intact and works again
    // once the lock is gone.
    EXPECT_FALSE(db.lastErrorMeansCorrupt());
    int count = -1;
    EXPECT_FALSE(db.getNumberOfRowsWithMapInTable({}, "package_installation_info", &count));
    // A failed count leaves the caller's variable untouched.
    EXPECT_EQ(-1, count);
    holder.mustExec("ROLLBACK");
  }
  EXPECT_TRUE(db.insertRecordWithMapIntoTable({{"packageid", "p"}}, "package_installation_info"));
  // A successful statement clears the error code left by the busy one.
  EXPECT_EQ(0, db.lastErrorCode());
}

TEST_F(KPSSqliteTest, TransactionsCommitAndRollBack) {
  makeDatabase();
  KPSSqlite db;
  ASSERT_TRUE(db.initWithDBPath(path_.c_str(), false, ""));
  ASSERT_TRUE(db.beginTransaction("uninstallPackage"));
  ASSERT_TRUE(
      db.insertRecordWithMapIntoTable({{"packageid", "gone"}}, "package_installation_info"));
  // The rollback closes the transaction and does not count as a commit, which is why the
  // endTransaction() below finds nothing to end.
  ASSERT_TRUE(db.rollbackTransaction("uninstallPackage"));
  EXPECT_FALSE(db.hasCommitted());
  EXPECT_FALSE(db.endTransaction("uninstallPackage"));  // nothing open
  // A quote in the name is refused; the valid transaction that follows shows that the refusal left
  // none open.
  EXPECT_FALSE(db.beginTransaction("bad\"name"));
  ASSERT_TRUE(db.beginTransaction("SyncTransaction"));
  ASSERT_TRUE(
      db.insertRecordWithMapIntoTable({{"packageid", "kept"}}, "package_installation_info"));
  ASSERT_TRUE(db.endTransaction("SyncTransaction"));
  ASSERT_TRUE(db.closeDB());
  RawDb check(path_, SQLITE_OPEN_READONLY);
  EXPECT_EQ((std::vector<std::string>{"kept"}),
            check.column("SELECT packageid FROM package_installation_info"));
}

}  // namespace
}  // namespace kps

// The older installer's product database on real SQLite files in a temporary root: the table of
// files read-only (missing, empty, payloads in each state, newer compatibility version, links and
// other things at its name), which changes nothing; a file that makes every step fail, another
// process holding the file's write lock, and a link swapped in after the check; opened writable,
// the schema made in an empty file, writes committed at the close, the folder chain made by root
// only and never through a link, and the permission fix kept to the file itself.

#include "install/ProductDatabase.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "install/InstallTimings.h"
#include "tests/database/SqliteTestUtil.h"
#include "tests/support/FaultyEnv.h"
#include "tests/support/TestRoot.h"

namespace kps {
namespace {

using kpstest::RawDb;

struct Payload {
  std::string id;
  int state;
  int installTime;
};

class ProductDatabaseTest : public kpstest::RootTest {
 public:
  std::string folder() const { return root_ / "/Library/Application Support/Velmo/tallo"; }
  std::string file() const { return folder() + "/pdb.db"; }
  std::string elsewhere() const { return root_ / "/elsewhere/pdb.db"; }

  // A database of the older installer with its version-1 schema and the payloads.
  static void writeDatabase(const std::string& path, const std::vector<Payload>& payloads) {
    kpstest::makeFolders(path.substr(0, path.rfind('/')));
    RawDb db(path);
    for (const std::string& statement : pdbSchemaVersion1Statements()) db.mustExec(statement);
    for (const Payload& p : payloads) {
      db.mustExec("INSERT INTO payloads (PayloadID, installState, installTime) VALUES ('" + p.id +
                  "', " + std::to_string(p.state) + ", " + std::to_string(p.installTime) + ")");
    }
  }

  // Opens the existing file and lists the payloads of state.
  struct Outcome {
    int open = -100;
    int list = -100;
    std::vector<std::string> ids;
  };
  Outcome read(int state, platform::Env& env = platform::defaultEnv()) {
    Outcome outcome;
    PdbSession* session = nullptr;
    outcome.open = pdbOpenExistingSession(&session, kPdbOpenReadOnly, env);
    if (outcome.open != kPdbSuccess) {
      EXPECT_EQ(session, nullptr);
      return outcome;
    }
    char** ids = nullptr;
    outcome.list = pdbGetPayloadIDs(session, state, &ids);
    // A query hands out a list (empty unless it found rows); a refused call leaves the pointer.
    EXPECT_EQ(ids != nullptr, outcome.list != kPdbInvalidArgument);
    for (char** id = ids; id != nullptr && *id != nullptr; ++id) outcome.ids.emplace_back(*id);
    EXPECT_EQ(pdbCloseSession(session), kPdbSuccess);
    return outcome;
  }

  // Mode, owner, size and change time of path (not followed), "-" when absent.
  static std::string fingerprint(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return "-";
    return std::to_string(info.st_mode) + ":" + std::to_string(info.st_uid) + ":" +
           std::to_string(info.st_size) + ":" + std::to_string(info.st_ctim.tv_sec) + "." +
           std::to_string(info.st_ctim.tv_nsec);
  }
  std::vector<std::string> everything() const {
    std::vector<std::string> out;
    for (const std::string& p :
         {folder(), file(), file() + "-journal", file() + "-wal", file() + "-shm"}) {
      out.push_back(p + "=" + fingerprint(p));
    }
    return out;
  }
};

TEST_F(ProductDatabaseTest, TableOfFiles) {
  struct Case {
    const char* label;
    std::function<void(ProductDatabaseTest&)> make;
    int state;
    int open;
    int list;
    std::vector<std::string> ids;
  };
  const std::vector<Payload> mixed = {
      {"late", 0, 30}, {"first", 1, 10}, {"middle", 2, 20}, {"other", 3, 15}, {"also0", 0, 5}};
  const Case cases[] = {
      {"no file", [](ProductDatabaseTest&) {}, 4, kPdbNotFound, -100, {}},
      {"empty file: no schema, nothing created in it",
       [](ProductDatabaseTest& t) { kpstest::writeFile(t.file(), ""); },
       4,
       kPdbSuccess,
       kPdbNotFound,
       {}},
      {"schema without payloads",
       [](ProductDatabaseTest& t) { writeDatabase(t.file(), {}); },
       4,
       kPdbSuccess,
       kPdbNotFound,
       {}},
      {"every state, by install time",
       [&](ProductDatabaseTest& t) { writeDatabase(t.file(), mixed); },
       4,
       kPdbSuccess,
       kPdbSuccess,
       {"also0", "first", "other", "middle", "late"}},
      {"state 0",
       [&](ProductDatabaseTest& t) { writeDatabase(t.file(), mixed); },
       0,
       kPdbSuccess,
       kPdbSuccess,
       {"also0", "late"}},
      {"state 1",
       [&](ProductDatabaseTest& t) { writeDatabase(t.file(), mixed); },
       1,
       kPdbSuccess,
       kPdbSuccess,
       {"first"}},
      {"state 2",
       [&](ProductDatabaseTest& t) { writeDatabase(t.file(), mixed); },
       2,
       kPdbSuccess,
       kPdbSuccess,
       {"middle"}},
      {"state 3",
       [&](ProductDatabaseTest& t) { writeDatabase(t.file(), mixed); },
       3,
       kPdbSuccess,
       kPdbSuccess,
       {"other"}},
      {"state 5 is refused without a query",
       [&](ProductDatabaseTest& t) { writeDatabase(t.file(), mixed); },
       5,
       kPdbSuccess,
       kPdbInvalidArgument,
       {}},
      {"newer compatibility version",
       [](ProductDatabaseTest& t) {
         writeDatabase(t.file(), {{"p", 0, 1}});
         RawDb(t.file()).mustExec(
             "UPDATE zcm_meta SET value = '2' WHERE key = 'schema_compatibility_version'");
       },
       4,
       kPdbNewerSchema,
       -100,
       {}},
      {"schema version without compatibility row",
       [](ProductDatabaseTest& t) {
         writeDatabase(t.file(), {{"p", 0, 1}});
         RawDb(t.file()).mustExec(
             "DELETE FROM zcm_meta WHERE key = 'schema_compatibility_version'");
       },
       4,
       kPdbNotFound,
       -100,
       {}},
      {"meta table without a schema version: nothing recorded",
       [](ProductDatabaseTest& t) {
         writeDatabase(t.file(), {{"p", 0, 1}});
         RawDb(t.file()).mustExec("DELETE FROM zcm_meta");
       },
       4,
       kPdbSuccess,
       kPdbNotFound,
       {}},
      {"not a database",
       [](ProductDatabaseTest& t) { kpstest::writeFile(t.file(), std::string(4096, 'x')); },
       4,
       kPdbIoError,
       -100,
       {}},
      {"a link to a real database counts as absent",
       [](ProductDatabaseTest& t) {
         writeDatabase(t.elsewhere(), {{"p", 0, 1}});
         kpstest::makeFolders(t.folder());
         ASSERT_EQ(::symlink(t.elsewhere().c_str(), t.file().c_str()), 0);
       },
       4,
       kPdbNotFound,
       -100,
       {}},
      {"a FIFO at the name is not opened (nor waited on)",
       [](ProductDatabaseTest& t) {
         kpstest::makeFolders(t.folder());
         ASSERT_EQ(::mkfifo(t.file().c_str(), 0600), 0);
       },
       4,
       kPdbNotFound,
       -100,
       {}},
      {"a folder at the name",
       [](ProductDatabaseTest& t) { kpstest::makeFolders(t.file()); },
       4,
       kPdbNotFound,
       -100,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ec;
    std::filesystem::remove_all(root_ / "/Library", ec);
    std::filesystem::remove_all(root_ / "/elsewhere", ec);
    c.make(*this);
    if (::testing::Test::HasFatalFailure()) return;
    // Odd modes the older installer's own fix would have changed.
    (void)::chmod(folder().c_str(), 0700);
    (void)::chmod(file().c_str(), 0600);
    const std::vector<std::string> before = everything();
    const std::string target = fingerprint(root_ / "/elsewhere/pdb.db");
    const Outcome outcome = read(c.state);
    EXPECT_EQ(outcome.open, c.open);
    if (c.open == kPdbSuccess) {
      EXPECT_EQ(outcome.list, c.list);
      EXPECT_EQ(outcome.ids, c.ids);
    }
    EXPECT_EQ(everything(), before) << "the reader changed the file or its folder";
    EXPECT_EQ(fingerprint(root_ / "/elsewhere/pdb.db"), target);
  }
  // Nothing at all: not even the folders are made.
  std::error_code ec;
  std::filesystem::remove_all(root_ / "/Library", ec);
  EXPECT_EQ(read(4).open, kPdbNotFound);
  EXPECT_FALSE(std::filesystem::exists(root_ / "/Library/Application Support/Velmo"));
}

// Only the engine's three usable modes open; a read-only open changes nothing at all.
TEST_F(ProductDatabaseTest, ModesAndArgumentChecks) {
  writeDatabase(file(), {});
  const std::vector<std::string> before = everything();
  PdbSession* session = reinterpret_cast<PdbSession*>(1);
  for (int mode : {0, kPdbOpenCreate, kPdbOpenReadOnly | kPdbOpenCreate,
                   kPdbOpenReadOnly | kPdbOpenReadWrite, 8, -1}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(pdbOpenExistingSession(&session, mode), kPdbInvalidArgument);
    EXPECT_EQ(session, nullptr);
    session = reinterpret_cast<PdbSession*>(1);
    EXPECT_EQ(pdbOpenSession(&session, mode), kPdbInvalidArgument);
    EXPECT_EQ(session, nullptr);
  }
  EXPECT_EQ(pdbOpenExistingSession(nullptr, kPdbOpenReadOnly), kPdbInvalidArgument);
  char** ids = nullptr;
  EXPECT_EQ(pdbGetPayloadIDs(nullptr, 4, &ids), kPdbInvalidArgument);
  EXPECT_EQ(pdbCloseSession(nullptr), kPdbInvalidArgument);
  ASSERT_EQ(pdbOpenExistingSession(&session, kPdbOpenReadOnly), kPdbSuccess);
  EXPECT_EQ(pdbGetPayloadIDs(session, -1, &ids), kPdbInvalidArgument);
  EXPECT_EQ(pdbGetPayloadIDs(session, 4, nullptr), kPdbInvalidArgument);
  EXPECT_EQ(pdbCloseSession(session), kPdbSuccess);
  EXPECT_EQ(everything(), before);
  // Read-only, a missing file is not made (nor its folders).
  std::error_code ec;
  std::filesystem::remove_all(root_ / "/Library", ec);
  EXPECT_EQ(pdbOpenSession(&session, kPdbOpenReadOnly), kPdbAccessDenied);
  EXPECT_FALSE(std::filesystem::exists(root_ / "/Library/Application Support/Velmo"));
}

// Opened writable, an empty file gets the version-1 schema in one go and then holds no payload;
// writes collect in one transaction that the close commits; the schema steps answer as they
// should for versions without statements, bad versions and a closed connection.
TEST_F(ProductDatabaseTest, WritableOpenMakesTheSchemaAndWritesCommitAtTheClose) {
  kpstest::writeFile(file(), "");
  PdbSession* session = nullptr;
  ASSERT_EQ(pdbOpenExistingSession(&session, kPdbOpenReadWrite | kPdbOpenCreate), kPdbSuccess);
  char** ids = nullptr;
  EXPECT_EQ(pdbGetPayloadIDs(session, 4, &ids), kPdbNotFound);
  PdbDatabase& db = *session->database;
  EXPECT_EQ(db.upgradeToVersion(2), kPdbNoSchemaSteps);
  EXPECT_EQ(db.upgradeToVersion(-1), kPdbInvalidArgument);
  EXPECT_EQ(db.exec("INSERT INTO payloads (PayloadID, installState, installTime) VALUES ('x', "
                    "%d, 1)",
                    2),
            kPdbSuccess);
  EXPECT_EQ(db.exec("INSERT INTO payloads (PayloadID) VALUES ('x')"), kPdbConstraint);
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(db.execute(&statement, "SELECT count(*) FROM payloads"), kPdbSuccess);
  ASSERT_NE(statement, nullptr);
  sqlite3_finalize(statement);
  EXPECT_EQ(pdbCloseSession(session), kPdbSuccess);
  {
    RawDb raw(file(), SQLITE_OPEN_READONLY);
    EXPECT_EQ(raw.column("SELECT key || '=' || value FROM zcm_meta ORDER BY key"),
              (std::vector<std::string>{"schema_compatibility_version=1", "schema_version=1"}));
    EXPECT_EQ(raw.column("SELECT count(*) FROM dependency_type"), std::vector<std::string>{"8"});
    EXPECT_EQ(raw.column("SELECT PayloadID || installState FROM payloads"),
              std::vector<std::string>{"x2"});
  }
  EXPECT_EQ(read(2).ids, std::vector<std::string>{"x"});
  // A closed connection: nothing runs.
  PdbDatabase closed(folder(), kPdbFileName, kPdbSessionVersionIndex, true, kPdbOpenReadWrite);
  ASSERT_EQ(closed.state(), kPdbSuccess);
  EXPECT_EQ(closed.close(), kPdbSuccess);
  EXPECT_EQ(closed.upgradeToVersion(1), kPdbFailure);
  EXPECT_EQ(closed.exec("SELECT 1"), kPdbNotFound);
  EXPECT_EQ(closed.exec("DELETE FROM payloads"), kPdbFailure);
}

// The folders of a missing file are made by root only and never through a link below the
// support folder; the permission fix gives the folder and the file their modes (and, as root,
// their owner) but leaves a file that has other names alone.
TEST_F(ProductDatabaseTest, FolderChainAndPermissionFixTakeTheSafeForms) {
  const int writable = kPdbOpenReadWrite | kPdbOpenCreate;
  const std::string velmo = root_ / "/Library/Application Support/Velmo";
  kpstest::makeFolders(root_ / "/Library/Application Support");
  PdbSession* session = nullptr;
  if (!kpstest::runningAsRoot()) {
    EXPECT_EQ(pdbOpenSession(&session, writable), kPdbAccessDenied);
    EXPECT_FALSE(std::filesystem::exists(velmo));
    GTEST_SKIP() << "making the folders and changing owners needs root";
  }
  ASSERT_EQ(pdbOpenSession(&session, writable), kPdbSuccess);
  EXPECT_EQ(pdbCloseSession(session), kPdbSuccess);
  struct stat info {};
  ASSERT_EQ(::lstat(folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, kPdbFolderMode);
  EXPECT_EQ(info.st_gid, kPdbGroup);
  ASSERT_EQ(::lstat(file().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, kPdbFileMode);
  EXPECT_EQ(info.st_uid, kPdbOwner);
  EXPECT_EQ(info.st_gid, kPdbGroup);

  // Links on the way: the folder "Velmo" or "tallo" leads elsewhere. Nothing is made or opened
  // there, and the target keeps its mode.
  const std::string target = root_ / "/elsewhere";
  for (const std::string& linked : {velmo, folder()}) {
    SCOPED_TRACE(linked);
    std::error_code ec;
    std::filesystem::remove_all(velmo, ec);
    std::filesystem::remove_all(target, ec);
    writeDatabase(target + "/tallo/pdb.db", {{"planted", 0, 1}});
    writeDatabase(target + "/pdb.db", {{"planted", 0, 1}});
    ASSERT_EQ(::chmod((target + "/tallo/pdb.db").c_str(), 0600), 0);
    ASSERT_EQ(::chmod((target + "/pdb.db").c_str(), 0600), 0);
    kpstest::makeFolders(linked.substr(0, linked.rfind('/')));
    ASSERT_EQ(::symlink(target.c_str(), linked.c_str()), 0);
    const std::string before =
        fingerprint(target + "/tallo/pdb.db") + fingerprint(target + "/pdb.db");
    session = nullptr;
    EXPECT_EQ(pdbOpenSession(&session, writable), kPdbIoError);
    EXPECT_EQ(session, nullptr);
    EXPECT_EQ(fingerprint(target + "/tallo/pdb.db") + fingerprint(target + "/pdb.db"), before);
  }

  // The file is a second name of another file (a hard link): its mode and owner stay.
  std::error_code ec;
  std::filesystem::remove_all(velmo, ec);
  kpstest::makeFolders(folder());
  const std::string secret = folder() + "/../secret.db";
  writeDatabase(secret, {{"p", 0, 1}});
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  ASSERT_EQ(::chown(secret.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::link(secret.c_str(), file().c_str()), 0);
  ASSERT_EQ(pdbOpenExistingSession(&session, writable), kPdbSuccess);
  EXPECT_EQ(pdbCloseSession(session), kPdbSuccess);
  ASSERT_EQ(::lstat(secret.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, 65534u);
  // Once it is its only name, it is fixed.
  ASSERT_EQ(::unlink(secret.c_str()), 0);
  ASSERT_EQ(pdbOpenExistingSession(&session, writable), kPdbSuccess);
  EXPECT_EQ(pdbCloseSession(session), kPdbSuccess);
  ASSERT_EQ(::lstat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, kPdbFileMode);
  EXPECT_EQ(info.st_uid, kPdbOwner);
}

// A file whose payload rows fail at every step with the engine's generic error: the query gives
// up after its bounded retries instead of stepping for ever.
TEST_F(ProductDatabaseTest, GenericErrorAtEveryStepEndsAfterBoundedRetries) {
  writeDatabase(file(), {});
  {
    RawDb db(file());
    db.mustExec("DROP TABLE payloads");
    db.mustExec(
        "CREATE VIEW payloads AS SELECT 'x' AS PayloadID, 0 AS installState, "
        "abs(-9223372036854775807 - 1) AS installTime");
  }
  const Outcome outcome = read(4);
  EXPECT_EQ(outcome.open, kPdbSuccess);
  EXPECT_EQ(outcome.list, kPdbDatabaseError);
  EXPECT_TRUE(outcome.ids.empty());
}

// Another process holds the file's write lock past the (shortened) busy timeout: busy, never a
// guess.
TEST_F(ProductDatabaseTest, WriterInAnotherProcessGivesBusy) {
  writeDatabase(file(), {{"p", 0, 1}});
  InstallTimings fast;
  fast.pdbBusyTimeoutMs = 20;
  setInstallTimingsForTesting(fast);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    sqlite3* db = nullptr;
    char answer = 'n';
    if (sqlite3_open(file().c_str(), &db) == SQLITE_OK &&
        sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK) {
      answer = 'y';
    }
    (void)!::write(ready[1], &answer, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(answer, 'y');
  EXPECT_EQ(read(4).open, kPdbBusy);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(read(4).ids, std::vector<std::string>{"p"});
  setInstallTimingsForTesting(InstallTimings{});
}

// The file is swapped for a link (to a file whose mode a careless reader would "fix") right
// after the reader checked it: the open itself refuses the link, and the link's target keeps its
// mode and owner.
TEST_F(ProductDatabaseTest, LinkSwappedInAfterTheCheckIsRefused) {
  class SwapAfterStat : public kpstest::FaultyEnv {
   public:
    SwapAfterStat(std::string file, std::string target)
        : file_(std::move(file)), target_(std::move(target)) {}
    int statPath(const std::string& path, struct stat& out) override {
      const int result = FaultyEnv::statPath(path, out);
      if (path == file_ && ++stats_ == 2) {
        // The second check is the open's own: swap just after it.
        (void)::unlink(file_.c_str());
        (void)!::symlink(target_.c_str(), file_.c_str());
      }
      return result;
    }

   private:
    std::string file_, target_;
    int stats_ = 0;
  };
  writeDatabase(file(), {});
  const std::string secret = root_ / "/elsewhere/secret.db";
  writeDatabase(secret, {{"planted", 0, 1}});
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const std::string before = fingerprint(secret);
  SwapAfterStat env(file(), secret);
  const Outcome outcome = read(4, env);
  EXPECT_EQ(outcome.open, kPdbAccessDenied);
  EXPECT_TRUE(outcome.ids.empty());
  EXPECT_EQ(fingerprint(secret), before);
}

}  // namespace
}  // namespace kps

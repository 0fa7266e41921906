// The exports as a client reaches them: libkps.so loaded with dlopen, real kps.db files, real
// writer processes (one killed in the middle of its transaction, others holding theirs while
// references are made and queries run), and every document parsed back.

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "tests/api/KpsLibrary.h"
#include "tests/database/SqliteTestUtil.h"
#include "tests/support/StatusAssertions.h"
#include "tests/support/TestRoot.h"

namespace {

namespace fs = std::filesystem;
using kpstest::RawDb;

// Tests build a database with fillDatabase, call the library through lib_, then compare the
// returned status, the out pointer and the XML that Document parses. Getters on a reference and
// getters on a folder path run against the same rows in kRows, so their answers can be compared.
// Where a second process matters, the test forks a child that talks to it over two pipes: the
// child writes a byte once its state is reached, then blocks on a read while the parent checks the
// library. Failure cases often preset the out pointer to the test object's own address, which is
// compared and not dereferenced, to show whether the call wrote to it.
constexpr int kSuccess = 0;
constexpr int kInvalidArguments = 3;
constexpr int kInvalidLibraryRef = 2;
constexpr int kDatabaseUnusable = 62;
constexpr int kRelationshipRefused = 65;
constexpr int kTypeRefused = 66;

// A parsed document; strings of XPath queries.
class Document {
 public:
  // A failed parse leaves doc_ null, which wellFormed reports and strings tolerates.
  // XML_PARSE_NONET keeps libxml2 from fetching anything over the network.
  explicit Document(const std::string& text)
      : doc_(xmlReadMemory(text.data(), static_cast<int>(text.size()), "doc.xml", "UTF-8",
                           XML_PARSE_NONET)) {}
  // xmlFreeDoc accepts null, so a document that failed to parse needs no special case.
  ~Document() { xmlFreeDoc(doc_); }
  // doc_ is owned, so a copy would free the same tree twice.
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  bool wellFormed() const { return doc_ != nullptr; }
  // Returns the text of each matching node, elements and attributes alike. An empty vector can
  // mean no match, an expression that failed or a document that did not parse, so a test that
  // expects nothing should check wellFormed as well.
  std::vector<std::string> strings(const std::string& xpath) const {
    std::vector<std::string> out;
    if (doc_ == nullptr) return out;
    xmlXPathContextPtr context = xmlXPathNewContext(doc_);
    xmlXPathObjectPtr result = xmlXPathEvalExpression(BAD_CAST xpath.c_str(), context);
    // nodesetval is set only for expressions that select nodes; one that yields a number or a
    // string, such as count(), gives an empty vector here.
    if (result != nullptr && result->nodesetval != nullptr) {
      for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
        // xmlNodeGetContent allocates a new string, so it is copied into out first and then
        // released with xmlFree. An empty element contributes "" and still counts as an entry.
        xmlChar* content = xmlNodeGetContent(result->nodesetval->nodeTab[i]);
        out.emplace_back(content != nullptr ? reinterpret_cast<const char*>(content) : "");
        xmlFree(content);
      }
    }
    xmlXPathFreeObject(result);
    xmlXPathFreeContext(context);
    return out;
  }

 private:
  xmlDocPtr doc_;
};

class QueryExportsTest : public kpstest::RootTest {
 protected:
  // Only composes the path. The folder is left for createLibraryRef to make, which is what lets a
  // test start from a folder without a database.
  void SetUp() override {
    ASSERT_TRUE(lib_.loaded());
    folder_ = root_ / "/Library/Application Support/Velmo/Sets/one";
  }

  std::string db() const { return folder_ + "/kps.db"; }

  // Creates the folder's kps.db through the library and fills it from another connection.
  void fillDatabase(const std::string& rows) {
    // The reference stays open while the second connection writes, because freeing it on an unused
    // new database would delete the file. Rows and schema changes made here are therefore first
    // seen by the next reference or folder getter.
    KPSLibraryRef* ref = nullptr;
    ASSERT_STATUS(kSuccess, lib_.createLibraryRef(&ref, folder_.c_str()));
    {
      // The inner scope ends the raw connection before the reference is freed.
      RawDb raw(db());
      raw.mustExec(rows);
      // A committed write, so that even a fill without rows keeps the new file.
      raw.mustExec("INSERT OR REPLACE INTO kps_meta VALUES ('application_version', '')");
    }
    // Another connection committed into the new file, so closing keeps it.
    ASSERT_STATUS(kSuccess, lib_.freeLibraryRef(&ref));
    ASSERT_TRUE(fs::exists(db()));
  }

  kpstest::KpsLibrary lib_;
  std::string folder_;
};

// Packages are inserted as B, A, N so that the expected order A, B, N cannot come from insertion
// order. id-n has a NULL version and location, and the third relationship a NULL column, to cover
// missing values. In Reg3 the C++ literal puts two backslashes in a row into the SQL, and SQLite
// keeps both, since backslash is no escape character there. No row has the relationship
// Standalone, which a filter case relies on.
constexpr const char* kRows =
    "INSERT INTO package_installation_info VALUES"
    " ('id-b', '2.0', 'B', '/b'), ('id-a', '1.0', 'A', '/a&<x>'), ('id-n', NULL, 'N', NULL);"
    "INSERT INTO applet_registration_info VALUES"
    " ('Reg1', 'Native', '1', 'One \"1\" & <b>', '/Apps/one', 'id-a'),"
    " ('Reg2', 'UI', '2', 'Two', '//double', 'id-a'),"
    " ('Reg3', 'UI', '3', 'Three', 'win\\\\path\\\\mod', 'id-b'),"
    " ('Reg4', 'Native', '4', 'Four', '', 'id-b');"
    "INSERT INTO applet_relationship_info VALUES"
    " ('R', 'UI', '1', 'Launcher', 'S', 'UI', '1', '1', 'id-a'),"
    " ('R', 'UI', '1', 'PanelOf', 'T', 'UI', '1', '2', 'id-a'),"
    " ('R', 'UI', '1', 'DependsOn', 'U', 'UI', '1', NULL, 'id-a');";

TEST_F(QueryExportsTest, NewFolderGetsExactlyTheSchema) {
  KPSLibraryRef* ref = nullptr;
  ASSERT_STATUS(kSuccess, lib_.createLibraryRef(&ref, folder_.c_str()));
  EXPECT_EQ(kpstest::expectedTables(), kpstest::schemaNames(db(), "table"));
  EXPECT_EQ(kpstest::expectedIndexes(), kpstest::schemaNames(db(), "index"));
  // A new database has an empty application_version, so its entry ends at the equals sign.
  EXPECT_EQ((std::vector<std::string>{"application_version=", "schema_compatibility_version=1",
                                      "schema_version=4"}),
            kpstest::metaRows(db()));
  ASSERT_STATUS(kSuccess, lib_.freeLibraryRef(&ref));
  EXPECT_FALSE(fs::exists(db())) << "an unused new database does not outlive its reference";
}

TEST_F(QueryExportsTest, CommittedRowsSurviveAWriterKilledMidTransaction) {
  constexpr int kCommitted = 50;
  constexpr int kUncommitted = 2000;
  // SELECT 1 adds no rows; it is there because fillDatabase needs some statement to run.
  fillDatabase("SELECT 1");
  {
    RawDb raw(db());
    raw.mustExec("BEGIN");
    // Each row carries 1000 hex characters from 500 random bytes, so the committed part covers a
    // number of pages that the later UPDATE must change and a rollback must restore.
    for (int i = 0; i < kCommitted; ++i) {
      raw.mustExec("INSERT INTO package_installation_info VALUES ('c" + std::to_string(i) +
                   "', '1.0', 'C" + std::to_string(i) + "', hex(randomblob(500)))");
    }
    raw.mustExec("COMMIT");
  }
  // Taken after the commit, so later growth can only come from pages of the transaction that was
  // not committed.
  const auto sizeBefore = fs::file_size(db());
  // ready carries the child's one byte to the parent. Nothing is written to never, and its write
  // end stays open, so the child's read on it blocks until the kill.
  int ready[2];
  int never[2];
  ASSERT_EQ(0, ::pipe(ready));
  ASSERT_EQ(0, ::pipe(never));
  const pid_t child = ::fork();
  ASSERT_NE(-1, child);
  // The child leaves only through _exit or the signal, so the destructors and exit handlers copied
  // from the test process do not run in it.
  if (child == 0) {
    // The writer: a transaction big enough that SQLite spills changed pages into kps.db
    // before it commits, then it waits to be killed.
    sqlite3* writer = nullptr;
    if (sqlite3_open_v2(db().c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ::_exit(1);
    }
    // A cache of 10 pages against 2000 rows of 2000 hex characters, about 4 MB, forces the spill.
    // The UPDATE first changes the committed rows, so recovery has to restore old content as well
    // as drop new rows.
    std::string sql =
        "PRAGMA cache_size=10; BEGIN; UPDATE package_installation_info SET version='changed';";
    for (int i = 0; i < kUncommitted; ++i) {
      sql += "INSERT INTO package_installation_info VALUES ('u" + std::to_string(i) +
             "', '9', 'U', hex(randomblob(1000)));";
    }
    if (sqlite3_exec(writer, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      ::_exit(2);
    }
    // Sent only after every statement has run, so the kill lands with the transaction open and its
    // pages already spilled.
    char byte = 'r';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
    ::read(never[0], &byte, 1);
    ::_exit(4);
  }
  char byte = 0;
  ASSERT_EQ(1, ::read(ready[0], &byte, 1)) << "the writer did not start its transaction";
  // SIGKILL cannot be caught, so SQLite gets no chance to roll back or remove its journal.
  ASSERT_EQ(0, ::kill(child, SIGKILL));
  int status = 0;
  // Waiting until the process is gone also ensures that its file locks are released. SQLite treats
  // a journal as hot only when no live writer holds the database.
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status));
  for (int fd : {ready[0], ready[1], never[0], never[1]}) ::close(fd);
  // These two checks test the setup. Without a journal and spilled pages there would be nothing to
  // recover, and the rest would pass without proving anything.
  ASSERT_TRUE(fs::exists(folder_ + "/kps.db-journal")) << "no hot journal was left";
  ASSERT_GT(fs::file_size(db()), sizeBefore) << "the writer spilled nothing into kps.db";

  KPSLibraryRef* ref = nullptr;
  ASSERT_STATUS(kSuccess, lib_.createLibraryRef(&ref, folder_.c_str()));
  // Making the reference is enough to roll the journal back and remove it, before any query is
  // run.
  EXPECT_FALSE(fs::exists(folder_ + "/kps.db-journal"));
  char* packages = nullptr;
  ASSERT_STATUS(kSuccess, lib_.getInstalledPackagesInfo(ref, &packages));
  Document doc(packages);
  ASSERT_TRUE(doc.wellFormed());
  EXPECT_EQ(static_cast<size_t>(kCommitted),
            doc.strings("/package_installation_info/installed_package_element").size());
  ASSERT_STATUS(kSuccess, lib_.freeLibraryRef(&ref));
  RawDb check(db(), SQLITE_OPEN_READONLY);
  EXPECT_EQ("ok", check.scalar("PRAGMA integrity_check"));
  // Counting version '1.0' shows that the UPDATE to 'changed' was undone: all 50 rows must have
  // their old value again, while the rows named U must be gone.
  EXPECT_EQ(std::to_string(kCommitted),
            check.scalar("SELECT count(*) FROM package_installation_info WHERE version='1.0'"));
  EXPECT_EQ("0", check.scalar("SELECT count(*) FROM package_installation_info WHERE name='U'"));
}

// Another process that begins a write transaction on a kps.db, inserts one package row and holds
// the transaction (and its journal) until told to commit.
class WriterProcess {
 public:
  // Returns in the parent once the child holds its transaction or has failed, so started must be
  // checked before a test relies on the lock.
  explicit WriterProcess(const std::string& path) {
    if (::pipe(ready_) != 0 || ::pipe(go_) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      sqlite3* writer = nullptr;
      char byte = 'r';
      // The conditions run strictly left to right: open, begin and insert, report ready, then
      // block until told to go. BEGIN IMMEDIATE takes SQLite's write lock at once, which still
      // lets others read but makes a second writer busy. One small row fits in the page cache, so
      // readers are not shut out before the COMMIT.
      if (sqlite3_open_v2(path.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
          sqlite3_exec(writer,
                       "BEGIN IMMEDIATE; INSERT INTO package_installation_info VALUES"
                       " ('id-w', '9.0', 'W', '/w')",
                       nullptr, nullptr, nullptr) != SQLITE_OK ||
          ::write(ready_[1], &byte, 1) != 1 || ::read(go_[0], &byte, 1) != 1) {
        ::_exit(1);
      }
      ::_exit(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : 2);
    }
    char byte = 0;
    started_ = pid_ > 0 && ::read(ready_[0], &byte, 1) == 1;
  }
  ~WriterProcess() {
    // Without this, a test that stops early on an ASSERT would leave the child blocked on its pipe
    // and not reaped.
    if (pid_ > 0 && !waited_) (void)commit();
    for (int fd : {ready_[0], ready_[1], go_[0], go_[1]}) ::close(fd);
  }
  WriterProcess(const WriterProcess&) = delete;
  WriterProcess& operator=(const WriterProcess&) = delete;

  bool started() const { return started_; }
  // Lets it commit; its exit status (-1 when it did not end normally).
  int commit() {
    // Any single byte ends the child's read; its value is not looked at.
    char byte = 'g';
    (void)::write(go_[1], &byte, 1);
    int status = 0;
    // Set before waitpid so that the destructor does not wait a second time, even if this wait
    // fails.
    waited_ = true;
    if (::waitpid(pid_, &status, 0) != pid_ || !WIFEXITED(status)) return -1;
    // 0 means committed, 1 that the child failed before its commit, and 2 that SQLite refused the
    // COMMIT.
    return WEXITSTATUS(status);
  }

 private:
  pid_t pid_ = -1;
  int ready_[2] = {-1, -1};
  int go_[2] = {-1, -1};
  bool started_ = false;
  bool waited_ = false;
};

TEST_F(QueryExportsTest, AnotherProcessWritingMakesQueriesReadTheCommittedState) {
  fillDatabase(kRows);
  const std::string oldSchema = root_ / "/Library/Application Support/Velmo/Sets/old";
  {
    // A second folder whose database still has schema 2: a reference on it must upgrade it.
    const std::string saved = folder_;
    // fillDatabase works on folder_, so the member is pointed at the second folder for one call
    // and then restored for db() and the rest of the test.
    folder_ = oldSchema;
    fillDatabase("UPDATE kps_meta SET value='2' WHERE key='schema_version'");
    folder_ = saved;
  }
  const std::string log =
      root_ / ("/Users/" + root_.userName() + "/Library/Logs/Cirrova/VCA/VCA.log");
  // The log may already hold lines from filling the databases. Its length now marks where the text
  // written under contention begins.
  const std::string logBefore = kpstest::readFile(log);
  // Both writers start after the filling is done, because from here on each holds the write lock
  // of its database.
  WriterProcess writer(db());
  WriterProcess oldSchemaWriter(oldSchema + "/kps.db");
  ASSERT_TRUE(writer.started());
  ASSERT_TRUE(oldSchemaWriter.started());
  // The INSERT has created the journal, which the library must recognise as belonging to a live
  // writer and leave in place.
  ASSERT_TRUE(fs::exists(folder_ + "/kps.db-journal"));

  // The second round repeats everything after a reference was made and freed, to show that the
  // first one disturbed neither the writer nor the file.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    KPSLibraryRef* ref = nullptr;
    ASSERT_STATUS(kSuccess, lib_.createLibraryRef(&ref, folder_.c_str()));
    char* packages = nullptr;
    ASSERT_STATUS(kSuccess, lib_.getInstalledPackagesInfo(ref, &packages));
    // W is inserted but not committed by the other process, so it must not appear.
    EXPECT_EQ(
        (std::vector<std::string>{"A", "B", "N"}),
        Document(packages).strings("/package_installation_info/installed_package_element/name"));
    ASSERT_STATUS(kSuccess, lib_.freeLibraryRef(&ref));

    char* combined = nullptr;
    ASSERT_STATUS(kSuccess, lib_.getAppletAndPackageInfo(folder_.c_str(), &combined));
    // package_version joins name:version pairs with a bar. N has a NULL version, so its pair ends
    // at the colon.
    EXPECT_EQ((std::vector<std::string>{"A:1.0|B:2.0|N:"}),
              Document(combined).strings("/info/package_version"));
    lib_.freeString(&combined);
    char* meta = nullptr;
    ASSERT_STATUS(kSuccess, lib_.getCurrentCRXVersion(folder_.c_str(), &meta));
    lib_.freeString(&meta);
    EXPECT_TRUE(fs::exists(folder_ + "/kps.db-journal")) << "the writer's journal was taken away";
  }
  // The upgrade must write: it waits within the database's bounds, then fails as busy.
  KPSLibraryRef* upgrading = reinterpret_cast<KPSLibraryRef*>(this);
  EXPECT_STATUS(kDatabaseUnusable, lib_.createLibraryRef(&upgrading, oldSchema.c_str()));
  EXPECT_EQ(nullptr, upgrading);
  EXPECT_TRUE(fs::exists(oldSchema + "/kps.db-journal"));
  const std::string logged = kpstest::readFile(log).substr(logBefore.size());
  // A lock held by another process has to be reported as busy, not mistaken for a damaged file.
  EXPECT_EQ(std::string::npos, logged.find("corrupted")) << logged;
  EXPECT_NE(std::string::npos, logged.find("the database is busy")) << logged;

  // The commits succeed only if the library left the writers' locks, journals and database files
  // intact.
  EXPECT_EQ(0, writer.commit()) << "the writer could not commit";
  EXPECT_EQ(0, oldSchemaWriter.commit()) << "the old-schema writer could not commit";
  for (const std::string& path : {db(), oldSchema + "/kps.db"}) {
    RawDb check(path, SQLITE_OPEN_READONLY);
    EXPECT_EQ("ok", check.scalar("PRAGMA integrity_check"));
    EXPECT_EQ("W",
              check.scalar("SELECT name FROM package_installation_info WHERE packageid='id-w'"));
  }
  RawDb old(oldSchema + "/kps.db", SQLITE_OPEN_READONLY);
  // The refused upgrade must leave no trace: the version is still the 2 set above, not 4.
  EXPECT_EQ("2", old.scalar("SELECT value FROM kps_meta WHERE key='schema_version'"));
}

TEST_F(QueryExportsTest, NewDatabaseStaysWhileAnotherProcessHoldsAReferenceOnIt) {
  // The database is new and has no writes from outside, the state in which freeing a sole
  // reference deletes the file.
  KPSLibraryRef* ref = nullptr;
  ASSERT_STATUS(kSuccess, lib_.createLibraryRef(&ref, folder_.c_str()));
  ASSERT_TRUE(fs::exists(db()));
  int ready[2];
  int go[2];
  ASSERT_EQ(0, ::pipe(ready));
  ASSERT_EQ(0, ::pipe(go));
  const pid_t child = ::fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    // The other process: its own reference on the same folder, then, once the first one is
    // freed, an install's write into the file at the path.
    KPSLibraryRef* other = nullptr;
    char byte = 'r';
    // The child reports only after it has its own reference, then blocks, which fixes the order:
    // both references exist before the parent frees the first one.
    if (lib_.createLibraryRef(&other, folder_.c_str()) != kSuccess ||
        ::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) {
      ::_exit(1);
    }
    char* packages = nullptr;
    // The child's reference must still answer after the parent has freed its own.
    if (lib_.getInstalledPackagesInfo(other, &packages) != kSuccess) ::_exit(2);
    sqlite3* install = nullptr;
    // The install opens the file by path and without SQLITE_OPEN_CREATE, so it fails if the
    // parent's free removed the file.
    const bool written =
        sqlite3_open_v2(db().c_str(), &install, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_exec(install,
                     "BEGIN; INSERT INTO package_installation_info VALUES"
                     " ('id-i', '1.0', 'I', '/i'); COMMIT",
                     nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(install);
    ::_exit(written && lib_.freeLibraryRef(&other) == kSuccess ? 0 : 3);
  }
  char byte = 0;
  ASSERT_EQ(1, ::read(ready[0], &byte, 1)) << "the other process made no reference";
  // Runs while the child is blocked on go, so the child's reference is certain to be open at this
  // moment.
  ASSERT_STATUS(kSuccess, lib_.freeLibraryRef(&ref));
  EXPECT_TRUE(fs::exists(db())) << "freed under the other process's reference";
  byte = 'g';
  ASSERT_EQ(1, ::write(go[1], &byte, 1));
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "the other process's install failed";
  ASSERT_TRUE(fs::exists(db()));
  RawDb check(db(), SQLITE_OPEN_READONLY);
  // The child's free was the last one, yet the file stays because a row had been committed by
  // then. The query also shows that the row went into the file found at the path.
  EXPECT_EQ("I", check.scalar("SELECT name FROM package_installation_info"));
}

TEST_F(QueryExportsTest, ReferenceGettersReturnEscapedWellFormedDocuments) {
  fillDatabase(kRows);
  KPSLibraryRef* ref = nullptr;
  ASSERT_STATUS(kSuccess, lib_.createLibraryRef(&ref, folder_.c_str()));

  char* installed = nullptr;
  char* current = nullptr;
  ASSERT_STATUS(kSuccess, lib_.getInstalledPackagesInfo(ref, &installed));
  ASSERT_STATUS(kSuccess, lib_.getCurrentPackagesVersion(ref, &current));
  // Both getters give the same text in separate buffers, so neither call hands out the other's
  // string.
  EXPECT_NE(installed, current);
  EXPECT_STREQ(installed, current);
  Document packages(installed);
  ASSERT_TRUE(packages.wellFormed()) << installed;
  const std::string row = "/package_installation_info/installed_package_element";
  EXPECT_EQ((std::vector<std::string>{"A", "B", "N"}), packages.strings(row + "/name"));
  // The parser undoes the escaping, so the stored characters must come back exactly. The NULL
  // location of id-n reads as "". All four lists are in the same row order.
  EXPECT_EQ((std::vector<std::string>{"/a&<x>", "/b", ""}),
            packages.strings(row + "/target_location"));
  EXPECT_EQ((std::vector<std::string>{"1.0", "2.0", ""}), packages.strings(row + "/version"));
  EXPECT_EQ((std::vector<std::string>{"id-a", "id-b", "id-n"}),
            packages.strings(row + "/packageid"));

  char* registrations = nullptr;
  ASSERT_STATUS(kSuccess, lib_.getAppletRegistrationInfo(ref, nullptr, &registrations));
  Document reg(registrations);
  ASSERT_TRUE(reg.wellFormed()) << registrations;
  const std::string element = "/applet_registration_info/applet_registration_element";
  EXPECT_EQ(4u, reg.strings(element).size());
  EXPECT_EQ((std::vector<std::string>{"One \"1\" & <b>"}),
            reg.strings(element + "[name='Reg1']/display_name"));
  // The table has a package id for each applet, but the registration document leaves it out.
  EXPECT_TRUE(reg.strings(element + "/packageid").empty());
  struct PathCase {
    const char* applet;
    const char* shown;
  };
  // The stored path loses one leading slash, and each doubled backslash becomes a single forward
  // slash: '/Apps/one' gives Apps/one, '//double' keeps its second slash, and an empty path stays
  // empty.
  static const PathCase kPaths[] = {
      {"Reg1", "Apps/one"}, {"Reg2", "/double"}, {"Reg3", "win/path/mod"}, {"Reg4", ""}};
  for (const auto& c : kPaths) {
    SCOPED_TRACE(c.applet);
    EXPECT_EQ((std::vector<std::string>{c.shown}),
              reg.strings(element + "[name='" + c.applet + "']/module_path"));
  }
  // The texts stay readable until the reference is freed.
  EXPECT_STREQ(installed, current);
  ASSERT_STATUS(kSuccess, lib_.freeLibraryRef(&ref));
}

TEST_F(QueryExportsTest, FiltersAreAcceptedOrRefused) {
  fillDatabase(kRows);
  KPSLibraryRef* ref = nullptr;
  ASSERT_STATUS(kSuccess, lib_.createLibraryRef(&ref, folder_.c_str()));
  // relationship selects which of the two getters is called. A null filter asks for all rows,
  // which is different from an empty one.
  struct Case {
    const char* label;
    bool relationship;
    const char* filter;
    int status;
    size_t rows;
  };
  // Accepted words are matched with case, and a refused filter gives 66 for a type or 65 for a
  // relationship. Standalone shows the third outcome: a known word without matching rows succeeds
  // with an empty document.
  static const Case kCases[] = {
      {"all registrations", false, nullptr, kSuccess, 4},
      {"Native", false, "Native", kSuccess, 2},
      {"UI", false, "UI", kSuccess, 2},
      {"native in other case", false, "native", kTypeRefused, 0},
      {"empty type", false, "", kTypeRefused, 0},
      {"type injection", false, "UI' OR '1'='1", kTypeRefused, 0},
      {"all relationships", true, nullptr, kSuccess, 3},
      {"Launcher", true, "Launcher", kSuccess, 1},
      {"PanelOf", true, "PanelOf", kSuccess, 1},
      {"Standalone", true, "Standalone", kSuccess, 0},
      {"launcher in other case", true, "launcher", kRelationshipRefused, 0},
      {"empty relationship", true, "", kRelationshipRefused, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    char* out = reinterpret_cast<char*>(this);
    const int status = c.relationship ? lib_.getAppletRelationshipInfo(ref, c.filter, &out)
                                      : lib_.getAppletRegistrationInfo(ref, c.filter, &out);
    ASSERT_EQ(c.status, status);
    if (status != kSuccess) {
      // A refusal must leave the caller's pointer as it was, so there is no text to parse.
      EXPECT_EQ(reinterpret_cast<char*>(this), out);
      continue;
    }
    Document doc(out);
    ASSERT_TRUE(doc.wellFormed()) << out;
    const char* path = c.relationship ? "/applet_relationship_info/applet_relationship_element"
                                      : "/applet_registration_info/applet_registration_element";
    EXPECT_EQ(c.rows, doc.strings(path).size());
  }
  ASSERT_STATUS(kSuccess, lib_.freeLibraryRef(&ref));
}

TEST_F(QueryExportsTest, FolderGettersHandTheClientItsText) {
  // The changed version of B contains both separators of package_version as well as XML
  // characters.
  fillDatabase(std::string(kRows) +
               "UPDATE package_installation_info SET version='3<&>|:' WHERE name='B';");
  char* combined = nullptr;
  ASSERT_STATUS(kSuccess, lib_.getAppletAndPackageInfo(folder_.c_str(), &combined));
  const std::string text = combined;
  Document info(text);
  ASSERT_TRUE(info.wellFormed()) << text;
  // Position 0 means that the document starts with its root element, without an XML declaration
  // before it.
  EXPECT_EQ(0u, text.find("<info><applet_registration_info>"));
  EXPECT_EQ(4u, info.strings("/info/applet_registration_info/applet_registration_element").size());
  EXPECT_EQ(3u, info.strings("/info/applet_relationship_info/applet_relationship_element").size());
  EXPECT_EQ(3u, info.strings("/info/package_installation_info/installed_package_element").size());
  // Only XML escaping is applied. The bar and colon inside B's version come through unchanged, so
  // splitting this text at the separators does not always give back the pairs.
  EXPECT_EQ((std::vector<std::string>{"A:1.0|B:3<&>|:|N:"}), info.strings("/info/package_version"));
  // Folder getters pass ownership to the client. freeString takes the address of the pointer so
  // that it can also set it to null.
  lib_.freeString(&combined);
  EXPECT_EQ(nullptr, combined);

  char* meta = nullptr;
  ASSERT_STATUS(kSuccess, lib_.getCurrentCRXVersion(folder_.c_str(), &meta));
  Document metaDoc(meta);
  ASSERT_TRUE(metaDoc.wellFormed()) << meta;
  EXPECT_EQ((std::vector<std::string>{"application_version", "schema_compatibility_version",
                                      "schema_version"}),
            metaDoc.strings("/kps_meta_data/meta_data_element/@key"));
  EXPECT_EQ((std::vector<std::string>{"", "1", "4"}),
            metaDoc.strings("/kps_meta_data/meta_data_element/@value"));
  lib_.freeString(&meta);
}

TEST_F(QueryExportsTest, EmptyTablesAndMissingDatabases) {
  fillDatabase("SELECT 1");
  char* combined = nullptr;
  ASSERT_STATUS(kSuccess, lib_.getAppletAndPackageInfo(folder_.c_str(), &combined));
  // Compared as raw text because a parser cannot tell an open and close tag pair from a
  // self-closing element.
  EXPECT_NE(std::string::npos,
            std::string(combined).find("<package_version></package_version></info>"));
  EXPECT_TRUE(Document(combined).wellFormed());
  lib_.freeString(&combined);

  const std::string missing = root_ / "/no/database/here";
  char* out = reinterpret_cast<char*>(this);
  EXPECT_STATUS(kDatabaseUnusable, lib_.getAppletAndPackageInfo(missing.c_str(), &out));
  EXPECT_STATUS(kDatabaseUnusable, lib_.getCurrentCRXVersion(missing.c_str(), &out));
  // One check covers both failed calls, as neither may write to out.
  EXPECT_EQ(reinterpret_cast<char*>(this), out);
  EXPECT_FALSE(fs::exists(missing + "/kps.db"));
  EXPECT_STATUS(kInvalidArguments, lib_.getAppletAndPackageInfo(nullptr, &out));
  EXPECT_STATUS(kInvalidArguments, lib_.getCurrentCRXVersion(folder_.c_str(), nullptr));
}

TEST_F(QueryExportsTest, MissingTablesGiveEmptyAppletDocumentsAndFailThePackageQuery) {
  // The tables are dropped after the library made them. The schema version is untouched, and the
  // next reference opens the file without bringing them back.
  fillDatabase(
      "DROP TABLE applet_registration_info; DROP TABLE applet_relationship_info;"
      "DROP TABLE package_installation_info;");
  KPSLibraryRef* ref = nullptr;
  ASSERT_STATUS(kSuccess, lib_.createLibraryRef(&ref, folder_.c_str()));
  char* out = nullptr;
  ASSERT_STATUS(kSuccess, lib_.getAppletRegistrationInfo(ref, nullptr, &out));
  EXPECT_TRUE(Document(out).strings("/applet_registration_info/*").empty());
  // Another accepted relationship word, here with its table gone: the result is still a
  // well-formed document.
  ASSERT_STATUS(kSuccess, lib_.getAppletRelationshipInfo(ref, "UIX", &out));
  EXPECT_TRUE(Document(out).wellFormed());
  char* untouched = reinterpret_cast<char*>(this);
  // The file itself opens, so the status is 61 and not the 62 of an unusable database.
  EXPECT_EQ(61, lib_.getInstalledPackagesInfo(ref, &untouched));
  EXPECT_EQ(reinterpret_cast<char*>(this), untouched);
  ASSERT_STATUS(kSuccess, lib_.freeLibraryRef(&ref));
  // The combined document fails as a whole when its package part does, although its applet parts
  // could be empty.
  EXPECT_EQ(61, lib_.getAppletAndPackageInfo(folder_.c_str(), &untouched));
  EXPECT_EQ(reinterpret_cast<char*>(this), untouched);
}

TEST_F(QueryExportsTest, InvalidReferencesAndTheFreeRules) {
  KPSLibraryRef* ref = nullptr;
  EXPECT_STATUS(kInvalidArguments, lib_.createLibraryRef(nullptr, folder_.c_str()));
  EXPECT_STATUS(kInvalidArguments, lib_.createLibraryRef(&ref, nullptr));
  ASSERT_STATUS(kSuccess, lib_.createLibraryRef(&ref, folder_.c_str()));
  // Keeps the old address after the free has cleared ref, to show that the library refuses a
  // reference it no longer holds.
  KPSLibraryRef* stale = ref;
  char* out = reinterpret_cast<char*>(this);
  EXPECT_STATUS(kInvalidArguments, lib_.getInstalledPackagesInfo(ref, nullptr));
  ASSERT_STATUS(kSuccess, lib_.freeLibraryRef(&ref));
  EXPECT_EQ(nullptr, ref);
  // ref is null by now. The free functions answer 2 for a null or stale reference, while the
  // getters below answer 3 for both.
  EXPECT_STATUS(kInvalidLibraryRef, lib_.freeLibraryRef(&ref));
  EXPECT_STATUS(kInvalidLibraryRef, lib_.freeLiraryRef(&stale));
  EXPECT_STATUS(kInvalidArguments, lib_.getInstalledPackagesInfo(nullptr, &out));
  EXPECT_STATUS(kInvalidArguments, lib_.getCurrentPackagesVersion(stale, &out));
  EXPECT_STATUS(kInvalidArguments, lib_.getAppletRegistrationInfo(stale, nullptr, &out));
  EXPECT_STATUS(kInvalidArguments, lib_.getAppletRelationshipInfo(stale, nullptr, &out));
  EXPECT_EQ(reinterpret_cast<char*>(this), out);
  lib_.freeString(nullptr);
}

TEST_F(QueryExportsTest, InstallStatusStartsEmpty) {
  EXPECT_STATUS(kInvalidArguments, lib_.getInstallStatus(nullptr));
  char* status = nullptr;
  ASSERT_STATUS(kSuccess, lib_.getInstallStatus(&status));
  Document doc(status);
  ASSERT_TRUE(doc.wellFormed()) << status;
  // The element itself must exist once, while the next query shows that it has no child elements.
  EXPECT_EQ(1u, doc.strings("/install_result/wqz_params").size());
  EXPECT_TRUE(doc.strings("/install_result/wqz_params/*").empty());
  lib_.freeString(&status);
  EXPECT_EQ(nullptr, status);
}

}  // namespace

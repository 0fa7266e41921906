// Whether products use the installer application, and the start of its removal tool, in a
// temporary root: real product databases of the older installer, real reference markers, and a
// recording removal tool started as a real child process. The tool is started only when nothing
// uses the application and only when nobody but root or the caller can change it or its folder.

#include "install/ProductUsage.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "install/ProductDatabase.h"
#include "tests/database/SqliteTestUtil.h"
#include "tests/install/InstallTestSupport.h"
#include "tests/support/TestRoot.h"
#include "tests/support/WaitFor.h"

namespace kps {
namespace {

// Fixture whose paths all hang off root_, so a case sets up its situation purely by creating,
// altering or removing files there. The started tool is observed only through the record file it
// writes, which is why both tests clear that file between cases.
class ProductUsageTest : public kpstest::RootTest {
 public:
  void SetUp() override { kpstest::logAtInfo(); }

  std::string pdbFile() const { return root_ / "/Library/Application Support/Velmo/tallo/pdb.db"; }
  std::string refs() const {
    return root_ / "/Library/Application Support/Velmo/VelmoQuillet/VQLRefs";
  }
  std::string toolFolder() const { return root_ / "/Applications/Utilities/Velmo Quillet/core"; }
  std::string tool() const { return toolFolder() + "/RemoveVQL"; }
  std::string record() const { return root_ / "/removal-tool.record"; }

  // Adds rows p0, p1 and so on, all in the same state, with the index as install time:
  // writeDatabase(2, 2) inserts ('p0', 2, 0) and ('p1', 2, 1). With 0 payloads the schema exists
  // but the table stays empty. The folder comes first because SQLite does not create missing
  // parent folders.
  void writeDatabase(int payloads, int state = 0) {
    kpstest::makeFolders(pdbFile().substr(0, pdbFile().rfind('/')));
    kpstest::RawDb db(pdbFile());
    for (const std::string& statement : pdbSchemaVersion1Statements()) db.mustExec(statement);
    for (int i = 0; i < payloads; ++i) {
      db.mustExec("INSERT INTO payloads (PayloadID, installState, installTime) VALUES ('p" +
                  std::to_string(i) + "', " + std::to_string(state) + ", " + std::to_string(i) +
                  ")");
    }
  }
  void addMarker(const std::string& name) { kpstest::makeFolders(refs() + "/" + name); }
  // A removal tool that records its arguments; it and its folder as the trust check wants them.
  void writeTool() {
    kpstest::writeFile(tool(), "#!/bin/sh\necho \"$@\" > '" + record() + "'\n");
    // Set explicitly, because the mode a new file or folder gets depends on the umask of the test
    // run.
    ASSERT_EQ(::chmod(tool().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(toolFolder().c_str(), 0755), 0);
  }
  // Polls, since the child may still be running when the call under test returns, and the shell
  // creates the record empty before echo fills it. The exact comparison also fails on any extra
  // argument.
  bool toolRan() {
    return kpstest::waitFor([&] { return kpstest::readFile(record()) == "uninstallVQL\n"; });
  }
  bool toolRanAtAll() const { return std::filesystem::exists(record()); }
};

TEST_F(ProductUsageTest, RemovalToolStartsOnlyWhenNothingUsesTheApplication) {
  struct Case {
    const char* label;
    std::function<void(ProductUsageTest&)> make;
    // 0 when the tool is started, 1 when a payload or marker is found, -1 when the database cannot
    // be used. It is no count: the state 2 case writes two payloads and still expects 1.
    int result;
    // Whether the log must show the reference markers being counted. That is expected only after
    // the database yielded no payload and no error.
    bool refsConsulted;
  };
  const Case cases[] = {
      {"no database, no references folder", [](ProductUsageTest&) {}, 0, true},
      {"database without payloads, references folder without markers",
       [](ProductUsageTest& t) {
         t.writeDatabase(0);
         // An entry without the .vqlref ending must not count as a product.
         t.addMarker("notes.txt");
       },
       0, true},
      {"empty database file", [](ProductUsageTest& t) { kpstest::writeFile(t.pdbFile(), ""); }, 0,
       true},
      {"database without payloads and one marker",
       [](ProductUsageTest& t) {
         t.writeDatabase(0);
         t.addMarker("Product.vqlref");
       },
       1, true},
      {"payload in state 0", [](ProductUsageTest& t) { t.writeDatabase(1, 0); }, 1, false},
      {"payload in state 1", [](ProductUsageTest& t) { t.writeDatabase(1, 1); }, 1, false},
      {"payload in state 2", [](ProductUsageTest& t) { t.writeDatabase(2, 2); }, 1, false},
      {"payload in state 3", [](ProductUsageTest& t) { t.writeDatabase(1, 3); }, 1, false},
      {"newer compatibility version",
       [](ProductUsageTest& t) {
         t.writeDatabase(0);
         // The temporary connection closes at the end of this statement, before the call under
         // test opens the file.
         kpstest::RawDb(t.pdbFile())
             .mustExec(
                 "UPDATE zcm_meta SET value = '7' WHERE key = "
                 "'schema_compatibility_version'");
       },
       -1, false},
      {"a database that is none",
       [](ProductUsageTest& t) { kpstest::writeFile(t.pdbFile(), std::string(2048, 'z')); }, -1,
       false},
      {"a link in place of the database counts as none",
       [](ProductUsageTest& t) {
         // Three payloads sit behind the link, so following it would give 1; the expected 0 shows
         // that it is not followed.
         t.writeDatabase(3);
         ASSERT_EQ(::rename(t.pdbFile().c_str(), (t.pdbFile() + ".real").c_str()), 0);
         ASSERT_EQ(::symlink((t.pdbFile() + ".real").c_str(), t.pdbFile().c_str()), 0);
       },
       0, true},
      {"a dangling link at the references folder: no folder",
       [](ProductUsageTest& t) {
         kpstest::makeFolders(t.refs().substr(0, t.refs().rfind('/')));
         // The relative target resolves beside the link, where nothing of that name is created.
         ASSERT_EQ(::symlink("VQLRefs.gone", t.refs().c_str()), 0);
       },
       0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ec;
    std::filesystem::remove_all(root_ / "/Library", ec);
    // A record left by an earlier case that started the tool would make toolRanAtAll() true in a
    // later case that expects no start.
    std::filesystem::remove(record(), ec);
    writeTool();
    c.make(*this);
    // A failed ASSERT inside a helper or lambda leaves only that function, so the loop has to
    // check for it and stop.
    if (::testing::Test::HasFatalFailure()) return;
    // The log grows across cases; its length at this point separates this case's lines from
    // earlier ones.
    const std::string logBefore = kpstest::libraryLog(root_);
    EXPECT_EQ(uninstallVQLUsingVQLCleanerTool(), c.result);
    if (c.result == 0) {
      EXPECT_TRUE(toolRan());
    } else {
      EXPECT_FALSE(toolRanAtAll());
    }
    const std::string log = kpstest::libraryLog(root_).substr(logBefore.size());
    EXPECT_NE(log.find("Start: Velmo Quillet Uninstall..."), std::string::npos);
    EXPECT_EQ(log.find("Get NON WISP Product count") != std::string::npos, c.refsConsulted);
  }
}

// The tool runs with the caller's rights, so anything another user could change, or a link that
// could lead anywhere, keeps it from starting.
TEST_F(ProductUsageTest, RemovalToolThatOthersCouldChangeIsNotStarted) {
  struct Case {
    const char* label;
    std::function<void(ProductUsageTest&)> spoil;
    // Giving a file to another user takes root rights.
    bool needsRoot;
  };
  const Case cases[] = {
      {"missing", [](ProductUsageTest& t) { ASSERT_EQ(::unlink(t.tool().c_str()), 0); }, false},
      {"writable by its group",
       [](ProductUsageTest& t) { ASSERT_EQ(::chmod(t.tool().c_str(), 0775), 0); }, false},
      {"writable by others",
       [](ProductUsageTest& t) { ASSERT_EQ(::chmod(t.tool().c_str(), 0757), 0); }, false},
      {"its folder writable by others",
       [](ProductUsageTest& t) { ASSERT_EQ(::chmod(t.toolFolder().c_str(), 0777), 0); }, false},
      {"a link to a proper tool",
       [](ProductUsageTest& t) {
         // The renamed file keeps its owner and mode 0755, leaving the link itself as the only
         // reason to refuse.
         const std::string real = t.toolFolder() + "/RemoveVQL.real";
         ASSERT_EQ(::rename(t.tool().c_str(), real.c_str()), 0);
         ASSERT_EQ(::symlink(real.c_str(), t.tool().c_str()), 0);
       },
       false},
      {"owned by another user",
       [](ProductUsageTest& t) {
         const passwd* other = ::getpwnam(kpstest::otherUserName().c_str());
         ASSERT_NE(other, nullptr);
         ASSERT_EQ(::chown(t.tool().c_str(), other->pw_uid, other->pw_gid), 0);
       },
       true},
      {"its folder owned by another user",
       [](ProductUsageTest& t) {
         const passwd* other = ::getpwnam(kpstest::otherUserName().c_str());
         ASSERT_NE(other, nullptr);
         // The tool inside still belongs to the caller, so this case depends on the folder's owner
         // alone.
         ASSERT_EQ(::chown(t.toolFolder().c_str(), other->pw_uid, other->pw_gid), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.needsRoot && !kpstest::runningAsRoot()) {
      std::printf("skipped without root: %s\n", c.label);
      // Skips just this case; GTEST_SKIP would end the whole test.
      continue;
    }
    std::error_code ec;
    // writeTool() resets modes but not owners, so the folder is made anew to drop whatever the
    // previous case changed.
    std::filesystem::remove_all(toolFolder(), ec);
    std::filesystem::remove(record(), ec);
    writeTool();
    c.spoil(*this);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(uninstallVQLUsingVQLCleanerTool(), -6);
    EXPECT_FALSE(toolRanAtAll());
  }
  // The same tool, put right, starts.
  std::error_code ec;
  std::filesystem::remove_all(toolFolder(), ec);
  writeTool();
  // Shows that the refusals above came from the spoiled state and not from the common setup.
  EXPECT_EQ(uninstallVQLUsingVQLCleanerTool(), 0);
  EXPECT_TRUE(toolRan());
}

}  // namespace
}  // namespace kps

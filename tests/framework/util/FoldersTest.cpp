// Well-known folders: every id resolves under the simulated root, the console user's folders
// under "<root>/Users/<name>", owned by that user, without switching the process's user.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "framework/util/FileUtils.h"
#include "platform/SelfPath.h"
#include "platform/Users.h"
#include "tests/support/TestRoot.h"

namespace {

using ruxe::FolderId;
namespace FileUtils = ruxe::FileUtils;

// The console user for the tests that need one other than the process's user. The ownership test
// also spells this name out in a path, so the two have to change together.
constexpr const char* kOtherUser = "nobody";
// Put into the out text before a call that should fail, to show that nothing was written.
constexpr const char* kUntouched = "untouched";

struct FolderCase {
  int id;
  const char* macPath;  // "~" stands for "/Users/<console user>", "=" for the process's home
};

// The paths are compared as exact texts, so the trailing slash of ids 24 and 30 is part of the
// expected result. Ids 16 and 17 are not listed because they depend on the program's own path, and
// the remaining gaps are ids that have no folder; both groups have their own tests below.
const FolderCase kFolderCases[] = {
    {0, "/Applications"},
    {2, "/Library/Application Support"},
    {3, "/Library/Application Support"},
    {9, "="},
    {10, "~/Documents"},
    {12, "~/Library/Application Support"},
    {13, "/Users/Shared"},
    {15, "/tmp"},
    {18, "/Library/Application Support/Velmo"},
    {19, "~/Library/Application Support/Velmo"},
    {20, "/Users/Shared/Velmo"},
    {21, "/Library/Application Support/Velmo/RUXE"},
    {22, "~/Library/Application Support/Velmo/RUXE"},
    {23, "/Users/Shared/Velmo/RUXE"},
    {24, "/Applications/Utilities/Velmo Quillet/"},
    {25, "/Library/Application Support/Velmo/RUXE/TKApp"},
    {26, "~/Library/Application Support/Velmo/RUXE/TKApp"},
    {27, "/Library/Application Support/Velmo/VelmoQuillet/VQLRefs"},
    {28, "/Library/Application Support/Velmo/VHTRefs"},
    {29, "/Library/Application Support/Velmo/Velmo Hearth"},
    {30, "/Applications/Utilities/Velmo Cirrova/"},
    {31, "/Library/Preferences"},
    {32, "~/Library/Logs"},
};

// The ids whose path starts with "~" in the table above. A new entry of that kind has to be added
// here too, or its ownership goes unchecked.
const int kConsoleUserIds[] = {10, 12, 19, 22, 26, 32};

// Turns a table path into a full one under the root. For the console user "nobody", "~/Documents"
// drops its first character and becomes "<root>/Users/nobody/Documents".
std::string expectedPath(const kpstest::TestRoot& root, const std::string& consoleUser,
                         const std::string& processUser, const std::string& macPath) {
  if (macPath == "=") return root / ("/Users/" + processUser);
  if (macPath[0] == '~') return root / ("/Users/" + consoleUser + macPath.substr(1));
  return root / macPath;
}

// The id gives no folder and leaves out as it was.
void expectNoFolder(int id) {
  SCOPED_TRACE("id " + std::to_string(id));
  std::string out = kUntouched;
  // The cast lets plain numbers through, so values without a named id can be tried as well.
  EXPECT_FALSE(FileUtils::getFolderPath(static_cast<FolderId>(id), out));
  EXPECT_EQ(out, kUntouched);
}

class FoldersTest : public kpstest::RootTest {
 protected:
  // The variable belongs to the whole process. A failed ASSERT leaves the test before its own
  // cleanup line, so the value is also cleared here to keep it out of the next test.
  void TearDown() override { ::unsetenv("KPS_PROGRAM_PATH"); }

  void expectAllFolders(const std::string& consoleUser) {
    for (const FolderCase& c : kFolderCases) {
      SCOPED_TRACE("id " + std::to_string(c.id));
      std::string out;
      ASSERT_TRUE(FileUtils::getFolderPath(static_cast<FolderId>(c.id), out));
      EXPECT_EQ(out, expectedPath(root_, consoleUser, root_.userName(), c.macPath));
    }
  }
};

TEST_F(FoldersTest, EveryIdResolvesUnderTheRootForTheConsoleUser) {
  expectAllFolders(root_.userName());
}

TEST_F(FoldersTest, NamedConsoleUserFoldersAreTheirsAndTheProcessKeepsItsUser) {
  ::setenv("KPS_CONSOLE_USER", kOtherUser, 1);
  kps::platform::UserInfo other;
  ASSERT_TRUE(kps::platform::lookupUser(kOtherUser, other));
  // Taken before the lookups and compared after them, so a call that switched to the console user
  // and did not switch back would be noticed.
  const uid_t euidBefore = ::geteuid();
  expectAllFolders(kOtherUser);
  EXPECT_EQ(::geteuid(), euidBefore);
  // Without root the process cannot give folders to another user, so only the paths above can be
  // checked.
  if (!kpstest::runningAsRoot()) {
    GTEST_SKIP() << "ownership by the console user needs root; paths were checked";
  }
  for (const int id : kConsoleUserIds) {
    SCOPED_TRACE("id " + std::to_string(id));
    std::string out;
    ASSERT_TRUE(FileUtils::getFolderPath(static_cast<FolderId>(id), out));
    // The loop cuts off one component at a time and stops at the length of the home path. For id
    // 22 it visits RUXE, Velmo, "Application Support" and Library. A level that does not exist is
    // skipped and the climb goes on to its parent.
    std::string path = out;
    // The folder itself (when created) and each folder between it and the home are the user's.
    for (; path.size() > (root_ / "/Users/nobody").size(); path = path.substr(0, path.rfind('/'))) {
      struct stat info {};
      if (::stat(path.c_str(), &info) != 0) continue;  // suffix folders are not created
      EXPECT_EQ(info.st_uid, other.uid) << path;
    }
  }
}

TEST_F(FoldersTest, UnknownConsoleUserFallsBackToTheProcessUser) {
  ::setenv("KPS_CONSOLE_USER", "kps-no-such-user", 1);
  std::string out;
  ASSERT_TRUE(FileUtils::getFolderPath(ruxe::kConsoleUserDocumentsFolder, out));
  EXPECT_EQ(out, root_ / ("/Users/" + root_.userName() + "/Documents"));
}

// Covers the gaps between the known ids, the first numbers past the last one, and a few far-off
// and negative values.
TEST_F(FoldersTest, IdsWithoutAFolderFailAndLeaveOutAlone) {
  const int ids[] = {1, 4, 5, 6, 7, 8, 11, 14, 33, 34, 1000, -1, -32765};
  for (const int id : ids) expectNoFolder(id);
}

// A base folder that cannot be made fails the id: never a suffix alone ("/Velmo Cirrova/").
TEST_F(FoldersTest, UnresolvableBaseFailsInsteadOfGivingARootPath) {
  struct Blocked {
    const char* fileInTheWay;
    // The size is fixed, so rows with fewer ids repeat one of their own. An omitted entry would
    // become 0, the id of "/Applications", which is not blocked in the other rows and would make
    // them fail.
    int ids[4];
  };
  const Blocked cases[] = {
      {"/Applications", {0, 24, 30, 0}},
      {"/Library", {18, 21, 27, 29}},
      {"/Users/Shared", {13, 20, 23, 13}},
  };
  for (const Blocked& c : cases) {
    SCOPED_TRACE(c.fileInTheWay);
    // A regular file takes the place of the base folder, so the base cannot be created. It is
    // removed at the end of the round so that each row blocks just one base.
    kpstest::writeFile(root_ / c.fileInTheWay, "not a folder");
    for (const int id : c.ids) expectNoFolder(id);
    ASSERT_EQ(::unlink((root_ / c.fileInTheWay).c_str()), 0);
  }
}

TEST_F(FoldersTest, ConsoleUserFolderIsNeverMadeThroughALinkInTheHome) {
  const std::string home = root_ / ("/Users/" + root_.userName());
  const std::string outside = root_ / "/outside";
  kpstest::makeFolders(home);
  kpstest::makeFolders(outside);
  // The home's own Library leads out of the home. The ids below all pass through it; id 10,
  // Documents, does not and is therefore left out.
  ASSERT_EQ(::symlink(outside.c_str(), (home + "/Library").c_str()), 0);
  const int ids[] = {12, 19, 22, 26, 32};
  for (const int id : ids) expectNoFolder(id);
  // Failing is not enough: no folder may have been created behind the link before the call gave
  // up.
  EXPECT_TRUE(FileUtils::isFolderEmpty(outside));
}

TEST_F(FoldersTest, LogsFolderIsPrivateAndASecondCallChangesNothing) {
  std::string out;
  ASSERT_TRUE(FileUtils::getFolderPath(ruxe::kConsoleUserLogsFolder, out));
  const std::string library = root_ / ("/Users/" + root_.userName() + "/Library");
  struct stat first {};
  ASSERT_EQ(::stat(out.c_str(), &first), 0);
  // Both the logs folder and the Library created on the way to it must be closed to other users,
  // so the mode is checked at both levels.
  EXPECT_EQ(first.st_mode & 07777, 0700u);
  struct stat libraryInfo {};
  ASSERT_EQ(::stat(library.c_str(), &libraryInfo), 0);
  EXPECT_EQ(libraryInfo.st_mode & 07777, 0700u);
  // A file left between the two calls. If the second call removed and recreated the folder, the
  // file would be gone and the inode number would probably differ.
  kpstest::writeFile(out + "/kept.log", "line");

  std::string again;
  ASSERT_TRUE(FileUtils::getFolderPath(ruxe::kConsoleUserLogsFolder, again));
  EXPECT_EQ(again, out);
  struct stat second {};
  ASSERT_EQ(::stat(again.c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(kpstest::readFile(out + "/kept.log"), "line");
}

TEST_F(FoldersTest, ProgramPathIsTheBundleOrTheBareExecutable) {
  struct ProgramCase {
    const char* executable;  // KPS_PROGRAM_PATH
    const char* program;     // id 16, under the root
    const char* folder;      // id 17, under the root
  };
  // An executable in "Contents/MacOS" of a bundle is reported as the bundle, and the folder is the
  // one that holds the bundle. The last row has the same ending but no bundle folder in front of
  // it, so cutting it off would leave an empty path; the executable itself is reported.
  const ProgramCase cases[] = {
      {"/Applications/Example.app/Contents/MacOS/Example", "/Applications/Example.app",
       "/Applications"},
      {"/usr/local/bin/tool", "/usr/local/bin/tool", "/usr/local/bin"},
      {"/Contents/MacOS/tool", "/Contents/MacOS/tool", "/Contents/MacOS"},
  };
  for (const ProgramCase& c : cases) {
    SCOPED_TRACE(c.executable);
    ::setenv("KPS_PROGRAM_PATH", c.executable, 1);
    std::string program;
    std::string folder;
    ASSERT_TRUE(FileUtils::getFolderPath(ruxe::kProgramPath, program));
    ASSERT_TRUE(FileUtils::getFolderPath(ruxe::kProgramFolder, folder));
    EXPECT_EQ(program, root_ / c.program);
    EXPECT_EQ(folder, root_ / c.folder);
  }
  ::unsetenv("KPS_PROGRAM_PATH");
  // With the variable cleared, the result is the real path of the running test program, without
  // the simulated root in front of it.
  std::string self;
  ASSERT_TRUE(kps::platform::selfExecutablePath(self));
  std::string program;
  std::string folder;
  ASSERT_TRUE(FileUtils::getFolderPath(ruxe::kProgramPath, program));
  ASSERT_TRUE(FileUtils::getFolderPath(ruxe::kProgramFolder, folder));
  EXPECT_EQ(program, self);
  EXPECT_EQ(folder, self.substr(0, self.rfind('/')));
}

}  // namespace

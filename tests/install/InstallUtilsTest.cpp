/*
 * Runs the installer's folder helpers on real files below a test root: making folders, numbered
 * and hidden backups, moves, symbolic links, ownership, permissions and quarantine attributes.
 * Tests put a small tree in place, call a helper and read names, contents, modes or owners back.
 * Failures and races that real files cannot produce on demand come from a FaultyEnv given as the
 * last argument, which fails chosen calls or runs a hook just before a call. Tests that fail each
 * step in turn raise the number of the failing call until nothing was injected. InstallUtilsTest
 * fixes the umask on which the expected modes depend, and FolderUtilsTest adds a common parent
 * path.
 */
#include "install/InstallUtils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "platform/Users.h"
#include "tests/support/FaultyEnv.h"
#include "tests/support/TestRoot.h"

namespace kps {
namespace {

namespace fs = std::filesystem;
using kpstest::EnvCall;
using kpstest::FaultyEnv;

// Follows links, so the mode of a link is that of its target. A path that cannot be examined gives
// 0, which differs from the modes expected below and so fails the comparison.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// The names in a folder, sorted.
std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  // With an error code, a folder that cannot be opened gives an empty set instead of an exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// The umask is a setting of the process and decides what mkdir leaves of a mode, so each test runs
// under 022 and the former mask is put back afterwards. Without this the expected modes would
// depend on the shell that started the run.
class InstallUtilsTest : public kpstest::RootTest {
 protected:
  void SetUp() override { previousMask_ = ::umask(022); }
  void TearDown() override { ::umask(previousMask_); }
  mode_t previousMask_ = 0;
};

TEST_F(InstallUtilsTest, DirectoryExistsOnlyForFolders) {
  const std::string folder = root_ / "/folder";
  kpstest::makeFolders(folder);
  kpstest::writeFile(root_ / "/file", "x");
  fs::create_symlink(folder, root_ / "/link");
  struct Case {
    const char* label;
    std::string path;
    bool exists;
  };
  // The check looks through links, so a link to a folder counts as a folder, while a plain file
  // and an empty path do not.
  const Case kCases[] = {
      {"folder", folder, true},
      {"file", root_ / "/file", false},
      {"missing", root_ / "/none", false},
      {"link to a folder", root_ / "/link", true},
      {"empty", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.exists, utilDirectoryExists(c.path));
  }
}

TEST_F(InstallUtilsTest, MakeDirectoryPathCreatesParentsWithTheMode) {
  // A null path is refused with false instead of being read.
  EXPECT_FALSE(makeDirectoryPath(nullptr, kKeepOwnerOrGroup, kKeepOwnerOrGroup, 0775));
  const std::string deep = root_ / "/a/b/c";
  ASSERT_TRUE(makeDirectoryPath(deep.c_str(), kKeepOwnerOrGroup, kKeepOwnerOrGroup, 0775));
  for (const std::string& folder : {root_ / "/a", root_ / "/a/b", deep}) {
    SCOPED_TRACE(folder);
    EXPECT_TRUE(fs::is_directory(folder));
    // The mode asked for is 0775, and the umask 022 takes the group's write bit away: 0775 without
    // 022 is 0755. This holds for the parents made on the way as well.
    EXPECT_EQ(0755u, modeOf(folder)) << "the umask applies to mkdir";
  }
  // An existing path counts as made; with owner or group left alone nothing else changes.
  ASSERT_EQ(0, ::chmod(deep.c_str(), 0700));
  // Group 0 is given but the owner is to be kept, and one kept value is enough to leave an
  // existing folder alone: it stays at 0700 instead of becoming 0775.
  EXPECT_TRUE(makeDirectoryPath(deep.c_str(), kKeepOwnerOrGroup, 0, 0775));
  EXPECT_EQ(0700u, modeOf(deep));
  kpstest::writeFile(root_ / "/file", "x");
  // A plain file stands where a parent folder is needed, so the folder below it cannot be made.
  EXPECT_FALSE(
      makeDirectoryPath((root_ / "/file/sub").c_str(), kKeepOwnerOrGroup, kKeepOwnerOrGroup, 0775));
}

TEST_F(InstallUtilsTest, MakeDirectoryPathSetsOwnerGroupAndMode) {
  if (!kpstest::runningAsRoot()) {
    GTEST_SKIP() << "changing the owner to root needs root";
  }
  const std::string existing = root_ / "/existing";
  kpstest::makeFolders(existing);
  ASSERT_EQ(0, ::chmod(existing.c_str(), 0700));
  // With both owner and group given, a folder that exists already is changed too, unlike in the
  // test above where one of them was kept.
  ASSERT_TRUE(makeDirectoryPath(existing.c_str(), kCommonFolderOwner, kCommonFolderGroup,
                                kCommonFolderMode));
  struct stat info {};
  ASSERT_EQ(0, ::stat(existing.c_str(), &info));
  EXPECT_EQ(0u, info.st_uid);
  EXPECT_EQ(kCommonFolderGroup, info.st_gid);
  // The group's write bit is there although the umask is 022, so the mode was set explicitly and
  // not left to mkdir.
  EXPECT_EQ(0775u, info.st_mode & 07777);
}

TEST_F(InstallUtilsTest, DefaultFolderPermissions) {
  const std::string installer = root_ / "/Applications/Utilities/Velmo Quillet";
  const std::string ruxe = root_ / "/Library/Application Support/Velmo/RUXE";
  const std::string tkapp = ruxe + "/TKApp";
  // The last folder is missing: its failure decides the result, the others are still done.
  for (const std::string& folder : {installer, ruxe}) {
    kpstest::makeFolders(folder);
    // 0700 differs from the expected 0755, so the checks below can only pass if the call changed
    // the mode.
    ASSERT_EQ(0, ::chmod(folder.c_str(), 0700));
  }
  EXPECT_FALSE(utilSetDefaultFolderPermissions());
  EXPECT_EQ(0755u, modeOf(installer));
  EXPECT_EQ(0755u, modeOf(ruxe));
  kpstest::makeFolders(tkapp);
  ASSERT_EQ(0, ::chmod(tkapp.c_str(), 0700));
  EXPECT_TRUE(utilSetDefaultFolderPermissions());
  EXPECT_EQ(0755u, modeOf(tkapp));

  // A link put in place of a folder: its target keeps its mode (also as root).
  const std::string victim = root_ / "/victim";
  kpstest::makeFolders(victim);
  ASSERT_EQ(0, ::chmod(victim.c_str(), 0700));
  fs::remove_all(tkapp);
  fs::create_symlink(victim, tkapp);
  // The link makes the whole call report failure, even though the two other folders are still in
  // place.
  EXPECT_FALSE(utilSetDefaultFolderPermissions());
  EXPECT_EQ(0700u, modeOf(victim));
}

}  // namespace
}  // namespace kps

namespace kps {
namespace {

// The parent path is built from root_ while the object is constructed, which works because base
// class members are initialized first. The folder itself is not made here; each test creates what
// it needs.
class FolderUtilsTest : public InstallUtilsTest {
 protected:
  std::string parent_ = root_ / "/parent";
};

// A numbered backup takes the next number and deletes nothing: a sibling named like a backup may
// be another package's folder, and only the run that recorded a backup may delete it.
TEST_F(FolderUtilsTest, NumberedBackupTakesTheNextNumberAndDeletesNothing) {
  kpstest::writeFile(parent_ + "/A/file", "current");
  // Only A_bkp1 and A_bkp7 count as backups of A. The others each miss the pattern in one way:
  // another prefix, no number, text after the number, a leading dot or an unrelated name.
  const std::set<std::string> others = {"A_bkp1",     "A_bkp7", "XA_bkp3", "A_bkpx", "A_bkp",
                                        "A_bkp2junk", ".A_bkp", "docs",    "B_bkp9"};
  for (const char* other : {"A_bkp1/x", "A_bkp7/y/z", "XA_bkp3/keep", "A_bkpx/keep", "A_bkp/keep",
                            "A_bkp2junk/keep", ".A_bkp/keep", "docs/DATA_bkp.txt", "B_bkp9/keep"}) {
    kpstest::writeFile(parent_ + "/" + other, "other");
  }
  // The next number is the highest one plus one, 7 + 1 = 8; the gap from 2 to 6 is not filled.
  // Asking for the name reserves nothing, so the backup below gets the same one.
  EXPECT_EQ(parent_ + "/A_bkp8", utilNextNumberedBackup(parent_ + "/A"));
  std::string backup;
  ASSERT_TRUE(utilBackupFolder(parent_ + "/A", backup, true, true));
  EXPECT_EQ(parent_ + "/A_bkp8", backup);
  EXPECT_EQ("current", kpstest::readFile(backup + "/file"));
  std::set<std::string> expected = others;
  expected.insert("A_bkp8");
  // The sets must be equal, so this also shows that A itself has left its place: a backup moves
  // the folder and does not copy it.
  EXPECT_EQ(expected, namesIn(parent_)) << "every other folder stays";
  EXPECT_EQ("other", kpstest::readFile(parent_ + "/A_bkp7/y/z"));

  // The next numbered backup counts from the one just made.
  kpstest::writeFile(parent_ + "/A/file", "newer");
  // A had to be written again first, since the backup before moved it away.
  ASSERT_TRUE(utilBackupFolder(parent_ + "/A", backup, true, true));
  EXPECT_EQ(parent_ + "/A_bkp9", backup);
  EXPECT_EQ("current", kpstest::readFile(parent_ + "/A_bkp8/file"));

  // A backup to a recorded name never replaces what holds that name.
  kpstest::writeFile(parent_ + "/A/file", "newest");
  // The name is taken, so the call fails and both folders keep their contents; a free name such as
  // A_bkp10 below is accepted.
  EXPECT_FALSE(utilBackupFolderAt(parent_ + "/A", parent_ + "/A_bkp8"));
  EXPECT_EQ("current", kpstest::readFile(parent_ + "/A_bkp8/file"));
  EXPECT_EQ("newest", kpstest::readFile(parent_ + "/A/file"));
  ASSERT_TRUE(utilBackupFolderAt(parent_ + "/A", parent_ + "/A_bkp10"));
  EXPECT_EQ("newest", kpstest::readFile(parent_ + "/A_bkp10/file"));

  // Nothing to back up: true, empty path, nothing moved.
  backup = "untouched?";
  EXPECT_TRUE(utilBackupFolder(parent_ + "/missing", backup, true, true));
  EXPECT_EQ("", backup);
}

// The listing the next run's recoveries restore from: the newest is the largest number, not the
// last name in any order, and only names a numbered backup could have count.
TEST_F(FolderUtilsTest, NumberedBackupsListedByTheirNumber) {
  // The parent folder does not exist yet, and the listing is then empty.
  EXPECT_TRUE(utilNumberedBackups(parent_ + "/A").all.empty());
  // Three names count: 9, 10 and 010. The longest number is 2^64 - 1, the largest 64-bit value,
  // after which no next number exists, so that name is left out like the ones that miss the
  // pattern.
  for (const char* name : {"A_bkp9", "A_bkp10", "A_bkp010", "A_bkp", "A_bkpx", "A_bkp3junk",
                           ".A_bkp", ".A_bkp4", "XA_bkp99", "A_bkp18446744073709551615"}) {
    kpstest::writeFile(parent_ + "/" + name + "/file", name);
  }
  // A trailing slash must not change which folder is meant.
  for (const std::string& folder : {parent_ + "/A", parent_ + "/A/"}) {
    const NumberedBackups backups = utilNumberedBackups(folder);
    EXPECT_EQ(
        (std::set<std::string>{parent_ + "/A_bkp9", parent_ + "/A_bkp10", parent_ + "/A_bkp010"}),
        std::set<std::string>(backups.all.begin(), backups.all.end()));
    // Sorted as text, A_bkp9 would come last; by number 10 is the highest.
    EXPECT_EQ(10u, backups.highest);
    // A_bkp10 and A_bkp010 both read as 10, so either may be reported as the newest.
    EXPECT_TRUE(backups.newest == parent_ + "/A_bkp10" || backups.newest == parent_ + "/A_bkp010")
        << backups.newest;
  }
}

TEST_F(FolderUtilsTest, HiddenBackupNeverBlockedAndNeverLosesAStaleCopy) {
  struct Case {
    const char* label;
    const char* stale;  // what sits at ".A_bkp" before: nullptr nothing, "" empty folder
    const char* expectedName;
    bool staleKept;
  };
  // An empty leftover holds nothing worth keeping and gives its name up. One with contents may be
  // the only copy of something, so the new backup moves on to ".A_bkp2".
  const Case kCases[] = {
      {"no earlier backup", nullptr, ".A_bkp", false},
      {"an empty stale backup is removed", "", ".A_bkp", false},
      {"a stale backup with contents stays; a free name is taken", "only copy", ".A_bkp2", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::error_code ec;
    // Each case starts from an empty parent, or the leftovers of the case before would change
    // which name is free.
    fs::remove_all(parent_, ec);
    kpstest::writeFile(parent_ + "/A/file", "current");
    if (c.stale != nullptr && *c.stale == '\0') kpstest::makeFolders(parent_ + "/.A_bkp");
    if (c.stale != nullptr && *c.stale != '\0') kpstest::writeFile(parent_ + "/.A_bkp/f", c.stale);
    std::string backup;
    // With the last flag false the backup gets the hidden name; the numbered tests pass true
    // there. The trailing slash checks that the name is still taken from "A".
    ASSERT_TRUE(utilBackupFolder(parent_ + "/A/", backup, false, false));
    EXPECT_EQ(parent_ + "/" + c.expectedName, backup);
    EXPECT_EQ("current", kpstest::readFile(backup + "/file"));
    // The original place must be free, since that is where the new version goes and where the
    // restore below puts the folder back.
    EXPECT_FALSE(fs::exists(parent_ + "/A"));
    if (c.staleKept) {
      EXPECT_EQ(c.stale, kpstest::readFile(parent_ + "/.A_bkp/f"));
    }
    ASSERT_TRUE(utilRestoreFolder(backup, parent_ + "/A"));
    EXPECT_EQ("current", kpstest::readFile(parent_ + "/A/file"));
  }
}

// Every file-system step of a numbered backup fails in turn: the folder is then either whole at
// its place (false) or whole at its backup (true), and older backups stay in either case.
TEST_F(FolderUtilsTest, NumberedBackupWithEveryStepFailingInTurn) {
  // Each kind of call is failed at its first use, then its second and so on, with the tree rebuilt
  // every time. If a backup made three calls of a kind, rounds one to three would each fail one of
  // them and round four would run without a failure.
  for (const EnvCall kind :
       {EnvCall::kStat, EnvCall::kRemove, EnvCall::kRename, EnvCall::kRemoveTree}) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(kpstest::envCallName(kind)) + " #" + std::to_string(nth));
      std::error_code ec;
      fs::remove_all(parent_, ec);
      kpstest::writeFile(parent_ + "/A/file", "current");
      kpstest::writeFile(parent_ + "/A_bkp1/old", "old");
      // A plain file holds a name of the backup pattern, so the numbering also has to cope with an
      // item that is not a folder.
      kpstest::writeFile(parent_ + "/A_bkp2", "stale file");
      FaultyEnv env;
      env.failNth(kind, nth);
      std::string backup = "before";
      const bool ok = utilBackupFolder(parent_ + "/A", backup, false, true, env);
      // Success is allowed although a step failed, since the helper may recover from it. What
      // counts is that the result and the place of the folder agree.
      if (ok) {
        EXPECT_EQ("current", kpstest::readFile(backup + "/file"));
        EXPECT_FALSE(fs::exists(parent_ + "/A"));
      } else {
        EXPECT_EQ("before", backup) << "the out path is written only on success";
        EXPECT_EQ("current", kpstest::readFile(parent_ + "/A/file"));
      }
      EXPECT_EQ("old", kpstest::readFile(parent_ + "/A_bkp1/old")) << "older backups stay";
      // Nothing injected means that there is no nth call of this kind. The loop ends only here,
      // after the checks, so the run without a failure is checked as well.
      if (env.injected() == 0) break;
    }
  }
}

TEST_F(FolderUtilsTest, RenameReplacingAndMove) {
  kpstest::writeFile(parent_ + "/src/file", "s");
  kpstest::makeFolders(parent_ + "/empty");
  kpstest::writeFile(parent_ + "/full/file", "f");
  // A folder with contents is not replaced and both sides stay whole, while the empty folder below
  // gives way to the source.
  EXPECT_FALSE(utilRenameReplacingPath(parent_ + "/src", parent_ + "/full"));
  EXPECT_EQ("f", kpstest::readFile(parent_ + "/full/file"));
  EXPECT_EQ("s", kpstest::readFile(parent_ + "/src/file"));
  ASSERT_TRUE(utilRenameReplacingPath(parent_ + "/src", parent_ + "/empty"));
  EXPECT_EQ("s", kpstest::readFile(parent_ + "/empty/file"));

  // A move never replaces anything.
  EXPECT_FALSE(utilMovePathToPath(parent_ + "/empty", parent_ + "/full"));
  EXPECT_EQ("f", kpstest::readFile(parent_ + "/full/file"));
  EXPECT_TRUE(utilMovePathToPath(parent_ + "/none", parent_ + "/x")) << "a missing source is done";
  ASSERT_TRUE(utilMovePathToPath(parent_ + "/empty", parent_ + "/moved"));
  EXPECT_EQ("s", kpstest::readFile(parent_ + "/moved/file"));

  // Across volumes: copied, then the source removed; a failed copy leaves the source whole.
  FaultyEnv env;
  // EXDEV is what a rename across file systems reports, so the move has to fall back to copying
  // although both paths lie on one volume here.
  env.failAll(EnvCall::kRenameNoReplace, EXDEV);
  // Only the first copy fails. The second move below uses the same env, whose count has gone past
  // it, so its copy succeeds.
  env.failNth(EnvCall::kCopyTree, 1, ENOSPC);
  EXPECT_FALSE(utilMovePathToPath(parent_ + "/moved", parent_ + "/other", env));
  EXPECT_EQ("s", kpstest::readFile(parent_ + "/moved/file"));
  // Nothing of the failed copy may remain at the destination, or the next attempt would find the
  // name taken.
  EXPECT_FALSE(fs::exists(parent_ + "/other"));
  ASSERT_TRUE(utilMovePathToPath(parent_ + "/moved", parent_ + "/other", env));
  EXPECT_EQ("s", kpstest::readFile(parent_ + "/other/file"));
  EXPECT_FALSE(fs::exists(parent_ + "/moved"));

  // A source that cannot be examined is a failure, never a source already moved.
  FaultyEnv blind;
  // EACCES says nothing about whether the source exists. Reading it as missing would report the
  // move as done, as for "/none" above, while the data is still at the old place.
  blind.failNth(EnvCall::kStat, 1, EACCES);
  EXPECT_FALSE(utilMovePathToPath(parent_ + "/other", parent_ + "/third", blind));
  EXPECT_EQ("s", kpstest::readFile(parent_ + "/other/file"));
  EXPECT_FALSE(fs::exists(parent_ + "/third"));
}

TEST_F(FolderUtilsTest, SymbolicLinkWithBackupAndRestore) {
  const std::string target = root_ / "/Applications/Target.app";
  kpstest::makeFolders(target);
  const std::string links = root_ / "/links";
  kpstest::makeFolders(links);
  // The link's own name loses its ".app" ending; the target keeps it.
  ASSERT_TRUE(utilCreateSymbolicLink(target, links + "/Uninstall.app"));
  EXPECT_EQ(target, fs::read_symlink(links + "/Uninstall").string()) << "made without \".app\"";

  // What was there is backed up; the link replaces it.
  kpstest::writeFile(links + "/Old/file", "old");
  ASSERT_TRUE(utilCreateSymbolicLink(target, links + "/Old"));
  EXPECT_TRUE(fs::is_symlink(links + "/Old"));
  EXPECT_EQ("old", kpstest::readFile(links + "/.Old_bkp/file")) << "a backup with contents stays";
  // Again: the stale backup neither blocks the link nor is lost.
  ASSERT_TRUE(fs::remove(links + "/Old"));
  // The path holds a folder again, so this call needs a second backup, and since .Old_bkp has
  // contents the new one goes to .Old_bkp2.
  kpstest::writeFile(links + "/Old/file", "second");
  ASSERT_TRUE(utilCreateSymbolicLink(target, links + "/Old"));
  EXPECT_EQ("old", kpstest::readFile(links + "/.Old_bkp/file"));
  EXPECT_EQ("second", kpstest::readFile(links + "/.Old_bkp2/file"));

  // The link cannot be made: the old item is put back (also as root, where no permission fails).
  kpstest::writeFile(links + "/Kept/file", "kept");
  FaultyEnv env;
  env.failNth(EnvCall::kSymlink, 1, EIO);
  EXPECT_FALSE(utilCreateSymbolicLink(target, links + "/Kept", env));
  EXPECT_EQ("kept", kpstest::readFile(links + "/Kept/file"));
  // The backup was moved back and not copied, so no hidden folder stays behind.
  EXPECT_FALSE(fs::exists(links + "/.Kept_bkp"));

  // Another process puts its file at the link's path in the meantime: that file is not ours to
  // remove when our link fails.
  FaultyEnv racing;
  // The hook runs just before the link is made, so the name was still free when the helper looked
  // at it and is taken when it acts.
  racing.beforeCall = [&](EnvCall kind, const std::string& path) {
    if (kind == EnvCall::kSymlink) kpstest::writeFile(path, "theirs");
  };
  EXPECT_FALSE(utilCreateSymbolicLink(target, links + "/Fresh", racing));
  EXPECT_EQ("theirs", kpstest::readFile(links + "/Fresh"));

  // Starts as true so that the check after the failed call shows the value was written, not merely
  // left alone.
  bool isLink = true;
  EXPECT_FALSE(utilIsSymbolicLink(links + "/none", isLink));
  EXPECT_FALSE(isLink);
  ASSERT_TRUE(utilIsSymbolicLink(links + "/Uninstall", isLink));
  EXPECT_TRUE(isLink);
  // An item that exists but is no link is a successful answer of false, unlike the missing path
  // above.
  ASSERT_TRUE(utilIsSymbolicLink(links + "/Kept", isLink));
  EXPECT_FALSE(isLink);
}

// Every file-system step of a link replacing a folder fails in turn: afterwards the old folder
// is whole at its place (false), or the link is there and the old folder whole in its backup.
TEST_F(FolderUtilsTest, SymbolicLinkWithEveryStepFailingInTurn) {
  const std::string target = root_ / "/target";
  kpstest::makeFolders(target);
  const std::string links = root_ / "/links";
  // The same scheme as for the numbered backup: the failing call moves on by one until none is
  // left to fail.
  for (const EnvCall kind :
       {EnvCall::kStat, EnvCall::kRemove, EnvCall::kRename, EnvCall::kSymlink}) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(kpstest::envCallName(kind)) + " #" + std::to_string(nth));
      std::error_code ec;
      fs::remove_all(links, ec);
      kpstest::writeFile(links + "/Old/file", "old");
      FaultyEnv env;
      env.failNth(kind, nth);
      // The ".app" ending is dropped, so the link's path is the folder "Old" that was just
      // written, and that folder has to be backed up first.
      if (utilCreateSymbolicLink(target, links + "/Old.app", env)) {
        EXPECT_EQ(target, fs::read_symlink(links + "/Old").string());
        EXPECT_EQ("old", kpstest::readFile(links + "/.Old_bkp/file"));
      } else {
        // After a failure neither the link nor a half-moved folder may be left at the path.
        EXPECT_FALSE(fs::is_symlink(links + "/Old"));
        EXPECT_EQ("old", kpstest::readFile(links + "/Old/file"));
      }
      if (env.injected() == 0) break;
    }
  }
}

// The owner given by a test: root's when root, else the test's own (which a user may set).
struct Owner {
  std::uint32_t uid = static_cast<std::uint32_t>(::getuid());
  std::uint32_t gid = static_cast<std::uint32_t>(::getgid());
};

TEST_F(FolderUtilsTest, MakeDirectoryPathNeverActsThroughALink) {
  const Owner owner;
  const std::string victim = root_ / "/victim";
  kpstest::makeFolders(victim);
  ASSERT_EQ(0, ::chmod(victim.c_str(), 0700));
  const std::string link = root_ / "/link";
  fs::create_symlink(victim, link);
  EXPECT_FALSE(makeDirectoryPath(link.c_str(), owner.uid, owner.gid, 0777));
  // The link is refused even when there is no owner or group to set, so an existing path only
  // counts as made if it is a folder itself.
  EXPECT_FALSE(makeDirectoryPath(link.c_str(), kKeepOwnerOrGroup, kKeepOwnerOrGroup, 0777));
  EXPECT_EQ(0700u, modeOf(victim));
  kpstest::writeFile(root_ / "/file", "x");
  EXPECT_FALSE(makeDirectoryPath((root_ / "/file").c_str(), owner.uid, owner.gid, 0777));
  EXPECT_EQ("x", kpstest::readFile(root_ / "/file"));

  // The folder is swapped for a link between the checks and the change: refused.
  const std::string folder = root_ / "/swapped";
  FaultyEnv env;
  // The hook acts right before the folder is opened, after it was created. It is still empty then,
  // so a plain remove is enough to put the link in its place.
  env.beforeCall = [&](EnvCall kind, const std::string&) {
    if (kind != EnvCall::kOpenNoFollow) return;
    fs::remove(folder);
    fs::create_symlink(victim, folder);
  };
  EXPECT_FALSE(makeDirectoryPath(folder.c_str(), owner.uid, owner.gid, 0777, env));
  // The mode asked for was 0777; had the open followed the link, the victim would now carry it.
  EXPECT_EQ(0700u, modeOf(victim));

  // Each step failing reaches the caller.
  for (const EnvCall kind : {EnvCall::kMakeFolder, EnvCall::kOpenNoFollow, EnvCall::kChangeOwner,
                             EnvCall::kChangeMode}) {
    SCOPED_TRACE(kpstest::envCallName(kind));
    FaultyEnv failing;
    failing.failNth(kind, 1, EIO);
    // Each kind gets a path of its own that does not exist yet, so every round starts by making
    // the folder and reaches the step that is to fail.
    const std::string path = root_ / ("/fresh-" + std::string(kpstest::envCallName(kind)));
    EXPECT_FALSE(makeDirectoryPath(path.c_str(), owner.uid, owner.gid, 0700, failing));
  }
  const std::string fresh = root_ / "/made/here";
  ASSERT_TRUE(makeDirectoryPath(fresh.c_str(), owner.uid, owner.gid, 0750));
  EXPECT_EQ(0750u, modeOf(fresh)) << "the mode is set past the umask once the owner was set";
}

TEST_F(FolderUtilsTest, ChangeOwnerRecursivelyStaysOnItsTreeAndClearsSetIdBits) {
  if (!kpstest::runningAsRoot()) {
    // A missing tree is a failure for any user, so this part can be checked without root.
    EXPECT_FALSE(utilChangeOwnerRecursively(root_ / "/missing"));
    GTEST_SKIP() << "giving files to root needs root";
  }
  const std::string tree = root_ / "/tree";
  const std::string victim = root_ / "/victim";
  kpstest::writeFile(victim + "/file", "v");
  kpstest::writeFile(tree + "/bin/tool", "t");
  kpstest::writeFile(tree + "/sub/deep/file", "d");
  fs::create_symlink(victim, tree + "/link");
  platform::UserInfo other;
  ASSERT_TRUE(platform::lookupUser(kpstest::otherUserName(), other));
  // The iterator does not enter linked folders by default, and lchown changes a link itself, so
  // the victim is not reached here and gets its owner separately below.
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    ASSERT_EQ(0, ::lchown(entry.path().c_str(), other.uid, other.gid));
  }
  ASSERT_EQ(0, ::lchown(victim.c_str(), other.uid, other.gid));
  ASSERT_EQ(0, ::lchown((victim + "/file").c_str(), other.uid, other.gid));
  // Set after the owner was changed, because changing the owner of an executable file can clear
  // the set-id bits.
  ASSERT_EQ(0, ::chmod((tree + "/bin/tool").c_str(), 06755));

  // While the walk runs, "sub" is swapped for a link to the victim: the walk must not follow it.
  FaultyEnv env;
  bool swapped = false;
  env.beforeCall = [&](EnvCall kind, const std::string& name) {
    // The name that arrives here is the bare entry name and not a path. The flag keeps the swap to
    // one time, since a second rename would act on the link.
    if (kind != EnvCall::kChangeOwner || name != "sub" || swapped) return;
    // The real folder is set aside and a link takes its name, so a walk that went on by path would
    // reach the victim's file and give it to root.
    swapped = true;
    fs::rename(tree + "/sub", root_ / "/sub-aside");
    fs::create_symlink(victim, tree + "/sub");
  };
  ASSERT_TRUE(utilChangeOwnerRecursively(tree, env));
  struct stat info {};
  ASSERT_EQ(0, ::lstat((tree + "/bin/tool").c_str(), &info));
  EXPECT_EQ(0u, info.st_uid);
  EXPECT_EQ(0u, info.st_gid);
  EXPECT_EQ(0u, info.st_mode & 06000) << "a root-owned set-id program would hand out root";
  ASSERT_EQ(0, ::lstat((tree + "/link").c_str(), &info));
  EXPECT_EQ(0u, info.st_uid) << "the link itself changes";
  // Both still belong to the other user, although two links in the tree, "link" and the swapped
  // "sub", lead to them.
  for (const std::string& path : {victim, victim + "/file"}) {
    ASSERT_EQ(0, ::lstat(path.c_str(), &info));
    EXPECT_EQ(other.uid, info.st_uid) << path << " lies outside the tree";
  }
}

TEST_F(FolderUtilsTest, DefaultPermissionsOfFolderContents) {
  const std::string folder = root_ / "/pkg";
  kpstest::writeFile(folder + "/file", "x");
  // Owner read only, so each bit that 0644 adds must come from the call.
  ASSERT_EQ(0, ::chmod((folder + "/file").c_str(), 0400));
  ASSERT_TRUE(utilSetDefaultPermissionsToFolderContents(folder));
  EXPECT_EQ(0644u, modeOf(folder + "/file"));

  const std::string victim = root_ / "/victim";
  kpstest::writeFile(victim + "/file", "v");
  ASSERT_EQ(0, ::chmod((victim + "/file").c_str(), 0400));
  fs::create_symlink(victim, root_ / "/link");
  // A link given as the folder itself is refused, and the file behind it keeps its 0400.
  EXPECT_FALSE(utilSetDefaultPermissionsToFolderContents(root_ / "/link"));
  EXPECT_EQ(0400u, modeOf(victim + "/file"));
  EXPECT_FALSE(utilSetDefaultPermissionsToFolderContents(root_ / "/missing"));
  FaultyEnv env;
  // The work depends on starting a process, and a failed start has to reach the caller as false.
  env.failNth(EnvCall::kStartProcess, 1, EAGAIN);
  EXPECT_FALSE(utilSetDefaultPermissionsToFolderContents(folder, env));
}

TEST_F(FolderUtilsTest, QuarantineRemovedBelowAFolderNotFromIt) {
  const std::string folder = root_ / "/pkg";
  kpstest::writeFile(folder + "/a", "a");
  kpstest::writeFile(folder + "/sub/b", "b");
  const std::string outside = root_ / "/outside";
  kpstest::writeFile(outside, "o");
  fs::create_symlink(outside, folder + "/link");
  // On Linux an ordinary user can set attributes only in the "user." namespace, hence the prefix.
  const char* kName = "user.com.apple.quarantine";
  // All four items are marked, also the folder itself and the file outside, so the checks below
  // can tell which marks were removed and which were left.
  for (const std::string& path : {folder, folder + "/a", folder + "/sub/b", outside}) {
    if (::setxattr(path.c_str(), kName, "q", 1, 0) != 0) {
      GTEST_SKIP() << "the temporary folder's file system keeps no user attributes";
    }
  }
  EXPECT_FALSE(utilRemoveQuarantineInfoAtPath(root_ / "/missing"));
  ASSERT_TRUE(utilRemoveQuarantineInfoAtPath(folder));
  char value[4];
  // getxattr returns the size of the value, 1 for "q", or -1 when the attribute is gone, so the
  // sign of the result tells whether the mark is still there.
  EXPECT_GT(::getxattr(folder.c_str(), kName, value, sizeof value), 0)
      << "the folder keeps its own";
  EXPECT_LT(::getxattr((folder + "/a").c_str(), kName, value, sizeof value), 0);
  EXPECT_LT(::getxattr((folder + "/sub/b").c_str(), kName, value, sizeof value), 0);
  EXPECT_GT(::getxattr(outside.c_str(), kName, value, sizeof value), 0) << "links are not followed";
  // Given a file, the call clears the file's own mark, whereas a folder keeps its own and only
  // what lies below it is cleared.
  ASSERT_TRUE(utilRemoveQuarantineInfoAtPath(outside));
  EXPECT_LT(::getxattr(outside.c_str(), kName, value, sizeof value), 0);
}

TEST_F(FolderUtilsTest, SmallHelpers) {
  struct Case {
    const char* path;
    const char* extension;
    const char* expected;
  };
  // Only the last extension is exchanged, so "b.tar.gz" keeps ".tar", and a name without an
  // extension gets the new one added.
  const Case kCases[] = {
      {"/a/b.zip", ".kpsx", "/a/b.kpsx"},
      {"/a/b", ".kpsx", "/a/b.kpsx"},
      {"/a/b.tar.gz", ".x", "/a/b.tar.x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    std::string path = c.path;
    EXPECT_TRUE(utilReplaceExtension(path, c.extension));
    EXPECT_EQ(c.expected, path);
  }
  kpstest::writeFile(root_ / "/folder/file.txt", "x");
  // Only the file name of the first path matters: "/elsewhere" is not made by this test, and the
  // file is looked up as "file.txt" in the folder. A name that is missing there gives false.
  EXPECT_TRUE(utilUnlockCopiedFileToFolder("/elsewhere/file.txt", root_ / "/folder"));
  EXPECT_FALSE(utilUnlockCopiedFileToFolder("/elsewhere/none.txt", root_ / "/folder"));
}

}  // namespace
}  // namespace kps

// The sync between package-database folders killed with SIGKILL at each named step boundary, in
// a child process, on real kps.db files and package folders that the install workflow made from
// packages of the package builder. After every kill: the destination's database passes its
// integrity check; once the next merge's recovery has looked at what was left, each package
// folder holds exactly its old or exactly its new files and the rows say the same, no backup, step
// file or "try" row is left, and the old copy is registered again when it is back; a second sync
// then completes and leaves the new state. The step file itself is attacked too: one that is not
// the user's alone, or that names paths outside the destination, is never acted on.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>

#include "framework/util/FileUtils.h"
#include "install/CommonFilesSync.h"
#include "install/CrashPoints.h"
#include "platform/Root.h"
#include "platform/SysVSemaphore.h"
#include "install/FolderSync.h"
#include "install/PackageUninstall.h"
#include "tests/install/InstallTestSupport.h"
#include "tests/support/CrashPointKill.h"
#include "tests/support/InstallStateCheck.h"

namespace kps {
namespace {

namespace fs = std::filesystem;
using kpstest::BuiltPackage;
using kpstest::copyFolder;
using kpstest::killedAt;
using kpstest::lastModifierLine;
using kpstest::PackageBuilder;
using kpstest::PackageDescription;
using kpstest::PackageEntry;
using kpstest::removeLockSets;
using kpstest::rowVersion;
using kpstest::SetUnderTest;

std::vector<std::string> syncRowsNotDone(const std::string& folder) {
  return kpstest::dbColumn(folder,
                           "SELECT current_status FROM journal WHERE pkg_name = 'sync' AND "
                           "current_status NOT IN ('success', 'fail')");
}

class SyncCrashPointsTest : public kpstest::RootTest {
 protected:
  void SetUp() override {
    kpstest::logAtInfo();
    setCrashPointHook(nullptr);
    log_ = root_ / "/modifier.log";
  }
  void TearDown() override {
    setCrashPointHook(nullptr);
    removeLockSets();
  }

  PackageDescription describe(const std::string& name, const std::string& version) {
    PackageDescription d = kpstest::layeredPackage(name, version, log_);
    if (version != "1.0") d.oldPackageIds = {name + "-1.0-id"};
    return d;
  }
  void installInto(const std::string& folder, const std::vector<PackageDescription>& list) {
    SetUnderTest set(folder);
    for (const PackageDescription& d : list) {
      BuiltPackage built;
      ASSERT_TRUE(PackageBuilder::write(
          d, root_ / ("/pkgs/" + std::to_string(built_++) + "/" + d.name + d.version), built));
      set.add(built);
    }
    ASSERT_EQ(KPS_STATUS_SUCCESS, kpstest::install({&set}));
  }

  std::string log_;
  int built_ = 0;
};

// The destination holds Ant 1.0; the source Ant 2.0 (which replaces it, in the same folder) and
// Bee 1.0 (new). Killed at every point of the whole sync and of each package in turn.
TEST_F(SyncCrashPointsTest, SyncKilledAtEveryStep) {
  const std::string src = root_ / "/sets/src";
  const std::string pristine = root_ / "/sets/pristine";
  installInto(pristine, {describe("Ant", "1.0")});
  installInto(src, {describe("Ant", "2.0"), describe("Bee", "1.0")});
  const std::string expected = root_ / "/sets/expected";
  copyFolder(pristine, expected);
  ASSERT_EQ(KPS_STATUS_SUCCESS, syncFromPathToPath(src.c_str(), expected.c_str()));
  // The trees the clean runs placed; each holds the builder's payload.
  const auto oldAnt = kpstest::treeListing(pristine + "/Contents/Ant");
  const auto newAnt = kpstest::treeListing(expected + "/Contents/Ant");
  const auto newBee = kpstest::treeListing(expected + "/Contents/Bee");
  ASSERT_EQ(kpstest::readFile(pristine + "/Contents/Ant/payload.txt"), "Ant 1.0");
  ASSERT_EQ(kpstest::readFile(expected + "/Contents/Ant/payload.txt"), "Ant 2.0");
  ASSERT_EQ(kpstest::readFile(expected + "/Contents/Bee/payload.txt"), "Bee 1.0");
  ASSERT_EQ(newAnt, kpstest::treeListing(src + "/Contents/Ant"));
  ASSERT_NE(oldAnt, newAnt);

  struct Package {
    const char* name;
    const char* id;
    std::vector<std::string> oldTree, newTree;
    const char* oldVersion;
    const char* newVersion;
  };
  const std::vector<Package> packages = {{"Ant", "Ant-2.0-id", oldAnt, newAnt, "1.0", "2.0"},
                                         {"Bee", "Bee-1.0-id", {}, newBee, "", "1.0"}};
  struct Point {
    const char* name;
    bool perPackage;
  };
  const Point points[] = {
      {kCrashSyncAfterJournalRow, false}, {kCrashSyncAfterBegin, false},
      {kCrashSyncAfterRows, true},        {kCrashSyncAfterUninstallModifier, true},
      {kCrashSyncAfterBackup, true},      {kCrashSyncAfterFolderCreated, true},
      {kCrashSyncAfterCopy, true},        {kCrashSyncAfterInstallModifier, true},
      {kCrashSyncAfterCommit, false},     {kCrashSyncAfterBackupsDeleted, false},
      {kCrashSyncAfterJournalDone, false}};
  int run = 0;
  for (const Point& point : points) {
    for (const Package& victim : packages) {
      if (!point.perPackage && &victim != &packages.front()) continue;
      SCOPED_TRACE(std::string(point.name) +
                   (point.perPackage ? " of " + std::string(victim.name) : std::string()));
      const std::string folder = root_ / ("/runs/" + std::to_string(run++));
      copyFolder(pristine, folder);
      std::remove(log_.c_str());
      ASSERT_TRUE(killedAt(point.name, point.perPackage ? victim.id : "",
                           [&] { (void)syncFromPathToPath(src.c_str(), folder.c_str()); }));

      EXPECT_EQ(kpstest::integrityCheck(folder), std::vector<std::string>{"ok"});
      EXPECT_EQ(KPS_STATUS_SUCCESS, recoverInterruptedSync(folder));
      for (const Package& p : packages) {
        SCOPED_TRACE(p.name);
        const auto tree = kpstest::treeListing(folder + "/Contents/" + p.name);
        const std::string version = rowVersion(folder, p.name);
        if (version == p.newVersion) {
          EXPECT_EQ(tree, p.newTree);
        } else {
          EXPECT_EQ(version, p.oldVersion);
          EXPECT_EQ(tree, p.oldTree);
        }
      }
      // All or nothing: the rows of one sync commit together.
      EXPECT_EQ(rowVersion(folder, "Ant") == "2.0", rowVersion(folder, "Bee") == "1.0");
      // The old copy back in place is registered again when its uninstall modifier had run.
      const std::string antLine = lastModifierLine(log_, "Ant");
      if (rowVersion(folder, "Ant") == "1.0" && !antLine.empty()) {
        EXPECT_EQ(antLine.rfind("Ant1.0 in", 0), 0u) << antLine;
      }
      EXPECT_EQ(syncRowsNotDone(folder), std::vector<std::string>{});
      EXPECT_EQ(kpstest::backupNamesBelow(folder), std::vector<std::string>{});
      EXPECT_FALSE(fs::exists(folder + "/" + kSyncStepFileName));

      ASSERT_EQ(KPS_STATUS_SUCCESS, syncFromPathToPath(src.c_str(), folder.c_str()));
      EXPECT_EQ(kpstest::integrityCheck(folder), std::vector<std::string>{"ok"});
      for (const Package& p : packages) {
        EXPECT_EQ(rowVersion(folder, p.name), p.newVersion) << p.name;
        EXPECT_EQ(kpstest::treeListing(folder + "/Contents/" + p.name), p.newTree) << p.name;
      }
      EXPECT_EQ(syncRowsNotDone(folder), std::vector<std::string>{});
      EXPECT_EQ(kpstest::backupNamesBelow(folder), std::vector<std::string>{});
      EXPECT_FALSE(fs::exists(folder + "/" + kSyncStepFileName));
      fs::remove_all(folder);
    }
  }
}

// What a killed merge left is recovered by the next merge itself, before it backs anything up
// again: the old copy, which lived only in its backup, is back even when that merge fails.
TEST_F(SyncCrashPointsTest, NextMergePutsTheOldCopyBackBeforeItStarts) {
  const std::string src = root_ / "/sets/src";
  const std::string dst = root_ / "/sets/dst";
  installInto(dst, {describe("Ant", "1.0")});
  installInto(src, {describe("Ant", "2.0"), describe("Bee", "1.0")});
  const auto oldAnt = kpstest::treeListing(dst + "/Contents/Ant");
  ASSERT_TRUE(killedAt(kCrashSyncAfterCopy, "Bee-1.0-id",
                       [&] { (void)syncFromPathToPath(src.c_str(), dst.c_str()); }));
  // As the kill left it: the rows of Ant 1.0 (rolled back), the files of Ant 2.0, 1.0 in a backup.
  EXPECT_EQ(rowVersion(dst, "Ant"), "1.0");
  EXPECT_EQ(kpstest::readFile(dst + "/Contents/Ant/payload.txt"), "Ant 2.0");
  EXPECT_EQ(kpstest::backupNamesBelow(dst + "/Contents"), std::vector<std::string>{".Ant_bkp"});
  EXPECT_TRUE(fs::exists(dst + "/" + kSyncStepFileName));

  // The next merge fails on its second package; the first is put back from the recovered state.
  fs::remove_all(src + "/Contents/Bee");
  kpstest::writeFile(src + "/Contents/Bee", "not a folder");
  EXPECT_EQ(KPS_STATUS_COPY_FAILED, syncFromPathToPath(src.c_str(), dst.c_str()));
  EXPECT_EQ(rowVersion(dst, "Ant"), "1.0");
  EXPECT_EQ(kpstest::treeListing(dst + "/Contents/Ant"), oldAnt);
  EXPECT_FALSE(fs::exists(dst + "/Contents/Bee"));
  EXPECT_EQ(kpstest::backupNamesBelow(dst), std::vector<std::string>{});
  EXPECT_EQ(kpstest::dbColumn(dst, "SELECT current_status FROM journal WHERE pkg_name = 'sync'"),
            (std::vector<std::string>{"fail", "fail"}));
}

// A step file planted in the destination is never followed out of it, nor used when others may
// write it: nothing it names is renamed, deleted or run.
TEST_F(SyncCrashPointsTest, PlantedStepFileIsNeverActedOn) {
  const std::string dst = root_ / "/sets/dst";
  installInto(dst, {describe("Ant", "1.0")});
  const std::string outside = root_ / "/victim";
  kpstest::writeFile(outside + "/keep.txt", "keep");
  kpstest::writeFile(root_ / "/.victim_bkp/old.txt", "old");
  const auto antTree = kpstest::treeListing(dst + "/Contents/Ant");
  const std::string file = dst + "/" + kSyncStepFileName;
  const std::string inside = dst + "/Contents/Ant";
  struct Case {
    const char* what;
    std::string text;
    mode_t mode;
  };
  const Case cases[] = {
      {"a folder outside",
       "sync\tx\nS\t" + outside + "\t" + outside + "\t\nB\t" + outside + "\t" + root_.path() +
           "/.victim_bkp\nC\t" + outside + "\n",
       0600},
      {"a path climbing out",
       "sync\tx\nS\t" + dst + "/../../victim\t\t\nC\t" + dst + "/../../victim\n", 0600},
      {"a backup that is not one",
       "sync\tx\nS\t" + inside + "\t" + inside + "\t\nB\t" + inside + "\t" + outside + "\nC\t" +
           inside + "\n",
       0600},
      {"writable by others", "sync\tx\nS\t" + inside + "\t" + inside + "\t\nC\t" + inside + "\n",
       0666},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kpstest::writeFile(file, c.text);
    ASSERT_EQ(0, ::chmod(file.c_str(), c.mode));
    EXPECT_EQ(KPS_STATUS_SUCCESS, recoverInterruptedSync(dst));
    EXPECT_EQ(kpstest::readFile(outside + "/keep.txt"), "keep");
    EXPECT_EQ(kpstest::readFile(root_ / "/.victim_bkp/old.txt"), "old");
    EXPECT_EQ(kpstest::treeListing(dst + "/Contents/Ant"), antTree);
    EXPECT_FALSE(fs::exists(file)) << "a refused step file goes";
  }
  // A link at the step file's name is not followed when the next merge makes its own.
  const std::string src = root_ / "/sets/src";
  installInto(src, {describe("Ant", "2.0")});
  ASSERT_EQ(0, ::symlink((outside + "/keep.txt").c_str(), file.c_str()));
  EXPECT_EQ(KPS_STATUS_SUCCESS, syncFromPathToPath(src.c_str(), dst.c_str()));
  EXPECT_EQ(kpstest::readFile(outside + "/keep.txt"), "keep");
  EXPECT_EQ(rowVersion(dst, "Ant"), "2.0");
  EXPECT_FALSE(fs::exists(file));
}

// The backup's name is recorded just before its move: a kill right after the move leaves the
// folder only in its backup, which goes back; one right before it leaves the folder in place, and
// whatever holds the backup's name then (an older leftover) is never moved over it.
TEST_F(SyncCrashPointsTest, BackupRecordedBeforeItsMoveIsUndoneOnlyWhereTheMoveHappened) {
  const std::string dst = root_ / "/sets/dst";
  installInto(dst, {describe("Ant", "1.0")});
  const std::string ant = dst + "/Contents/Ant";
  const std::string backup = dst + "/Contents/.Ant_bkp";
  const auto tree = kpstest::treeListing(ant);
  const std::string steps =
      "sync\tkilled\nS\t" + ant + "\t" + ant + "\t\nB\t" + ant + "\t" + backup + "\n";
  for (const bool moved : {true, false}) {
    SCOPED_TRACE(moved ? "moved" : "not moved yet");
    if (moved) {
      fs::rename(ant, backup);
    } else {
      fs::create_directories(backup);  // a leftover the move would have taken the name of
    }
    kpstest::writeFile(dst + "/" + kSyncStepFileName, steps);
    EXPECT_EQ(KPS_STATUS_SUCCESS, recoverInterruptedSync(dst));
    EXPECT_EQ(kpstest::treeListing(ant), tree);
    EXPECT_EQ(rowVersion(dst, "Ant"), "1.0");
    EXPECT_FALSE(fs::exists(dst + "/" + kSyncStepFileName));
    EXPECT_EQ(fs::exists(backup), !moved);
    fs::remove_all(backup);
  }
}

// An install or an uninstall into the folder before the next sync finishes or undoes the killed
// sync first: a recovery that came only later would put the old copy back over what they did.
TEST_F(SyncCrashPointsTest, InstallOrUninstallIntoTheFolderRecoversAKilledSyncFirst) {
  const std::string src = root_ / "/sets/src";
  const std::string pristine = root_ / "/sets/pristine";
  installInto(pristine, {describe("Ant", "1.0")});
  installInto(src, {describe("Ant", "2.0"), describe("Bee", "1.0")});
  for (const bool install : {true, false}) {
    SCOPED_TRACE(install ? "install" : "uninstall");
    const std::string dst = root_ / (install ? "/sets/installed" : "/sets/uninstalled");
    copyFolder(pristine, dst);
    ASSERT_TRUE(killedAt(kCrashSyncAfterCopy, "Bee-1.0-id",
                         [&] { (void)syncFromPathToPath(src.c_str(), dst.c_str()); }));
    ASSERT_TRUE(fs::exists(dst + "/" + kSyncStepFileName));
    if (install) {
      installInto(dst, {describe("Ant", "3.0")});
    } else {
      ASSERT_EQ(KPS_STATUS_SUCCESS,
                kps_uninstallPackage(KPS_PATH_TYPE_CUSTOM, dst.c_str(), "Ant-1.0-id", nullptr));
    }
    EXPECT_FALSE(fs::exists(dst + "/" + kSyncStepFileName));
    // A later look finds nothing left to do, and changes nothing.
    EXPECT_EQ(KPS_STATUS_SUCCESS, recoverInterruptedSync(dst));
    EXPECT_EQ(rowVersion(dst, "Ant"), install ? "3.0" : "");
    EXPECT_EQ(kpstest::readFile(dst + "/Contents/Ant/payload.txt"), install ? "Ant 3.0" : "");
    EXPECT_EQ(fs::exists(dst + "/Contents/Ant"), install);
    EXPECT_FALSE(fs::exists(dst + "/Contents/Bee"));
    EXPECT_EQ(kpstest::backupNamesBelow(dst), std::vector<std::string>{});
    EXPECT_EQ(syncRowsNotDone(dst), std::vector<std::string>{});
  }
}

// The sync into the common-files folder as root, privileged (each package verified and placed
// from its checked asset), killed at each point of the common-files sync and of the merge.
TEST_F(SyncCrashPointsTest, CommonFilesSyncKilledAtEveryStep) {
  if (!kpstest::runningAsRoot()) GTEST_SKIP() << "the common-files folder is root's";
  std::string mrb;
  std::string sfz;
  ASSERT_TRUE(ruxe::FileUtils::getFolderPath(ruxe::kConsoleUserTKAppFolder, mrb));
  ASSERT_TRUE(ruxe::FileUtils::getFolderPath(ruxe::kQuilletUtilitiesFolder, sfz));
  (void)ruxe::FileUtils::removeTrailingSlashes(mrb);
  (void)ruxe::FileUtils::removeTrailingSlashes(sfz);
  const std::vector<PackageDescription> packages = {describe("Ant", "1.0"), describe("Bee", "1.0")};
  installInto(mrb, packages);
  // The signed files beside each package, as the privileged sync wants them.
  for (const PackageDescription& d : packages) {
    BuiltPackage built;
    ASSERT_TRUE(PackageBuilder::write(d, mrb + "/Contents/" + d.name, built));
  }
  ASSERT_EQ(KPS_STATUS_SUCCESS, syncFromPathToSFZ(mrb.c_str()));
  const std::string expected = root_ / "/expected";
  copyFolder(sfz, expected);
  const auto newAnt = kpstest::treeListing(expected + "/Contents/Ant");
  const auto newBee = kpstest::treeListing(expected + "/Contents/Bee");
  ASSERT_EQ(kpstest::readFile(expected + "/Contents/Bee/payload.txt"), "Bee 1.0");

  struct Point {
    const char* name;
    const char* subject;
  };
  const Point points[] = {{kCrashCommonSyncAfterLock, ""},
                          {kCrashSyncAfterJournalRow, ""},
                          {kCrashSyncAfterRows, "Ant-1.0-id"},
                          {kCrashSyncAfterBackup, "Bee-1.0-id"},
                          {kCrashSyncAfterFolderCreated, "Ant-1.0-id"},
                          {kCrashSyncAfterCopy, "Bee-1.0-id"},
                          {kCrashSyncAfterInstallModifier, "Ant-1.0-id"},
                          {kCrashSyncAfterCommit, ""},
                          {kCrashSyncAfterBackupsDeleted, ""},
                          {kCrashCommonSyncAfterSync, ""},
                          {kCrashCommonSyncAfterOwners, ""}};
  for (const Point& point : points) {
    SCOPED_TRACE(std::string(point.name) + " " + point.subject);
    fs::remove_all(sfz);
    ASSERT_TRUE(killedAt(point.name, point.subject, [&] { (void)syncFromPathToSFZ(mrb.c_str()); }));
    if (fs::exists(sfz + "/kps.db")) {
      EXPECT_EQ(kpstest::integrityCheck(sfz), std::vector<std::string>{"ok"});
      EXPECT_EQ(KPS_STATUS_SUCCESS, recoverInterruptedSync(sfz));
      const bool synced = rowVersion(sfz, "Ant") == "1.0";
      EXPECT_EQ(rowVersion(sfz, "Bee"), synced ? "1.0" : "");
      EXPECT_EQ(kpstest::treeListing(sfz + "/Contents/Ant"),
                synced ? newAnt : std::vector<std::string>{});
      EXPECT_EQ(kpstest::treeListing(sfz + "/Contents/Bee"),
                synced ? newBee : std::vector<std::string>{});
      EXPECT_EQ(syncRowsNotDone(sfz), std::vector<std::string>{});
      EXPECT_EQ(kpstest::backupNamesBelow(sfz), std::vector<std::string>{});
      EXPECT_FALSE(fs::exists(sfz + "/" + kSyncStepFileName));
    }
    // The killed process's hold on the installation lock went with it.
    ASSERT_EQ(KPS_STATUS_SUCCESS, syncFromPathToSFZ(mrb.c_str()));
    EXPECT_EQ(kpstest::treeListing(sfz + "/Contents/Ant"), newAnt);
    EXPECT_EQ(kpstest::treeListing(sfz + "/Contents/Bee"), newBee);
    EXPECT_EQ(kpstest::integrityCheck(sfz), std::vector<std::string>{"ok"});
    EXPECT_EQ(syncRowsNotDone(sfz), std::vector<std::string>{});
    EXPECT_EQ(kpstest::backupNamesBelow(sfz), std::vector<std::string>{});
    for (const auto& entry : fs::directory_iterator(sfz)) {
      EXPECT_NE(entry.path().filename().string().rfind(".kps_sync", 0), 0u) << entry.path();
    }
  }
}

}  // namespace
}  // namespace kps

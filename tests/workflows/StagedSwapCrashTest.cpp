// The staged update (mode 3) killed with SIGKILL at each step boundary of its swap, in a child
// process, with real packages from the loopback content server. After every kill the product
// folder is never gone: the old or the new installation is at the real path, or the next run's
// recovery moves the old one back from its backup; the databases pass their integrity check, the
// folder's files are exactly the old or the new package's and its rows say the same; no swap row
// stays "try" and the installation in place has had its install modifiers run last; a second run
// completes and leaves the new version, with no staging folder or backup left.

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
#include <string>
#include <vector>

#include "core/KPSStatus.h"
#include "install/CrashPoints.h"
#include "install/FolderLock.h"
#include "libref/FolderUtils.h"
#include "platform/Root.h"
#include "platform/SysVSemaphore.h"
#include "libref/KPSInstallResult.h"
#include "tests/install/InstallTestSupport.h"
#include "tests/support/CrashPointKill.h"
#include "tests/support/InstallStateCheck.h"
#include "tests/support/TestRoot.h"
#include "tests/support/UpdateFixture.h"
#include "tests/workflows/ShortWorkflowWaits.h"
#include "workflows/StagedSwapRecovery.h"
#include "workflows/WorkflowTimings.h"
#include "workflows/Workflows.h"

namespace kps {
namespace {

namespace fs = std::filesystem;
using kpstest::copyFolder;
using kpstest::killedAt;
using kpstest::lastModifierLine;
using kpstest::removeLockSets;

// What the callback does when the driver starts waiting for the desktop application (phase 6).
std::function<void()> gAtWait;

int callback(KPSProgressInfo* info) {
  if (info->phase == 6 && gAtWait) gAtWait();
  return 0;
}

class StagedSwapCrashTest : public kpstest::RootTest {
 protected:
  void SetUp() override {
    kpstest::logAtInfo();
    setCrashPointHook(nullptr);
    kpstest::makeFolders(root_ / "/tmp");
    ASSERT_TRUE(cdn_.start());
    kpstest::shortenWorkflowWaits();
    log_ = root_ / "/modifier.log";
  }
  void TearDown() override {
    removeLockSets();
    gAtWait = nullptr;
    setCrashPointHook(nullptr);
    setWorkflowTimingsForTesting(WorkflowTimings());
  }

  KPSStatus run(const std::string& xml, std::uint32_t mode) {
    InstallationInfo info{};
    info.installationMode = mode;
    info.progressCallback = callback;
    info.applicationInfo = xml.c_str();
    std::uint64_t bytes = 0;
    return startWorkflow(&info, &bytes);
  }
  kpstest::PackageDescription describe(const std::string& version, const std::string& payload,
                                       const std::string& name = "Viewer") {
    kpstest::PackageDescription d = kpstest::simplePackage(name, version, payload);
    d.files.push_back(
        {kpstest::PackageEntry::Kind::kFile, "lib/deep/" + version, version, 0100644});
    kpstest::addRecordingModifiers(d, log_);
    return d;
  }
  std::string description(const kpstest::ServedPackage& p, const std::string& version) {
    return kpstest::updateDescription(cdn_.url(""), {{"VCA", {p}}}, version);
  }
  std::string vca() const { return root_ / "/Applications/Utilities/Velmo Cirrova"; }
  std::string vht() const { return root_ / "/Library/Application Support/Velmo/Velmo Hearth"; }
  std::string staging() const { return vca() + "_5.1.0"; }
  // Whatever a run left beside the real folder: staging folders and backups.
  std::vector<std::string> leftovers(const std::string& real = std::string()) const {
    const fs::path folder = real.empty() ? vca() : real;
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder.parent_path())) {
      const std::string name = entry.path().filename().string();
      const std::string base = folder.filename().string();
      if (name != base && name.rfind(base, 0) == 0) out.push_back(name);
    }
    return out;
  }
  std::string rowVersion(const std::string& real = std::string(),
                         const std::string& name = "Viewer") const {
    return kpstest::rowVersion(real.empty() ? vca() : real, name);
  }

  kpstest::CdnServer cdn_{root_ / "/cdn-server"};
  std::string log_;
};

TEST_F(StagedSwapCrashTest, StagedSwapKilledAtEveryStep) {
  const auto old = kpstest::publishBuiltPackage(cdn_, root_ / "/build", root_ / "/cdn",
                                                describe("2.0.0.0", "viewer one"));
  ASSERT_EQ(KPS_STATUS_SUCCESS, run(description(old, "5.0.0"), kModeUpdate));
  const std::string pristine = root_ / "/pristine";
  copyFolder(vca(), pristine);
  const auto oldTree = kpstest::treeListing(vca() + "/Contents/Viewer");
  const auto fresh = kpstest::publishBuiltPackage(cdn_, root_ / "/build", root_ / "/cdn",
                                                  describe("2.1.0.0", "viewer two"));
  const std::string xml = description(fresh, "5.1.0");
  // A clean staged run shows the new installation's files.
  ASSERT_EQ(KPS_STATUS_SUCCESS, run(xml, kModeStagedUpdate));
  const auto newTree = kpstest::treeListing(vca() + "/Contents/Viewer");
  ASSERT_EQ(kpstest::readFile(pristine + "/Contents/Viewer/payload.txt"), "viewer one");
  ASSERT_EQ(kpstest::readFile(vca() + "/Contents/Viewer/payload.txt"), "viewer two");
  ASSERT_NE(oldTree, newTree);
  ASSERT_EQ(leftovers(), std::vector<std::string>{});

  const char* const points[] = {kCrashSwapAfterVersionsWritten,    kCrashSwapAfterDatabaseClosed,
                                kCrashSwapAfterUninstallModifiers, kCrashSwapAfterBackup,
                                kCrashSwapAfterStagingMoved,       kCrashSwapAfterBackupDeleted,
                                kCrashSwapAfterInstallModifiers,   kCrashSwapAfterAll};
  // With a sibling "<folder>_bkp7" the swap never made (another's folder): it is never taken for
  // the old installation, moved or deleted.
  const std::string sibling = vca() + "_bkp7";
  for (const bool withSibling : {false, true}) {
    for (const char* point : points) {
      SCOPED_TRACE(std::string(point) + (withSibling ? " with an unrecorded _bkp7" : ""));
      fs::remove_all(vca());
      for (const std::string& name : leftovers())
        fs::remove_all(fs::path(vca()).parent_path() / name);
      copyFolder(pristine, vca());
      std::vector<std::string> siblingTree;
      if (withSibling) {
        kpstest::writeFile(sibling + "/theirs.txt", "someone else's");
        siblingTree = kpstest::treeListing(sibling);
      }
      std::remove(log_.c_str());
      ASSERT_TRUE(killedAt(point, [&] { (void)run(xml, kModeStagedUpdate); }));

      // What the next run does first; the product folder is there afterwards in any case.
      EXPECT_EQ(KPS_STATUS_SUCCESS, recoverInterruptedSwap(vca(), KPS_PATH_TYPE_VCA));
      ASSERT_TRUE(fs::exists(vca() + "/kps.db"));
      EXPECT_EQ(kpstest::integrityCheck(vca()), std::vector<std::string>{"ok"});
      const std::string version = rowVersion();
      const auto tree = kpstest::treeListing(vca() + "/Contents/Viewer");
      if (version == "2.1.0.0") {
        EXPECT_EQ(tree, newTree);
      } else {
        EXPECT_EQ(version, "2.0.0.0");
        EXPECT_EQ(tree, oldTree);
      }
      // The installation in place is registered: its install modifier ran after any uninstall.
      const std::string last = lastModifierLine(log_, "Viewer");
      if (!last.empty()) {
        EXPECT_EQ(last.rfind("Viewer" + version + " in", 0), 0u) << last;
      }
      EXPECT_EQ(kpstest::dbColumn(vca(),
                                  "SELECT count(*) FROM journal WHERE pkg_name = 'swap' AND "
                                  "current_status = 'try'"),
                std::vector<std::string>{"0"});

      const KPSStatus again = run(xml, kModeStagedUpdate);
      EXPECT_TRUE(again == KPS_STATUS_SUCCESS || again == KPS_STATUS_NOTHING_TO_UPDATE) << again;
      EXPECT_EQ(rowVersion(), "2.1.0.0");
      EXPECT_EQ(kpstest::treeListing(vca() + "/Contents/Viewer"), newTree);
      EXPECT_EQ(kpstest::integrityCheck(vca()), std::vector<std::string>{"ok"});
      EXPECT_FALSE(fs::exists(swapBackupRecordOf(vca())));
      if (withSibling) {
        EXPECT_EQ(leftovers(), std::vector<std::string>{fs::path(sibling).filename().string()});
        EXPECT_EQ(kpstest::treeListing(sibling), siblingTree);
        EXPECT_EQ(kpstest::readFile(sibling + "/theirs.txt"), "someone else's");
      } else {
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
      }
    }
  }
}

// The recovery moves back only a "<folder>_bkp<digits>" beside the folder that the record names,
// a folder itself of this user's record: no record, a record naming anything else, a record that
// is a link or another user's, or a backup that is a link leaves everything where it is, and the
// folder locks the drivers take first put no lock file into what the record names.
TEST_F(StagedSwapCrashTest, RecordNamingAnythingButItsOwnBackupMovesNothing) {
  const std::string outside = root_ / "/outside";
  kpstest::writeFile(outside + "/theirs.txt", "someone else's");
  kpstest::makeFolders(fs::path(vca()).parent_path().string());
  const std::string record = swapBackupRecordOf(vca());
  enum class Record { kNone, kPlain, kLink, kOtherUsers };
  struct Case {
    const char* name;
    std::string named;  // what the record names (a folder of someone's files)
    Record record;
    bool linkedBackup;  // the named backup is a link to outside
  };
  std::vector<Case> cases = {
      {"no record, an unrecorded backup", vca() + "_bkp7", Record::kNone, false},
      {"not numbered", vca() + "_bkpx", Record::kPlain, false},
      {"another folder's backup", vca() + " Other_bkp1", Record::kPlain, false},
      {"elsewhere", outside, Record::kPlain, false},
      {"record is a link", vca() + "_bkp1", Record::kLink, false},
      {"backup is a link", vca() + "_bkp1", Record::kPlain, true},
  };
  if (kpstest::runningAsRoot()) {
    cases.push_back({"another user's record", vca() + "_bkp1", Record::kOtherUsers, false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(vca());
    for (const std::string& name : leftovers()) {
      fs::remove_all(fs::path(vca()).parent_path() / name);
    }
    fs::remove(record);
    if (c.linkedBackup) {
      fs::create_directory_symlink(outside, c.named);
    } else if (c.named != outside) {
      kpstest::writeFile(c.named + "/theirs.txt", "someone else's");
    }
    if (c.record == Record::kLink) {
      kpstest::writeFile(outside + "/record", c.named);
      fs::create_symlink(outside + "/record", record);
    } else if (c.record != Record::kNone) {
      kpstest::writeFile(record, c.named);
      if (c.record == Record::kOtherUsers) {
        ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0);
      }
    }
    const auto namedBefore = kpstest::treeListing(c.named, true);
    const auto outsideBefore = kpstest::treeListing(outside, true);
    {
      FolderLockSet locks;
      EXPECT_EQ(KPS_STATUS_SUCCESS, recoverInterruptedSwaps(locks));
    }
    EXPECT_EQ(KPS_STATUS_SUCCESS, recoverInterruptedSwap(vca(), KPS_PATH_TYPE_VCA));
    EXPECT_FALSE(fs::exists(vca()));
    EXPECT_EQ(kpstest::treeListing(c.named, true), namedBefore);
    EXPECT_EQ(kpstest::treeListing(outside, true), outsideBefore);
    EXPECT_FALSE(fs::exists(c.named + "/" + kFolderLockFileName));
    EXPECT_EQ(kpstest::readFile(c.named + "/theirs.txt"), "someone else's");
    EXPECT_EQ(kpstest::readFile(outside + "/theirs.txt"), "someone else's");
    if (c.linkedBackup) {
      fs::remove(c.named);
    } else if (c.named != outside) {
      fs::remove_all(c.named);
    }
  }
}

// With the product folder missing and no swap under way, a "<folder>_bkp7" beside it (the user's
// own copy) is no stand-in for it: the next run installs into a new product folder and leaves
// that copy byte for byte as it was, without a lock file or any new entry.
TEST_F(StagedSwapCrashTest, UnrecordedBackupOfAMissingProductFolderIsLeftByteForByte) {
  const auto viewer = kpstest::publishBuiltPackage(cdn_, root_ / "/build", root_ / "/cdn",
                                                   describe("2.0.0.0", "viewer one"));
  const std::string copy = vca() + "_bkp7";
  kpstest::writeFile(copy + "/theirs.txt", "someone else's");
  kpstest::makeFolders(copy + "/Contents");
  const auto before = kpstest::treeListing(copy, true);
  ASSERT_FALSE(fs::exists(vca()));
  for (const std::uint32_t mode : {kModeUpdate, kModeStagedUpdate}) {
    SCOPED_TRACE(mode);
    fs::remove_all(vca());
    EXPECT_EQ(KPS_STATUS_SUCCESS, run(description(viewer, "5.0.0"), mode));
    EXPECT_EQ(rowVersion(), "2.0.0.0");
    EXPECT_EQ(kpstest::treeListing(copy, true), before);
    EXPECT_EQ(leftovers(), std::vector<std::string>{"Velmo Cirrova_bkp7"});
  }
}

// A kill between the backup and the rename leaves no product folder at all; the very next
// workflow run, whatever it is asked to do, moves the old installation back before it looks.
TEST_F(StagedSwapCrashTest, NextRunMovesTheOldInstallationBackFromItsBackup) {
  const auto old = kpstest::publishBuiltPackage(cdn_, root_ / "/build", root_ / "/cdn",
                                                describe("2.0.0.0", "viewer one"));
  const std::string oldXml = description(old, "5.0.0");
  ASSERT_EQ(KPS_STATUS_SUCCESS, run(oldXml, kModeUpdate));
  const auto oldTree = kpstest::treeListing(vca() + "/Contents/Viewer");
  const auto fresh = kpstest::publishBuiltPackage(cdn_, root_ / "/build", root_ / "/cdn",
                                                  describe("2.1.0.0", "viewer two"));
  std::remove(log_.c_str());
  ASSERT_TRUE(killedAt(kCrashSwapAfterBackup,
                       [&] { (void)run(description(fresh, "5.1.0"), kModeStagedUpdate); }));
  EXPECT_FALSE(fs::exists(vca()));
  EXPECT_TRUE(fs::exists(vca() + "_bkp1"));

  // Asked with the description it already satisfies: nothing to update, and the folder is back.
  EXPECT_EQ(KPS_STATUS_NOTHING_TO_UPDATE, run(oldXml, kModeUpdate));
  EXPECT_EQ(kpstest::treeListing(vca() + "/Contents/Viewer"), oldTree);
  EXPECT_EQ(rowVersion(), "2.0.0.0");
  EXPECT_FALSE(fs::exists(vca() + "_bkp1"));
  EXPECT_EQ(lastModifierLine(log_, "Viewer"), "Viewer2.0.0.0 in ");
  EXPECT_EQ(kpstest::dbColumn(vca(), "SELECT current_status FROM journal WHERE pkg_name = 'swap'"),
            std::vector<std::string>{"fail"});
}

// Moves the staging folder away once the old folder is backed up, so that the swap's move fails.
std::string gVanishing;
void vanishAfterBackup(const char* point, const std::string&) {
  if (std::strcmp(point, kCrashSwapAfterBackup) == 0 && !gVanishing.empty()) {
    fs::rename(gVanishing, gVanishing + ".gone");
  }
}

// A swap that fails after the old installation's uninstall modifiers ran (the staged folder
// vanished between the backup and its move) leaves the old installation in place and registered
// again.
TEST_F(StagedSwapCrashTest, FailedSwapRegistersTheOldInstallationAgain) {
  const auto old = kpstest::publishBuiltPackage(cdn_, root_ / "/build", root_ / "/cdn",
                                                describe("2.0.0.0", "viewer one"));
  ASSERT_EQ(KPS_STATUS_SUCCESS, run(description(old, "5.0.0"), kModeUpdate));
  const auto oldTree = kpstest::treeListing(vca() + "/Contents/Viewer");
  const auto fresh = kpstest::publishBuiltPackage(cdn_, root_ / "/build", root_ / "/cdn",
                                                  describe("2.1.0.0", "viewer two"));
  std::remove(log_.c_str());
  gVanishing = staging();
  setCrashPointHook(vanishAfterBackup);
  EXPECT_EQ(KPS_STATUS_COPY_FAILED, run(description(fresh, "5.1.0"), kModeStagedUpdate));
  setCrashPointHook(nullptr);
  fs::remove_all(staging() + ".gone");
  EXPECT_EQ(kpstest::treeListing(vca() + "/Contents/Viewer"), oldTree);
  EXPECT_EQ(kpstest::readFile(log_), "Viewer2.0.0.0 un --update=true\nViewer2.0.0.0 in \n");
  EXPECT_EQ(kpstest::dbColumn(vca(), "SELECT current_status FROM journal WHERE pkg_name = 'swap'"),
            std::vector<std::string>{"fail"});
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Two staged sets, the desktop application's and the shared components', killed at each step of
// the second one's swap: the first stays swapped in, the second has its old or its new
// installation in place, and a second run completes both.
TEST_F(StagedSwapCrashTest, SecondStagedSetKilledAtEveryStep) {
  struct Set {
    std::string folder;
    const char* package;
    std::vector<std::string> oldTree, newTree;
  };
  const auto viewer1 = kpstest::publishBuiltPackage(cdn_, root_ / "/build", root_ / "/cdn",
                                                    describe("2.0.0.0", "viewer one"));
  const auto hearth1 = kpstest::publishBuiltPackage(cdn_, root_ / "/build", root_ / "/cdn",
                                                    describe("3.0.0.0", "hearth one", "Hearth"));
  ASSERT_EQ(KPS_STATUS_SUCCESS,
            run(kpstest::updateDescription(cdn_.url(""), {{"VCA", {viewer1}}, {"VHT", {hearth1}}},
                                           "5.0.0"),
                kModeUpdate));
  std::vector<Set> sets = {{vca(), "Viewer", {}, {}}, {vht(), "Hearth", {}, {}}};
  for (Set& set : sets) {
    set.oldTree = kpstest::treeListing(set.folder + "/Contents/" + set.package);
    copyFolder(set.folder, root_ / ("/pristine/" + std::string(set.package)));
  }
  const auto viewer2 = kpstest::publishBuiltPackage(cdn_, root_ / "/build", root_ / "/cdn",
                                                    describe("2.1.0.0", "viewer two"));
  const auto hearth2 = kpstest::publishBuiltPackage(cdn_, root_ / "/build", root_ / "/cdn",
                                                    describe("3.1.0.0", "hearth two", "Hearth"));
  const std::string xml =
      kpstest::updateDescription(cdn_.url(""), {{"VCA", {viewer2}}, {"VHT", {hearth2}}}, "5.1.0");
  ASSERT_EQ(KPS_STATUS_SUCCESS, run(xml, kModeStagedUpdate));
  for (Set& set : sets) {
    set.newTree = kpstest::treeListing(set.folder + "/Contents/" + set.package);
    ASSERT_NE(set.oldTree, set.newTree);
  }
  const char* const points[] = {kCrashSwapAfterDatabaseClosed, kCrashSwapAfterUninstallModifiers,
                                kCrashSwapAfterBackup,         kCrashSwapAfterStagingMoved,
                                kCrashSwapAfterBackupDeleted,  kCrashSwapAfterInstallModifiers};
  for (const char* point : points) {
    SCOPED_TRACE(point);
    for (const Set& set : sets) {
      fs::remove_all(set.folder);
      for (const std::string& name : leftovers(set.folder)) {
        fs::remove_all(fs::path(set.folder).parent_path() / name);
      }
      copyFolder(root_ / ("/pristine/" + std::string(set.package)), set.folder);
    }
    ASSERT_TRUE(killedAt(point, vht(), [&] { (void)run(xml, kModeStagedUpdate); }));
    // The first set was swapped in before the kill.
    EXPECT_EQ(kpstest::treeListing(vca() + "/Contents/Viewer"), sets[0].newTree);
    EXPECT_EQ(KPS_STATUS_SUCCESS, recoverInterruptedSwap(vht(), KPS_PATH_TYPE_VHT));
    ASSERT_TRUE(fs::exists(vht() + "/kps.db"));
    EXPECT_EQ(kpstest::integrityCheck(vht()), std::vector<std::string>{"ok"});
    const bool swapped = rowVersion(vht(), "Hearth") == "3.1.0.0";
    if (!swapped) {
      EXPECT_EQ(rowVersion(vht(), "Hearth"), "3.0.0.0");
    }
    EXPECT_EQ(kpstest::treeListing(vht() + "/Contents/Hearth"),
              swapped ? sets[1].newTree : sets[1].oldTree);

    const KPSStatus again = run(xml, kModeStagedUpdate);
    EXPECT_TRUE(again == KPS_STATUS_SUCCESS || again == KPS_STATUS_NOTHING_TO_UPDATE) << again;
    for (const Set& set : sets) {
      EXPECT_EQ(kpstest::treeListing(set.folder + "/Contents/" + set.package), set.newTree)
          << set.package;
      EXPECT_EQ(leftovers(set.folder), std::vector<std::string>{}) << set.package;
      EXPECT_EQ(kpstest::integrityCheck(set.folder), std::vector<std::string>{"ok"});
    }
  }
}

}  // namespace
}  // namespace kps

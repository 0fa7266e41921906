// Cleaner-tool removal of products in a temporary root: packages installed by the install
// workflow with recording uninstall modifiers, real folders moved into real backup folders, a
// child process holding an installation or deployment lock past the shortened wait, moves failed
// through the platform Env (and a folder reappearing where one must be moved back), an adversary
// taking the backup folder's name first, and the reference-marker tables.

#include "install/CleanerTools.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "install/CommonFilesSync.h"
#include "install/FolderSync.h"
#include "install/InstallLocks.h"
#include "install/InstallTimings.h"
#include "platform/Root.h"
#include "platform/SysVSemaphore.h"
#include "tests/install/InstallTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FaultyEnv.h"
#include "tests/support/TestRoot.h"
#include "tests/support/WaitFor.h"
#include "tests/install/LockHolder.h"

namespace kps {
namespace {

using kpstest::LockHolder;

// The kind of lock another installer holds.
enum class HeldLock { kInstallation, kDeployment };

using kpstest::EnvCall;
using kpstest::FaultyEnv;

class CleanerToolsTest : public kpstest::RootTest {
 public:
  void SetUp() override {
    kpstest::logAtInfo();
    InstallTimings fast;
    fast.otherInstallersPollMs = 1;
    fast.installationLockPolls = 3;
    fast.deploymentLockWaitMs = 5;
    fast.notificationWaitMs = 5;
    fast.notificationSliceMs = 1;
    fast.notifierKillWaitMs = 1;
    setInstallTimingsForTesting(fast);
    log_ = root_ / "/modifier.log";
  }
  void TearDown() override {
    setInstallTimingsForTesting(InstallTimings{});
    // The sets of the family's locks that this root's processes made.
    for (std::uint32_t id :
         {kVQLInstallationLockId, kVQLInstanceLockId, kVCAInstallationLockId, kVCAInstanceLockId,
          kBootstrapperDeploymentLockId, kWispDeploymentLockId, 77445459u}) {
      key_t key = 0;
      if (!platform::semaphoreKeyForPath(platform::semaphoreKeyFolder(), int(id), key)) continue;
      const int set = ::semget(key, 0, 0);
      if (set != -1) ::semctl(set, 0, IPC_RMID);
    }
  }

  std::string sfz() const { return root_ / "/Library/Application Support/Velmo"; }
  std::string ruxe() const { return sfz() + "/RUXE"; }
  std::string vqlSupport() const { return sfz() + "/VelmoQuillet"; }
  std::string vqlApp() const { return root_ / "/Applications/Utilities/Velmo Quillet"; }
  std::string vca() const { return root_ / "/Applications/Utilities/Velmo Cirrova"; }
  std::string vht() const { return sfz() + "/Velmo Hearth"; }
  std::string vqlRefs() const { return sfz() + "/VelmoQuillet/VQLRefs"; }
  std::string vhtRefs() const { return sfz() + "/VHTRefs"; }
  std::string tmp() const { return root_ / "/tmp"; }
  std::string trash() const { return root_ / ("/Users/" + root_.userName() + "/.Trash"); }
  std::string installersLink() const {
    return root_ / "/Applications/Utilities/Velmo Installers/Uninstall Velmo Cirrova";
  }
  std::string applicationsFolder() const { return root_ / "/Applications/Velmo Cirrova"; }

  // Installs packages with recording uninstall modifiers into the folder of a path type.
  void install(KPSPathType type, const std::vector<std::string>& names) {
    // The installer application's folder through a reference on its path: a reference of its
    // path type also makes the maker's common folder for root, which an ordinary user cannot.
    std::unique_ptr<kpstest::SetUnderTest> made =
        type == KPS_PATH_TYPE_VQL ? std::make_unique<kpstest::SetUnderTest>(vqlApp())
                                  : std::make_unique<kpstest::SetUnderTest>(type);
    kpstest::SetUnderTest& set = *made;
    for (const std::string& name : names) {
      kpstest::PackageDescription d = kpstest::simplePackage(name, "1.0", name);
      d.files.push_back(kpstest::recordingScript("hooks/uninstall.sh", log_, name + " uninstall"));
      d.uninstallModifier.executablePath = "hooks/uninstall.sh";
      kpstest::BuiltPackage built;
      ASSERT_TRUE(kpstest::PackageBuilder::write(d, root_ / ("/pkgs/" + name), built));
      set.add(built);
    }
    ASSERT_EQ(KPS_STATUS_SUCCESS, kpstest::install({&set}));
  }
  void makeVQLFolders() {
    kpstest::writeFile(ruxe() + "/framework.txt", "framework");
    kpstest::writeFile(vqlApp() + "/app.txt", "application");
    kpstest::writeFile(vqlSupport() + "/support.txt", "support");
  }
  // Backup folders left in a base folder (names of 36 characters).
  static std::vector<std::string> backupsIn(const std::string& base) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
      if (entry.path().filename().string().size() == 36) out.push_back(entry.path().string());
    }
    return out;
  }
  std::string modifierLog() const { return kpstest::readFile(log_); }

  std::string log_;
};

TEST_F(CleanerToolsTest, InstallerApplicationRemovalMovesTheThreeFoldersAfterItsModifiers) {
  install(KPS_PATH_TYPE_VQL, {"Cat", "Ant", "Bee"});
  makeVQLFolders();
  std::filesystem::remove(log_);
  int out = 7;
  EXPECT_EQ(uninstallVQLFromVQLCleanerTool(&out), 0);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(modifierLog(), "Ant uninstall \nBee uninstall \nCat uninstall \n");
  for (const std::string& gone : {ruxe(), vqlApp(), vqlSupport()}) {
    EXPECT_FALSE(std::filesystem::exists(gone)) << gone;
  }
  EXPECT_TRUE(backupsIn(tmp()).empty());
  // Nothing left to remove: every move of a missing folder counts as done; NULL out accepted.
  EXPECT_EQ(uninstallVQLFromVQLCleanerTool(nullptr), 0);
  // The framework folder already gone: the other two still go.
  kpstest::writeFile(vqlApp() + "/app.txt", "application");
  kpstest::writeFile(vqlSupport() + "/support.txt", "support");
  EXPECT_EQ(uninstallVQLFromVQLCleanerTool(nullptr), 0);
  EXPECT_FALSE(std::filesystem::exists(vqlApp()));
  EXPECT_FALSE(std::filesystem::exists(vqlSupport()));
  EXPECT_TRUE(backupsIn(tmp()).empty());
}

// A move that fails brings back what was moved; a move back that fails (the disk, or a folder
// that reappeared where the moved one must go) keeps the backup folder with the only copy.
TEST_F(CleanerToolsTest, FailedMovesAreUndone) {
  struct Case {
    const char* label;
    int failMove;   // the move (1 to 3) that fails
    int failBack;   // 0, or the move back (counted from the first) that fails with EIO
    bool reappear;  // a new framework folder appears before it is moved back
    int result;
  };
  const Case cases[] = {
      {"first move fails", 1, 0, false, kCleanerMoveFailed},
      {"second move fails: the first comes back", 2, 0, false, kCleanerMoveFailed},
      {"third move fails: both come back", 3, 0, false, kCleanerMoveFailed},
      {"second fails, moving the first back fails", 2, 1, false, kCleanerRestoreFailed},
      {"second fails, a folder reappeared at the first's place", 2, 0, true, kCleanerRestoreFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ec;
    std::filesystem::remove_all(root_ / "/Library", ec);
    std::filesystem::remove_all(root_ / "/Applications", ec);
    std::filesystem::remove_all(tmp(), ec);
    makeVQLFolders();
    FaultyEnv env;
    env.failNth(EnvCall::kRenameNoReplace, c.failMove);
    env.beforeCall = [&](EnvCall kind, const std::string&) {
      if (kind != EnvCall::kRenameNoReplace || env.calls(kind) != c.failMove) return;
      // The next rename is the first move back.
      if (c.failBack == 1) env.failNth(EnvCall::kRenameNoReplace, 1);
      if (c.reappear) kpstest::writeFile(ruxe() + "/intruder.txt", "someone else's");
    };
    int out = 5;
    EXPECT_EQ(uninstallVQLFromVQLCleanerTool(&out, env), c.result);
    EXPECT_EQ(out, 5);
    const std::vector<std::string> backups = backupsIn(tmp());
    if (c.result == kCleanerMoveFailed) {
      EXPECT_EQ(kpstest::readFile(ruxe() + "/framework.txt"), "framework");
      EXPECT_EQ(kpstest::readFile(vqlApp() + "/app.txt"), "application");
      EXPECT_EQ(kpstest::readFile(vqlSupport() + "/support.txt"), "support");
      EXPECT_TRUE(backups.empty());
      continue;
    }
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(kpstest::readFile(backups[0] + "/RUXE/framework.txt"), "framework");
    EXPECT_EQ(kpstest::readFile(vqlApp() + "/app.txt"), "application");
    EXPECT_EQ(kpstest::readFile(vqlSupport() + "/support.txt"), "support");
    EXPECT_EQ(kpstest::readFile(ruxe() + "/intruder.txt"), c.reappear ? "someone else's" : "");
  }
}

// Every file operation failed in turn: whatever the result, each folder's content is either in
// its place or in a kept backup folder, and a result of 0 means all three are gone.
TEST_F(CleanerToolsTest, EveryOperationFailedInTurnLosesNothing) {
  const EnvCall kinds[] = {EnvCall::kStat, EnvCall::kMakeFolder, EnvCall::kRenameNoReplace,
                           EnvCall::kRemoveTree, EnvCall::kCopyTree};
  struct Item {
    std::string source, inside, file, text;
  };
  for (EnvCall kind : kinds) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(kpstest::envCallName(kind)) + " #" + std::to_string(nth));
      std::error_code ec;
      std::filesystem::remove_all(root_ / "/Library", ec);
      std::filesystem::remove_all(root_ / "/Applications", ec);
      std::filesystem::remove_all(tmp(), ec);
      makeVQLFolders();
      const Item items[] = {{ruxe(), "/RUXE", "/framework.txt", "framework"},
                            {vqlApp(), "/Velmo Quillet", "/app.txt", "application"},
                            {vqlSupport(), "/VelmoQuillet", "/support.txt", "support"}};
      FaultyEnv env;
      env.failNth(kind, nth);
      const int result = removeVQLFiles(env);
      const bool injected = env.injected() > 0;
      EXPECT_TRUE(result == 0 ||
                  (injected && (result == kCleanerNotObtained || result == kCleanerMoveFailed ||
                                result == kCleanerRestoreFailed)))
          << result;
      const std::vector<std::string> backups = backupsIn(tmp());
      for (const Item& item : items) {
        bool found = kpstest::readFile(item.source + item.file) == item.text;
        for (const std::string& b : backups) {
          found = found || kpstest::readFile(b + item.inside + item.file) == item.text;
        }
        if (result == 0) {
          EXPECT_FALSE(std::filesystem::exists(item.source)) << item.source;
        } else {
          EXPECT_TRUE(found) << item.source;
        }
      }
      if (result != kCleanerRestoreFailed && result != 0) {
        EXPECT_TRUE(backups.empty());
      }
      if (!injected || ::testing::Test::HasFailure()) break;
    }
  }
}

// Another installer keeps its lock past the wait: -6 before any modifier runs and before
// anything moves; once it is gone the removal goes through. The waits run with their default
// lengths on a virtual clock, so each is seen to end at its bound (one minute of polls for an
// installation lock, ten minutes for a deployment lock) without a real wait.
TEST_F(CleanerToolsTest, OtherInstallerHoldingItsLockPastTheWaitGivesBusy) {
  using Removal = int (*)(int*, platform::Env&);
  using std::chrono::milliseconds;
  const InstallTimings defaults;
  const milliseconds lockBound(defaults.installationLockPolls * defaults.otherInstallersPollMs);
  const milliseconds deploymentBound(defaults.deploymentLockWaitMs);
  struct Case {
    const char* label;
    HeldLock kind;
    std::uint32_t id;
    Removal removal;
    KPSPathType type;
    std::function<std::string(CleanerToolsTest&)> folder;
    milliseconds bound;
  };
  const Case cases[] = {
      {"installer application's installation lock", HeldLock::kInstallation, kVQLInstallationLockId,
       &uninstallVQLFromVQLCleanerTool, KPS_PATH_TYPE_VQL,
       [](CleanerToolsTest& t) { return t.vqlApp(); }, lockBound},
      {"bootstrapper's deployment lock", HeldLock::kDeployment, kBootstrapperDeploymentLockId,
       &uninstallVQLFromVQLCleanerTool, KPS_PATH_TYPE_VQL,
       [](CleanerToolsTest& t) { return t.vqlApp(); }, deploymentBound},
      {"older installer's deployment lock", HeldLock::kDeployment, kWispDeploymentLockId,
       &uninstallVQLFromVQLCleanerTool, KPS_PATH_TYPE_VQL,
       [](CleanerToolsTest& t) { return t.vqlApp(); }, deploymentBound},
      {"desktop application's installation lock, desktop application", HeldLock::kInstallation,
       kVCAInstallationLockId, &uninstallVCACFromVCACCleanerTool, KPS_PATH_TYPE_VCA,
       [](CleanerToolsTest& t) { return t.vca(); }, lockBound},
      {"desktop application's installation lock, shared components", HeldLock::kInstallation,
       kVCAInstallationLockId, &uninstallVHTUsingVHTCleanerTool, KPS_PATH_TYPE_VHT,
       [](CleanerToolsTest& t) { return t.vht(); }, lockBound},
  };
  setInstallTimingsForTesting(defaults);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ec;
    std::filesystem::remove_all(root_ / "/Library", ec);
    std::filesystem::remove_all(root_ / "/Applications", ec);
    install(c.type, {"Ant"});
    if (::testing::Test::HasFatalFailure()) return;
    kpstest::makeFolders(vhtRefs());
    std::filesystem::remove(log_, ec);
    const std::vector<std::string> before = kpstest::treeListing(c.folder(*this));
    {
      LockHolder holder(c.kind == HeldLock::kDeployment
                            ? LockHolder::deployment(c.id)
                            : LockHolder::semaphore(c.id, kInstallationLockSlots));
      ASSERT_TRUE(holder.held());
      FaultyEnv env;
      env.useVirtualClock();
      int out = 3;
      EXPECT_EQ(c.removal(&out, env), kCleanerBusy);
      EXPECT_EQ(out, 3);
      EXPECT_EQ(modifierLog(), "");
      EXPECT_EQ(kpstest::treeListing(c.folder(*this)), before);
      // Waited to the bound, and not a poll beyond it.
      EXPECT_GE(env.sleptFor(), c.bound);
      EXPECT_LE(env.sleptFor(), c.bound + milliseconds(defaults.otherInstallersPollMs));
    }
    int out = 3;
    EXPECT_EQ(c.removal(&out, platform::defaultEnv()), 0);
    EXPECT_EQ(out, 0);
    EXPECT_EQ(modifierLog(), "Ant uninstall \n");
    EXPECT_FALSE(std::filesystem::exists(c.folder(*this)));
  }
}

// A sync into the installer application's folder started while its removal runs the uninstall
// modifiers (one of them waits at a barrier file): the removal holds the installation lock and
// the folder lock from its check to its last move, so the sync gets 81 and places nothing that
// the removal would then take away; the removal ends whole.
TEST_F(CleanerToolsTest, SyncDuringTheInstallerApplicationRemovalGetsBusy) {
  const std::string reached = root_ / "/barrier.reached";
  const std::string release = root_ / "/barrier.release";
  {
    kpstest::SetUnderTest set(vqlApp());
    kpstest::PackageDescription d = kpstest::simplePackage("Ant", "1.0", "Ant");
    d.files.push_back({kpstest::PackageEntry::Kind::kFile, "hooks/uninstall.sh",
                       "#!/bin/sh\necho \"Ant uninstall $*\" >> '" + log_ + "'\ntouch '" + reached +
                           "'\nwhile [ ! -e '" + release + "' ]; do sleep 0.01; done\n",
                       0100755});
    d.uninstallModifier.executablePath = "hooks/uninstall.sh";
    kpstest::BuiltPackage built;
    ASSERT_TRUE(kpstest::PackageBuilder::write(d, root_ / "/pkgs/Ant", built));
    set.add(built);
    ASSERT_EQ(KPS_STATUS_SUCCESS, kpstest::install({&set}));
  }
  makeVQLFolders();
  // The folder a sync would bring in.
  const std::string source = root_ / "/source";
  {
    kpstest::SetUnderTest set(source);
    kpstest::PackageDescription d = kpstest::simplePackage("Bee", "1.0", "Bee");
    d.files.push_back(kpstest::recordingScript("hooks/install.sh", log_, "Bee install"));
    d.installModifier.executablePath = "hooks/install.sh";
    kpstest::BuiltPackage built;
    ASSERT_TRUE(kpstest::PackageBuilder::write(d, root_ / "/pkgs/Bee", built));
    set.add(built);
    ASSERT_EQ(KPS_STATUS_SUCCESS, kpstest::install({&set}));
  }
  std::error_code ec;
  std::filesystem::remove(log_, ec);

  const pid_t removal = kpstest::forkChild([] { return uninstallVQLFromVQLCleanerTool(nullptr); });
  ASSERT_TRUE(kpstest::waitFor([&] { return std::filesystem::exists(reached); }));
  InstallTimings shortWait = installTimings();
  shortWait.folderLockWaitMs = 200;
  shortWait.folderLockPollMs = 5;
  EXPECT_EQ(KPS_STATUS_ANOTHER_INSTALLATION_RUNNING, kpstest::runInChildWithin([&] {
              setInstallTimingsForTesting(shortWait);
              return static_cast<int>(syncFromPathToPath(source.c_str(), vqlApp().c_str()));
            }));
  if (kpstest::runningAsRoot()) {
    // The common-files sync meets the installation lock the removal holds.
    EXPECT_EQ(KPS_STATUS_ANOTHER_INSTALLATION_RUNNING, kpstest::runInChildWithin([&] {
                setInstallTimingsForTesting(shortWait);
                return static_cast<int>(syncFromPathToSFZ(source.c_str()));
              }));
  }
  kpstest::writeFile(release, "go");
  EXPECT_EQ(0, kpstest::waitChild(removal));
  EXPECT_FALSE(std::filesystem::exists(vqlApp()));
  EXPECT_EQ(modifierLog(), "Ant uninstall \n");  // nothing of the sync ran
  EXPECT_EQ(backupsIn(tmp()), std::vector<std::string>{});
}

// The bootstrapper and the older installer make their deployment lock as one semaphore. Free,
// it lets the removal through at once and stays the peer's (value and set untouched); taken by a
// living peer, the removal waits to its bound and gives busy; once the peer is gone it goes.
TEST_F(CleanerToolsTest, DeploymentLockInThePeersOneSemaphoreLayout) {
  using std::chrono::milliseconds;
  const InstallTimings defaults;
  setInstallTimingsForTesting(defaults);
  for (std::uint32_t id : {kBootstrapperDeploymentLockId, kWispDeploymentLockId}) {
    SCOPED_TRACE(id);
    makeVQLFolders();
    const int set = LockHolder::peerDeploymentSet(id);
    ASSERT_NE(set, -1);
    {
      FaultyEnv env;
      env.useVirtualClock();
      int out = 3;
      EXPECT_EQ(uninstallVQLFromVQLCleanerTool(&out, env), 0);
      EXPECT_EQ(out, 0);
      EXPECT_EQ(env.sleptFor(), milliseconds(0));
      EXPECT_FALSE(std::filesystem::exists(vqlApp()));
      EXPECT_EQ(::semctl(set, 0, GETVAL), 1);
      struct semid_ds info {};
      EXPECT_EQ(::semctl(set, 0, IPC_STAT, &info), 0);
      EXPECT_EQ(info.sem_nsems, 1u);
    }
    makeVQLFolders();
    {
      LockHolder peer(LockHolder::peerDeployment(id));
      ASSERT_TRUE(peer.held());
      FaultyEnv env;
      env.useVirtualClock();
      int out = 3;
      EXPECT_EQ(uninstallVQLFromVQLCleanerTool(&out, env), kCleanerBusy);
      EXPECT_EQ(out, 3);
      EXPECT_TRUE(std::filesystem::exists(vqlApp()));
      EXPECT_GE(env.sleptFor(), milliseconds(defaults.deploymentLockWaitMs));
    }
    EXPECT_EQ(::semctl(set, 0, GETVAL), 1);  // the kernel gave the dead peer's hold back
    EXPECT_EQ(uninstallVQLFromVQLCleanerTool(nullptr, platform::defaultEnv()), 0);
    EXPECT_FALSE(std::filesystem::exists(vqlApp()));
    ::semctl(set, 0, IPC_RMID);
  }
}

TEST_F(CleanerToolsTest, DesktopApplicationRemovalTakesItsMarkersAndLinks) {
  for (bool failMove : {false, true}) {
    SCOPED_TRACE(failMove ? "move fails" : "removed");
    std::error_code ec;
    std::filesystem::remove_all(root_ / "/Library", ec);
    std::filesystem::remove_all(root_ / "/Applications", ec);
    install(KPS_PATH_TYPE_VCA, {"Ant", "Bee"});
    if (::testing::Test::HasFatalFailure()) return;
    for (const char* marker : {"VCAC.vqlref", "VCA.vqlref", "Other.vqlref"}) {
      kpstest::writeFile(vqlRefs() + "/" + marker + "/RefCount.txt", "VCAREF Count");
    }
    for (const char* marker : {"VCA.vhtref", "Other.vhtref"}) {
      kpstest::writeFile(vhtRefs() + "/" + marker + "/RefCount.txt", "VCAREF Count");
    }
    kpstest::makeFolders(installersLink().substr(0, installersLink().rfind('/')));
    ASSERT_EQ(::symlink(vca().c_str(), installersLink().c_str()), 0);
    kpstest::writeFile(applicationsFolder() + "/Read Me.txt", "text");
    ASSERT_EQ(::symlink(vca().c_str(), (applicationsFolder() + "/Uninstall Velmo Cirrova").c_str()),
              0);
    std::filesystem::remove(log_, ec);
    FaultyEnv env;
    if (failMove) env.failNth(EnvCall::kRenameNoReplace, 1);
    int out = 9;
    EXPECT_EQ(uninstallVCACFromVCACCleanerTool(&out, env),
              failMove ? kCleanerMoveFailed : kCleanerDone);
    EXPECT_EQ(out, failMove ? 9 : 0);
    // The desktop application's packages go from the last installed to the first.
    EXPECT_EQ(modifierLog(), "Bee uninstall \nAnt uninstall \n");
    EXPECT_EQ(std::filesystem::exists(vca()), failMove);
    // The links and the folder of the second go in both cases; the markers only after the move.
    EXPECT_FALSE(std::filesystem::exists(installersLink()) ||
                 std::filesystem::is_symlink(installersLink()));
    EXPECT_FALSE(std::filesystem::exists(applicationsFolder()));
    for (const char* marker : {"VCAC.vqlref", "VCA.vqlref"}) {
      EXPECT_EQ(std::filesystem::exists(vqlRefs() + "/" + marker), failMove) << marker;
    }
    EXPECT_EQ(std::filesystem::exists(vhtRefs() + "/VCA.vhtref"), failMove);
    EXPECT_TRUE(std::filesystem::exists(vqlRefs() + "/Other.vqlref"));
    EXPECT_TRUE(std::filesystem::exists(vhtRefs() + "/Other.vhtref"));
    EXPECT_TRUE(backupsIn(trash()).empty());
  }
}

TEST_F(CleanerToolsTest, SharedComponentsGoOnlyWhenNoProductMarksThem) {
  struct Case {
    const char* label;
    std::vector<std::string> entries;  // below VHTRefs; empty with refsFolder false: no folder
    bool refsFolder;
    int result;
  };
  const Case cases[] = {
      {"no references folder", {}, false, kCleanerStillUsed},
      {"only .DS_Store", {".DS_Store"}, true, kCleanerDone},
      {"empty references folder", {}, true, kCleanerDone},
      {"one product's marker", {"Product.vhtref"}, true, kCleanerStillUsed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ec;
    std::filesystem::remove_all(root_ / "/Library", ec);
    install(KPS_PATH_TYPE_VHT, {"Ant"});
    if (::testing::Test::HasFatalFailure()) return;
    if (c.refsFolder) kpstest::makeFolders(vhtRefs());
    for (const std::string& entry : c.entries) kpstest::writeFile(vhtRefs() + "/" + entry, "");
    std::filesystem::remove(log_, ec);
    int out = 4;
    EXPECT_EQ(uninstallVHTUsingVHTCleanerTool(&out), c.result);
    const bool removed = c.result == kCleanerDone;
    EXPECT_EQ(out, removed ? 0 : 4);
    EXPECT_EQ(std::filesystem::exists(vht()), !removed);
    EXPECT_EQ(modifierLog(), removed ? "Ant uninstall \n" : "");
    EXPECT_EQ(std::filesystem::exists(vhtRefs()), c.refsFolder && !removed);
    EXPECT_TRUE(backupsIn(trash()).empty());
  }
}

// Someone makes the backup folder's name first (here a link to a folder of theirs): that path is
// never used, nothing is moved into their folder, and the backup folder we make is ours alone.
TEST_F(CleanerToolsTest, BackupFolderNameTakenFirstIsNeverUsed) {
  const std::string theirs = root_ / "/theirs";
  for (int taken : {1, kUninstallBackupNameAttempts}) {
    SCOPED_TRACE(taken);
    std::error_code ec;
    std::filesystem::remove_all(root_ / "/Library", ec);
    std::filesystem::remove_all(root_ / "/Applications", ec);
    std::filesystem::remove_all(tmp(), ec);
    std::filesystem::remove_all(theirs, ec);
    kpstest::makeFolders(theirs);
    makeVQLFolders();
    FaultyEnv env;
    std::vector<std::string> planted;
    std::string ours;
    mode_t oursMode = 0;
    uid_t oursOwner = 0;
    env.beforeCall = [&](EnvCall kind, const std::string& path) {
      if (kind == EnvCall::kMakeFolder && path.rfind(tmp() + "/", 0) == 0) {
        if (static_cast<int>(planted.size()) < taken) {
          ASSERT_EQ(::symlink(theirs.c_str(), path.c_str()), 0);
          planted.push_back(path);
        } else {
          ours = path;
        }
      }
      if (kind == EnvCall::kRenameNoReplace && !ours.empty() && oursMode == 0) {
        struct stat info {};
        ASSERT_EQ(::lstat(ours.c_str(), &info), 0);
        oursMode = info.st_mode;
        oursOwner = info.st_uid;
      }
    };
    const int result = removeVQLFiles(env);
    EXPECT_TRUE(std::filesystem::is_empty(theirs));
    for (const std::string& link : planted) {
      EXPECT_TRUE(std::filesystem::is_symlink(link)) << link;
    }
    if (taken == kUninstallBackupNameAttempts) {
      EXPECT_EQ(result, kCleanerNotObtained);
      EXPECT_EQ(kpstest::readFile(vqlApp() + "/app.txt"), "application");
      continue;
    }
    EXPECT_EQ(result, kCleanerDone);
    EXPECT_TRUE(S_ISDIR(oursMode));
    EXPECT_EQ(oursMode & 07777, kUninstallBackupFolderMode);
    EXPECT_EQ(oursOwner, ::geteuid());
    EXPECT_FALSE(std::filesystem::exists(ours));
    EXPECT_FALSE(std::filesystem::exists(vqlApp()));
  }
}

}  // namespace
}  // namespace kps

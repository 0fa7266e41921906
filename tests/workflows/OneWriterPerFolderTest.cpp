// Two writers of one package-set folder in two real processes, the first held at a barrier in the
// middle of its work (a crash point that waits for a file), the second started then with a short
// folder-lock wait: two updates of the shared desktop components' set (whose kind takes no
// installation lock), two syncs into one destination, an update during each step of a staged
// swap, and, as root, a second installer let past the installation lock by another user who gave
// its semaphore slot back. Each time the second gets 81 and changes nothing (no journal row, no
// modifier run, no recovery of the live run), the first ends with its result whole, and the rows
// agree with the files.

#include <gtest/gtest.h>
#include <sys/sem.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/KPSStatus.h"
#include "install/CrashPoints.h"
#include "install/FolderSync.h"
#include "install/InstallLocks.h"
#include "install/InstallTimings.h"
#include "libref/FolderUtils.h"
#include "platform/Root.h"
#include "platform/SysVSemaphore.h"
#include "tests/install/InstallTestSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/CrashPointKill.h"
#include "tests/support/InstallStateCheck.h"
#include "tests/support/TestRoot.h"
#include "tests/support/UpdateFixture.h"
#include "tests/support/WaitFor.h"
#include "tests/workflows/ShortWorkflowWaits.h"
#include "workflows/WorkflowTimings.h"
#include "workflows/Workflows.h"

namespace kps {
namespace {

namespace fs = std::filesystem;
using kpstest::forkPausedAt;
using kpstest::removeLockSets;
using kpstest::runInChildWithin;
using kpstest::waitChild;

constexpr std::uint32_t kNobody = 65534;

class OneWriterPerFolderTest : public kpstest::RootTest {
 protected:
  void SetUp() override {
    kpstest::logAtInfo();
    setCrashPointHook(nullptr);
    kpstest::makeFolders(root_ / "/tmp");
    ASSERT_TRUE(cdn_.start());
    kpstest::shortenWorkflowWaits();
    log_ = root_ / "/modifier.log";
    reached_ = root_ / "/barrier.reached";
    release_ = root_ / "/barrier.release";
  }
  void TearDown() override {
    kpstest::writeFile(release_, "go");  // a paused child of a failed test ends too
    removeLockSets();
    setCrashPointHook(nullptr);
    setWorkflowTimingsForTesting(WorkflowTimings());
    setInstallTimingsForTesting(InstallTimings());
  }

  KPSStatus run(const std::string& xml, std::uint32_t mode) {
    InstallationInfo info{};
    info.installationMode = mode;
    info.applicationInfo = xml.c_str();
    std::uint64_t bytes = 0;
    return startWorkflow(&info, &bytes);
  }
  kpstest::PackageDescription describe(const std::string& name, const std::string& version) {
    kpstest::PackageDescription d = kpstest::simplePackage(name, version, name + " " + version);
    d.files.push_back(
        {kpstest::PackageEntry::Kind::kFile, "lib/deep/" + version, version, 0100644});
    kpstest::addRecordingModifiers(d, log_);
    return d;
  }
  kpstest::ServedPackage publish(const std::string& name, const std::string& version) {
    return kpstest::publishBuiltPackage(cdn_, root_ / "/build", root_ / "/cdn",
                                        describe(name, version));
  }
  std::string description(const std::string& set, const kpstest::ServedPackage& p,
                          const std::string& version) {
    return kpstest::updateDescription(cdn_.url(""), {{set, {p}}}, version);
  }

  // The second writer, in a child, with a short folder-lock wait: its status.
  int secondWriter(const std::function<int()>& body) {
    return runInChildWithin(
        [&] {
          InstallTimings timings;
          timings.folderLockWaitMs = 300;
          timings.folderLockPollMs = 5;
          setInstallTimingsForTesting(timings);
          return body();
        },
        std::chrono::milliseconds(120000));
  }
  // Starts the first writer, paused at the point; true once it is there.
  bool startFirst(const char* point, const std::string& subject, const std::function<int()>& body) {
    std::error_code ec;
    fs::remove(reached_, ec);
    fs::remove(release_, ec);
    first_ = forkPausedAt(point, subject, reached_, release_, body);
    return first_ > 0 && kpstest::waitFor([&] { return fs::exists(reached_); });
  }
  int finishFirst() {
    kpstest::writeFile(release_, "go");
    return waitChild(first_);
  }

  // Rows and files of the package in folder: the version its rows name, which its payload and
  // its versioned file must match; no journal row left "try" or written "fail".
  void expectWhole(const std::string& folder, const std::string& name, const std::string& version) {
    EXPECT_EQ(kpstest::integrityCheck(folder), std::vector<std::string>{"ok"});
    EXPECT_EQ(kpstest::rowVersion(folder, name), version);
    const std::string package = folder + "/Contents/" + name;
    EXPECT_EQ(kpstest::readFile(package + "/payload.txt"), name + " " + version);
    EXPECT_TRUE(fs::exists(package + "/lib/deep/" + version));
    EXPECT_EQ(kpstest::dbColumn(folder,
                                "SELECT count(*) FROM journal WHERE current_status IN "
                                "('try', 'fail')"),
              std::vector<std::string>{"0"});
    EXPECT_FALSE(fs::exists(folder + "/" + kSyncStepFileName));
    EXPECT_TRUE(kpstest::backupNamesBelow(folder).empty());
  }

  std::string vca() const { return root_ / "/Applications/Utilities/Velmo Cirrova"; }
  std::string vht() const { return root_ / "/Library/Application Support/Velmo/Velmo Hearth"; }
  std::string vql() const { return root_ / "/Applications/Utilities/Velmo Quillet"; }

  kpstest::CdnServer cdn_{root_ / "/cdn-server"};
  std::string log_;
  std::string reached_;
  std::string release_;
  pid_t first_ = -1;
};

TEST_F(OneWriterPerFolderTest, SecondUpdateOfTheSharedComponentsSetWaitsThenGetsBusy) {
  ASSERT_EQ(KPS_STATUS_SUCCESS, run(description("VHT", publish("Core", "1.0"), "5.0.0"), 0));
  const std::string xml = description("VHT", publish("Core", "1.1"), "5.1.0");
  // The first is inside its transaction: new rows not committed, new folder placed, the old one
  // in its backup, its journal row "try".
  ASSERT_TRUE(startFirst(kCrashAfterPlacement, "Core", [&] { return run(xml, kModeUpdate); }));
  const std::string logBefore = kpstest::readFile(log_);
  EXPECT_EQ(KPS_STATUS_ANOTHER_INSTALLATION_RUNNING,
            secondWriter([&] { return run(xml, kModeUpdate); }));
  EXPECT_EQ(kpstest::readFile(log_), logBefore);  // no modifier of the second ran
  EXPECT_EQ(KPS_STATUS_SUCCESS, finishFirst());
  expectWhole(vht(), "Core", "1.1");
  EXPECT_EQ(kpstest::dbColumn(vht(), "SELECT count(*) FROM journal WHERE info = '1.1'"),
            std::vector<std::string>{"1"});
}

TEST_F(OneWriterPerFolderTest, SecondSyncIntoOneDestinationWaitsThenGetsBusy) {
  // Two sources, the destination synced from the first.
  const std::string destination = root_ / "/destination";
  std::string sources[2];
  const char* const versions[] = {"1.0", "1.1"};
  for (int i = 0; i < 2; ++i) {
    sources[i] = root_ / ("/source" + std::to_string(i));
    kpstest::SetUnderTest set(sources[i]);
    kpstest::PackageDescription d = describe("Core", versions[i]);
    d.packageId = "Core-id";  // one package in two versions: the sync replaces it
    kpstest::BuiltPackage built;
    ASSERT_TRUE(kpstest::PackageBuilder::write(d, root_ / ("/pkgs/" + std::to_string(i)), built));
    set.add(built);
    ASSERT_EQ(KPS_STATUS_SUCCESS, kpstest::install({&set}));
  }
  ASSERT_EQ(KPS_STATUS_SUCCESS, syncFromPathToPath(sources[0].c_str(), destination.c_str()));
  // The source's own lock file is not copied over the destination's.
  EXPECT_TRUE(fs::exists(destination + "/" + kFolderLockFileName));

  ASSERT_TRUE(startFirst(kCrashSyncAfterCopy, "", [&] {
    return syncFromPathToPath(sources[1].c_str(), destination.c_str());
  }));
  EXPECT_EQ(KPS_STATUS_ANOTHER_INSTALLATION_RUNNING, secondWriter([&] {
              return syncFromPathToPath(sources[1].c_str(), destination.c_str());
            }));
  EXPECT_EQ(KPS_STATUS_SUCCESS, finishFirst());
  expectWhole(destination, "Core", "1.1");
  EXPECT_EQ(kpstest::dbColumn(destination,
                              "SELECT count(*) FROM journal WHERE pkg_name = 'sync' AND "
                              "current_status = 'success'"),
            std::vector<std::string>{"1"});
}

TEST_F(OneWriterPerFolderTest, UpdateDuringEveryStepOfAStagedSwapWaitsThenGetsBusy) {
  ASSERT_EQ(KPS_STATUS_SUCCESS, run(description("VCA", publish("Viewer", "2.0"), "5.0.0"), 0));
  const std::string pristine = root_ / "/pristine";
  kpstest::copyFolder(vca(), pristine);
  const std::string xml = description("VCA", publish("Viewer", "2.1"), "5.1.0");
  // Before the old installation is put aside, while no folder is at the real path, and once the
  // staged folder is in place but not yet registered.
  for (const char* point :
       {kCrashSwapAfterUninstallModifiers, kCrashSwapAfterBackup, kCrashSwapAfterStagingMoved}) {
    SCOPED_TRACE(point);
    fs::remove_all(vca());
    kpstest::copyFolder(pristine, vca());
    std::remove(log_.c_str());
    ASSERT_TRUE(startFirst(point, vca(), [&] { return run(xml, kModeStagedUpdate); }));
    const std::string logBefore = kpstest::readFile(log_);
    EXPECT_EQ(KPS_STATUS_ANOTHER_INSTALLATION_RUNNING,
              secondWriter([&] { return run(xml, kModeUpdate); }));
    // The second neither recovered the live swap nor ran any modifier.
    EXPECT_EQ(kpstest::readFile(log_), logBefore);
    EXPECT_EQ(KPS_STATUS_SUCCESS, finishFirst());
    expectWhole(vca(), "Viewer", "2.1");
    EXPECT_EQ(kpstest::lastModifierLine(log_, "Viewer").rfind("Viewer2.1 in", 0), 0u);
    // No staging folder or backup beside it.
    for (const auto& entry : fs::directory_iterator(fs::path(vca()).parent_path())) {
      EXPECT_NE(entry.path().filename().string().rfind("Velmo Cirrova_", 0), 0u) << entry.path();
    }
  }
}

// The installation-lock sets are 0666 for the peers: another user gives the held slot back, and
// the second installer passes the semaphore; the first's folder lock still keeps it out.
TEST_F(OneWriterPerFolderTest, SemaphoreSlotGivenBackByAnotherUserLetsNoSecondWriterIn) {
  if (!kpstest::runningAsRoot()) GTEST_SKIP() << "needs root to act as uid 65534";
  ASSERT_EQ(KPS_STATUS_SUCCESS, run(description("VQL", publish("Core", "1.0"), "5.0.0"), 0));
  const std::string xml = description("VQL", publish("Core", "1.1"), "5.1.0");
  ASSERT_TRUE(startFirst(kCrashAfterPlacement, "Core", [&] { return run(xml, kModeUpdate); }));

  key_t key = 0;
  ASSERT_TRUE(platform::semaphoreKeyForPath(platform::semaphoreKeyFolder(),
                                            static_cast<int>(kVQLInstallationLockId), key));
  const int set = ::semget(key, 0, 0);
  ASSERT_NE(set, -1);
  ASSERT_EQ(::semctl(set, 0, GETVAL), 0);  // the first holds the one slot
  EXPECT_EQ(0, runInChildWithin([set] {
              if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 10;
              struct sembuf give {};
              give.sem_num = 0;
              give.sem_op = 1;
              return ::semop(set, &give, 1) == 0 ? 0 : 11;
            }));
  ASSERT_EQ(::semctl(set, 0, GETVAL), 1);  // free, for every installer that looks

  const std::string logBefore = kpstest::readFile(log_);
  EXPECT_EQ(KPS_STATUS_ANOTHER_INSTALLATION_RUNNING,
            secondWriter([&] { return run(xml, kModeUpdate); }));
  EXPECT_EQ(kpstest::readFile(log_), logBefore);
  EXPECT_EQ(KPS_STATUS_SUCCESS, finishFirst());
  expectWhole(vql(), "Core", "1.1");
}

}  // namespace
}  // namespace kps

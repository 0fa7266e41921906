// The repair (mode 4) checks the description before it removes anything and holds the
// installation locks around its clean-up: with another installer holding the installer
// application's lock (a real child process on the same semaphore set) nothing is removed and the
// run ends with 81; unreadable descriptions and sets of no known kind remove nothing either. The
// products' folders and reference entries go aside and come back when the update is cancelled or
// its server is down; a repair killed at any step (a real SIGKILL in a child) leaves products that
// the next run finds whole, old or new, with nothing left aside.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/KPSStatus.h"
#include "install/CrashPoints.h"
#include "install/InstallLocks.h"
#include "install/InstallTimings.h"
#include "libref/FolderUtils.h"
#include "platform/Root.h"
#include "platform/SysVSemaphore.h"
#include "tests/support/CrashPointKill.h"
#include "tests/support/TestRoot.h"
#include "tests/support/UpdateFixture.h"
#include "workflows/RepairAsides.h"
#include "workflows/WorkflowTimings.h"
#include "workflows/Workflows.h"
#include "tests/install/LockHolder.h"

namespace {

namespace fs = std::filesystem;
using namespace kps;
using kpstest::LockHolder;

class RepairTest : public kpstest::RootTest {
 protected:
  void SetUp() override {
    kpstest::makeFolders(root_ / "/tmp");
    for (const std::string& file : products()) kpstest::writeFile(file, "kept");
    // A server that is down fails the download within a second, not the client's five minutes.
    WorkflowTimings timings;
    timings.downloadPollMs = 50;
    timings.beforeInstallMs = 0;
    timings.retryablePauseLimitMs = 500;
    setWorkflowTimingsForTesting(timings);
  }
  void TearDown() override {
    setWorkflowTimingsForTesting(WorkflowTimings());
    // The lock sets this test's processes opened.
    for (std::uint32_t id : {kVQLInstallationLockId, kVCAInstallationLockId}) {
      key_t key = 0;
      if (platform::semaphoreKeyForPath(platform::semaphoreKeyFolder(), int(id), key)) {
        const int set = ::semget(key, 0, 0);
        if (set != -1) (void)::semctl(set, 0, IPC_RMID);
      }
    }
  }
  std::vector<std::string> products() const {
    return {root_ / "/Applications/Utilities/Velmo Quillet/Contents/a.txt",
            root_ / "/Applications/Utilities/Velmo Cirrova/Contents/b.txt",
            root_ / "/Library/Application Support/Velmo/Velmo Hearth/c.txt",
            root_ / "/Library/Application Support/Velmo/VelmoQuillet/VQLRefs/VCA.vqlref/d.txt",
            root_ / "/Library/Application Support/Velmo/VHTRefs/VCA.vhtref/e.txt"};
  }
  KPSStatus repair(const char* xml, KPSProgressCallback callback = nullptr) {
    InstallationInfo info{};
    info.installationMode = kModeRepair;
    info.progressCallback = callback;
    info.applicationInfo = xml;
    std::uint64_t bytes = 0;
    const KPSStatus status = startWorkflow(&info, &bytes);
    mode_ = info.installationMode;
    return status;
  }
  void expectAllKept() {
    for (const std::string& file : products()) EXPECT_EQ(kpstest::readFile(file), "kept") << file;
  }
  void expectNothingAside() {
    for (const RepairFolder& folder : repairFolders()) {
      for (const char* suffix : {kRepairAsideSuffix, kRepairDiscardSuffix}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(repairSibling(folder.path, suffix))))
            << repairSibling(folder.path, suffix);
      }
    }
  }
  std::uint32_t mode_ = 0;
};

// Every package of this description is installed (none exist), so after the clean-up the update
// has work; no server answers, and the client cancels before any download.
const char* kValid =
    "<?xml version=\"1.0\"?><application><name>Cirrova</name><platform>mac</platform>"
    "<version>5.0.0</version><cdn><secure>http://127.0.0.1:9</secure></cdn>"
    "<manifestUrl>m</manifestUrl><packageSets><packageSet><name>VCA</name>"
    "<sequenceNumber>1</sequenceNumber><packages><package><name>P</name><version>1.0</version>"
    "<manifestUrl>/p.xml</manifestUrl><platform>mac</platform><size>1</size><assetSize>1</"
    "assetSize>"
    "<optional>false</optional></package></packages></packageSet></packageSets></application>";

TEST_F(RepairTest, BadDescriptionsRemoveNothing) {
  const std::string custom =
      std::string(kValid).replace(std::string(kValid).find("<name>VCA</name>"), 16,
                                  "<name>FOO</name><installPath>/opt/foo</installPath>");
  const struct {
    const char* label;
    const char* xml;
    KPSStatus expected;
  } cases[] = {{"null text", nullptr, KPS_STATUS_INVALID_ARGUMENTS},
               {"not XML", "<application><oops", KPS_STATUS_APPLICATION_INFO_UNREADABLE},
               {"no sets", "<application/>", KPS_STATUS_APPLICATION_INFO_UNREADABLE},
               {"set of no known kind", custom.c_str(), KPS_STATUS_INVALID_ARGUMENTS}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.expected, repair(c.xml));
    EXPECT_EQ(mode_, kModeRepair) << "the update did not run";
    expectAllKept();
  }
}

TEST_F(RepairTest, AnotherInstallationHoldingItsLockKeepsEverything) {
  LockHolder other;
  ASSERT_TRUE(other.held());
  EXPECT_EQ(KPS_STATUS_ANOTHER_INSTALLATION_RUNNING, repair(kValid));
  expectAllKept();
}

// The products go aside, not away, until the update has put new ones in place: an update that is
// cancelled at its first report, or whose content server is down, brings every one of them back
// and leaves nothing aside.
TEST_F(RepairTest, CancelledOrFailedUpdateBringsEveryProductBack) {
  const struct {
    const char* label;
    KPSProgressCallback callback;
    KPSStatus expected;  // 0: any failure
  } cases[] = {
      {"cancelled at the first report",
       [](KPSProgressInfo* info) { return info->phase == 1 ? KPS_PROGRESS_ANSWER_CANCEL : 0; },
       KPS_STATUS_CANCELLED},
      {"content server down", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const KPSStatus status = repair(kValid, c.callback);
    if (c.expected != 0) {
      EXPECT_EQ(status, c.expected);
    } else {
      EXPECT_NE(status, KPS_STATUS_SUCCESS);
    }
    EXPECT_EQ(mode_, kModeUpdate);
    expectAllKept();
    expectNothingAside();
  }
}

// An aside whose flock another open holds belongs to a live repair: a run's recovery leaves it;
// once the holder is gone the next recovery brings it back over whatever stands at its place.
TEST_F(RepairTest, RecoveryLeavesALiveRepairsFoldersAndBringsBackAKilledOnes) {
  const std::string vca = root_ / "/Applications/Utilities/Velmo Cirrova";
  const std::string aside = repairSibling(vca, kRepairAsideSuffix);
  fs::rename(vca, aside);
  kpstest::writeFile(vca + "/partial.txt", "half an update");
  const int held = ::open(aside.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(0, ::flock(held, LOCK_EX));
  recoverInterruptedRepair();
  EXPECT_TRUE(fs::exists(aside));
  EXPECT_EQ(kpstest::readFile(vca + "/partial.txt"), "half an update");
  ::close(held);
  recoverInterruptedRepair();
  expectAllKept();
  EXPECT_FALSE(fs::exists(vca + "/partial.txt"));
  expectNothingAside();
}

// A killed repair's folder stays aside while a live writer holds the lock of the product's place
// (what that writer put there is not taken from it); once the writer is gone it comes back.
TEST_F(RepairTest, RecoveryLeavesWhatALiveWriterPutAtTheProductsPlace) {
  const std::string vca = root_ / "/Applications/Utilities/Velmo Cirrova";
  const std::string aside = repairSibling(vca, kRepairAsideSuffix);
  fs::rename(vca, aside);
  kpstest::writeFile(vca + "/partial.txt", "a live writer's update");
  const int held = ::open((vca + "/" + kFolderLockFileName).c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(0, ::flock(held, LOCK_EX));
  InstallTimings shortWait = installTimings();
  shortWait.folderLockWaitMs = 200;
  shortWait.folderLockPollMs = 5;
  setInstallTimingsForTesting(shortWait);
  recoverInterruptedRepair();
  EXPECT_TRUE(fs::exists(aside));
  EXPECT_EQ(kpstest::readFile(vca + "/partial.txt"), "a live writer's update");
  ::close(held);
  recoverInterruptedRepair();
  setInstallTimingsForTesting(InstallTimings());
  expectAllKept();
  EXPECT_FALSE(fs::exists(vca + "/partial.txt"));
  expectNothingAside();
}

// From the clean-up to the end of the repair its locks stay held: another installer that tries
// while the repair's update asks its first question gets neither lock, and both are free again
// once the repair has put its folders back.
TEST_F(RepairTest, RepairHoldsItsLocksUntilItsFoldersAreBack) {
  static bool vqlTaken = true;
  static bool vcaTaken = true;
  vqlTaken = vcaTaken = true;
  const KPSStatus status = repair(kValid, [](KPSProgressInfo* info) {
    if (info->phase != 1) return 0;
    vqlTaken = LockHolder(kVQLInstallationLockId, kInstallationLockSlots).held();
    vcaTaken = LockHolder(kVCAInstallationLockId, kInstallationLockSlots).held();
    return KPS_PROGRESS_ANSWER_CANCEL;
  });
  EXPECT_EQ(status, KPS_STATUS_CANCELLED);
  EXPECT_FALSE(vqlTaken) << "another installer got the installer application's lock";
  EXPECT_FALSE(vcaTaken) << "another installer got the desktop application's lock";
  expectAllKept();
  EXPECT_TRUE(LockHolder(kVQLInstallationLockId, kInstallationLockSlots).held());
  EXPECT_TRUE(LockHolder(kVCAInstallationLockId, kInstallationLockSlots).held());
}

// Repairs with real packages from the loopback content server.
class RepairUpdateTest : public RepairTest {
 protected:
  void SetUp() override {
    RepairTest::SetUp();
    ASSERT_TRUE(cdn_.start());
  }
  std::string publishViewer(const std::string& version, const std::string& payload) {
    const kpstest::ServedPackage viewer = kpstest::publishBuiltPackage(
        cdn_, root_ / "/build", root_ / "/cdn", kpstest::simplePackage("Viewer", version, payload));
    return kpstest::updateDescription(cdn_.url(""), {{"VCA", {viewer}}});
  }
  KPSStatus update(const std::string& xml) {
    InstallationInfo info{};
    info.installationMode = kModeUpdate;
    info.applicationInfo = xml.c_str();
    std::uint64_t bytes = 0;
    return startWorkflow(&info, &bytes);
  }
  std::string viewerPayload() const {
    return kpstest::readFile(root_ /
                             "/Applications/Utilities/Velmo Cirrova/Contents/Viewer/payload.txt");
  }
  kpstest::CdnServer cdn_{root_ / "/cdn-server"};
};

TEST_F(RepairUpdateTest, SuccessfulRepairReplacesTheProductsAndKeepsNothingAside) {
  ASSERT_EQ(KPS_STATUS_SUCCESS, update(publishViewer("2.0.0.0", "old")));
  const std::string xml = publishViewer("2.1.0.0", "new");
  ASSERT_EQ(KPS_STATUS_SUCCESS, repair(xml.c_str()));
  EXPECT_EQ(viewerPayload(), "new");
  EXPECT_FALSE(fs::exists(products()[1])) << "the old folder went";
  expectNothingAside();
}

// A repair killed at each of its steps: the next run finds the products moved aside and brings
// them back (the killed update's half is dropped), or, once the new ones replaced them, removes
// what was left to go. Either way each product is whole, old or new, and nothing stays aside.
TEST_F(RepairUpdateTest, RepairKilledAtEveryStepLeavesEveryProductWhole) {
  const std::string vca = root_ / "/Applications/Utilities/Velmo Cirrova";
  const std::string oldXml = publishViewer("2.0.0.0", "old");
  const std::string newXml = publishViewer("2.1.0.0", "new");
  const struct {
    const char* point;
    std::string subject;
    const char* payload;  // of the desktop product after the next run's recovery
  } cases[] = {
      {kCrashRepairAfterMovedAside, vca, "old"},
      {kCrashRepairAfterMovedAside, products()[3].substr(0, products()[3].rfind('/')), "old"},
      {kCrashAfterPlacement, "", "old"},
      {kCrashRepairAfterUpdate, "", "old"},
      {kCrashRepairAfterDiscarded, vca, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.point) + " " + c.subject);
    for (const std::string& folder :
         {vca, std::string(root_ / "/Applications/Utilities/Velmo Quillet"),
          std::string(root_ / "/Library/Application Support/Velmo")}) {
      fs::remove_all(folder);
    }
    RepairTest::SetUp();
    ASSERT_EQ(KPS_STATUS_SUCCESS, update(oldXml));
    ASSERT_EQ(viewerPayload(), "old");
    ASSERT_TRUE(kpstest::killedAt(c.point, c.subject, [&] { (void)repair(newXml.c_str()); }));
    kpstest::removeLockSets();
    // The next run: an update of what is installed finds the products in place.
    const KPSStatus next = update(std::string(c.payload) == "old" ? oldXml : newXml);
    EXPECT_TRUE(next == KPS_STATUS_NOTHING_TO_UPDATE || next == KPS_STATUS_SUCCESS) << next;
    EXPECT_EQ(viewerPayload(), c.payload);
    expectNothingAside();
    if (std::string(c.payload) == "old") expectAllKept();
  }
}

}  // namespace

// The repair (mode 4) checks the description before it removes anything and holds the
// installation locks around its clean-up: with another installer holding the installer
// application's lock (a real child process on the same semaphore set) nothing is removed and the
// run ends with 81; unreadable descriptions and sets of no known kind remove nothing either; with
// the way free the products' folders and reference entries go.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/KPSStatus.h"
#include "install/InstallLocks.h"
#include "platform/Root.h"
#include "platform/SysVSemaphore.h"
#include "tests/support/TestRoot.h"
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
  }
  void TearDown() override {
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

TEST_F(RepairTest, FreeWayRemovesTheProductsThenRunsTheUpdate) {
  // The client cancels the update before its downloads start.
  const KPSStatus status = repair(kValid, [](KPSProgressInfo* info) {
    return info->phase == 1 ? KPS_PROGRESS_ANSWER_CANCEL : 0;
  });
  EXPECT_EQ(status, KPS_STATUS_CANCELLED);
  EXPECT_EQ(mode_, kModeUpdate);
  for (const std::string& file : products()) EXPECT_FALSE(fs::exists(file)) << file;
}

}  // namespace

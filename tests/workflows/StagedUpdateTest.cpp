// The staged update (mode 3) with its waits shortened: the desktop set is installed into a
// staging folder beside its real folder and swapped in after a fake desktop application quits;
// one that never quits ends the run with 89 and the staging folder gone; a staging folder that
// disappears before its rename puts the old folder back and fails the run, never reporting
// success with the product folder gone. The replaced installation's uninstall modifiers learn
// that a newer one follows, and only during the run; a staging folder that is a link, or whose
// parent has been swapped for a link, is refused and nothing is moved. Real packages, the
// loopback content server and real child processes in a temporary root.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "core/KPSStatus.h"
#include "libref/KPSLibraryRef.h"
#include "libref/KPSInstallResult.h"
#include "tests/support/LibraryLogAtRoot.h"
#include "tests/support/TestRoot.h"
#include "tests/support/UpdateFixture.h"
#include "tests/support/WaitFor.h"
#include "tests/workflows/ShortWorkflowWaits.h"
#include "workflows/WorkflowTimings.h"
#include "workflows/Workflows.h"

namespace {

namespace fs = std::filesystem;
using namespace kps;

const std::string kPeer = std::string(KPS_TOOLS_DIR) + "/kps-family-peer";

// What the callback does when the driver starts waiting for the desktop application (phase 6).
std::function<void()> g_atWait;

// Every report: phase, overall percent, item percent.
struct Report {
  std::uint32_t phase;
  float overall;
  float item;
};
std::vector<Report> g_reports;
// How many phase-1 reports are answered "pause" before the run may go on.
int g_phaseOnePauses = 0;

int callback(KPSProgressInfo* info) {
  g_reports.push_back({info->phase, info->overallPercent, info->itemPercent});
  if (info->phase == 1 && g_phaseOnePauses > 0) {
    --g_phaseOnePauses;
    return KPS_PROGRESS_ANSWER_PAUSE;
  }
  if (info->phase == 6 && g_atWait) g_atWait();
  return 0;
}

class StagedUpdateTest : public kpstest::RootTest {
 protected:
  void SetUp() override {
    kpstest::makeFolders(root_ / "/tmp");
    ASSERT_TRUE(cdn_.start());
    kpstest::shortenWorkflowWaits();
    g_atWait = nullptr;
    g_reports.clear();
    g_phaseOnePauses = 0;
    kpstest::pointLibraryLogAtRoot();
  }
  void TearDown() override {
    setWorkflowTimingsForTesting(WorkflowTimings());
    g_atWait = nullptr;
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // A running program carrying the desktop application's bundle identifier, outside the family's
  // folders and under a name no sibling kill matches, so the driver cannot end it.
  pid_t startDesktopApplication() {
    const std::string bundle = root_ / "/Applications/Stubborn.app";
    kpstest::writeFile(bundle + "/Contents/Info.plist",
                       "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                       "<key>CFBundleIdentifier</key><string>com.velmo.vca.VelmoCirrova</string>"
                       "</dict></plist>");
    const std::string path = bundle + "/Contents/MacOS/Stubborn";
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(kPeer, path, fs::copy_options::overwrite_existing);
    ::chmod(path.c_str(), 0755);
    const std::string ready = root_ / "/ready";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(path.c_str(), path.c_str(), "--ready", ready.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    children_.push_back(pid);
    EXPECT_TRUE(kpstest::waitFor([&] { return fs::exists(ready); }));
    return pid;
  }

  KPSStatus run(const std::string& xml, std::uint32_t mode = kModeStagedUpdate) {
    InstallationInfo info{};
    info.installationMode = mode;
    info.progressCallback = callback;
    info.applicationInfo = xml.c_str();
    std::uint64_t bytes = 0;
    return startWorkflow(&info, &bytes);
  }

  std::string description(const kpstest::ServedSets& sets, const std::string& version = "5.1.0") {
    return kpstest::updateDescription(cdn_.url(""), sets, version);
  }

  kpstest::ServedPackage publish(const kpstest::PackageDescription& d) {
    return kpstest::publishBuiltPackage(cdn_, root_ / "/build", root_ / "/cdn", d);
  }

  // kps_meta's application_version of the folder's kps.db, read with SQLite itself.
  static std::string applicationVersion(const std::string& folder) {
    sqlite3* db = nullptr;
    std::string value;
    if (sqlite3_open_v2((folder + "/kps.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT value FROM kps_meta WHERE key = 'application_version'", -1,
                             &statement, nullptr) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW) {
        value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return value;
  }

  std::string log() const {
    return kpstest::readFile(root_ /
                             ("/Users/" + root_.userName() + "/Library/Logs/Cirrova/VCA/VCA.log"));
  }
  std::string vql() const { return root_ / "/Applications/Utilities/Velmo Quillet"; }
  std::string vca() const { return root_ / "/Applications/Utilities/Velmo Cirrova"; }
  std::string staging() const { return vca() + "_5.1.0"; }

  kpstest::CdnServer cdn_{root_ / "/cdn-server"};
  std::vector<pid_t> children_;
};

TEST_F(StagedUpdateTest, SwapsInAfterTheApplicationQuitsAndWritesEveryVersion) {
  if (!kpstest::runningAsRoot()) {
    GTEST_SKIP() << "the installer application's set makes the maker's common folder for root";
  }
  // An earlier update installed both sets under application version 5.0.0.
  const auto core = publish(kpstest::simplePackage("Core", "1.0.0.0", "core"));
  const auto viewer = publish(kpstest::multiVariantPackage("Viewer", "2.0.0.0", "viewer one"));
  const auto help = publish(kpstest::simplePackage("Help", "1.0.0.0", std::string(5000, 'h')));
  ASSERT_EQ(KPS_STATUS_SUCCESS,
            run(description({{"VQL", {core}}, {"VCA", {viewer, help}}}, "5.0.0"), kModeUpdate));
  ASSERT_EQ(applicationVersion(vql()), "5.0.0");
  kpstest::writeFile(vca() + "/old.txt", "old product");
  const auto core2 = publish(kpstest::simplePackage("Core", "1.1.0.0", "core"));
  const auto viewer2 = publish(kpstest::multiVariantPackage("Viewer", "2.1.0.0", "viewer two"));
  const pid_t app = startDesktopApplication();
  // The application quits once the driver waits for it.
  g_atWait = [&] {
    ::kill(app, SIGTERM);
    ::waitpid(app, nullptr, 0);
  };
  g_reports.clear();
  // Help is unchanged: the staged set takes it over from the live folder.
  ASSERT_EQ(KPS_STATUS_SUCCESS, run(description({{"VQL", {core2}}, {"VCA", {viewer2, help}}})));
  // The driver's own phase reports carry no item percent; the installation ends at 100 % before
  // the wait for the application begins.
  float lastInstall = -1.0f;
  bool waited = false;
  for (const Report& r : g_reports) {
    SCOPED_TRACE(std::to_string(r.phase) + " " + std::to_string(r.overall));
    if (r.phase == 1 || r.phase == 5 || r.phase == 6) {
      EXPECT_EQ(r.item, -1.0f);
    }
    if (r.phase == 4) lastInstall = r.overall;
    if (r.phase == 6) {
      waited = true;
      EXPECT_EQ(lastInstall, 100.0f);
    }
  }
  EXPECT_TRUE(waited);
  // The first of the ten polls found the application gone: nine left. The swap reopens nothing
  // on the staging path that is gone.
  EXPECT_NE(log().find("Count of attempts =9,  isVCARunning = 0"), std::string::npos);
  EXPECT_EQ(log().find("Failed to open sqlite"), std::string::npos);
  EXPECT_EQ(kpstest::readFile(vca() + "/Contents/Viewer/payload.txt"), "viewer two");
  EXPECT_EQ(kpstest::readFile(vca() + "/Contents/Help/payload.txt"), std::string(5000, 'h'));
  EXPECT_FALSE(fs::exists(vca() + "/old.txt")) << "the old folder was replaced";
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_FALSE(fs::exists(vca() + "_bkp"));
  EXPECT_EQ(kpstest::readFile(vql() + "/Contents/Core/payload.txt"), "core");
  // Both sets carry the run's application version, the one installed in place too.
  for (const std::string& folder : {vql(), vca()}) {
    EXPECT_EQ(applicationVersion(folder), "5.1.0") << folder;
  }
}

TEST_F(StagedUpdateTest, ApplicationThatNeverQuitsGives89AndRemovesTheStagingFolder) {
  const auto viewer = publish(kpstest::simplePackage("Viewer", "2.0.0.0", "viewer"));
  kpstest::writeFile(vca() + "/old.txt", "old product");
  const pid_t app = startDesktopApplication();
  EXPECT_EQ(KPS_STATUS_APP_OR_MODIFIER_DID_NOT_QUIT, run(description({{"VCA", {viewer}}})));
  EXPECT_EQ(0, ::kill(app, 0)) << "the stubborn application still runs";
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_EQ(kpstest::readFile(vca() + "/old.txt"), "old product");
  // Every one of the ten polls found it running.
  EXPECT_NE(log().find("Count of attempts =-1,  isVCARunning = 1"), std::string::npos);
}

// A pause answered to the phase-1 report is asked about again, and the run goes on once the
// client stops pausing; the driver's phase reports carry no item percent.
TEST_F(StagedUpdateTest, PhaseOnePauseIsAskedAgainUntilTheClientGoesOn) {
  const auto viewer = publish(kpstest::simplePackage("Viewer", "2.0.0.0", "viewer"));
  g_phaseOnePauses = 3;
  ASSERT_EQ(KPS_STATUS_SUCCESS, run(description({{"VCA", {viewer}}}), kModeUpdate));
  std::vector<std::uint32_t> phases;
  for (const Report& r : g_reports) {
    if (r.phase == 1 || r.phase == 5) {
      phases.push_back(r.phase);
      EXPECT_EQ(r.item, -1.0f);
    }
  }
  EXPECT_EQ(phases, (std::vector<std::uint32_t>{1, 1, 1, 1, 5}));
  EXPECT_EQ(kpstest::readFile(vca() + "/Contents/Viewer/payload.txt"), "viewer");
}

// The versions are the run's only once its swap is done: a run that ends with 89 leaves the
// version of the set it installed in place as the earlier run wrote it.
TEST_F(StagedUpdateTest, ApplicationThatNeverQuitsLeavesTheApplicationVersionsAsTheyWere) {
  if (!kpstest::runningAsRoot()) {
    GTEST_SKIP() << "the installer application's set makes the maker's common folder for root";
  }
  // The earlier run installs the installer application's set only: its lock does not ask the
  // desktop application (of this or a parallel test) to quit.
  const auto core = publish(kpstest::simplePackage("Core", "1.0.0.0", "core"));
  ASSERT_EQ(KPS_STATUS_SUCCESS, run(description({{"VQL", {core}}}, "5.0.0"), kModeUpdate));
  kpstest::writeFile(vca() + "/old.txt", "old product");
  const auto core2 = publish(kpstest::simplePackage("Core", "1.1.0.0", "core two"));
  const auto viewer = publish(kpstest::simplePackage("Viewer", "2.1.0.0", "viewer two"));
  const pid_t app = startDesktopApplication();
  EXPECT_EQ(KPS_STATUS_APP_OR_MODIFIER_DID_NOT_QUIT,
            run(description({{"VQL", {core2}}, {"VCA", {viewer}}}, "5.2.0")));
  EXPECT_EQ(0, ::kill(app, 0)) << "the stubborn application still runs";
  EXPECT_EQ(applicationVersion(vql()), "5.0.0");
  EXPECT_EQ(kpstest::readFile(vca() + "/old.txt"), "old product");
  EXPECT_FALSE(fs::exists(vca() + "_5.2.0"));
}

TEST_F(StagedUpdateTest, FailedRenamePutsTheOldFolderBack) {
  const auto viewer = publish(kpstest::simplePackage("Viewer", "2.0.0.0", "viewer"));
  kpstest::writeFile(vca() + "/old.txt", "old product");
  // The staged folder vanishes after the installation, before the swap renames it.
  g_atWait = [&] { fs::rename(staging(), root_ / "/elsewhere"); };
  const KPSStatus status = run(description({{"VCA", {viewer}}}));
  EXPECT_TRUE(status == KPS_STATUS_COPY_FAILED || status == KPS_STATUS_BACKUP_FAILED) << status;
  EXPECT_EQ(kpstest::readFile(vca() + "/old.txt"), "old product");
  EXPECT_FALSE(fs::exists(vca() + "_bkp"));
}

// A package whose uninstall modifier appends "<name><version> uninstall <arguments>" to log.
kpstest::PackageDescription withUninstallRecorder(const std::string& version,
                                                  const std::string& log) {
  kpstest::PackageDescription d = kpstest::simplePackage("Viewer", version, "viewer " + version);
  d.files.push_back({kpstest::PackageEntry::Kind::kFile, "hooks/uninstall.sh",
                     "#!/bin/sh\necho \"Viewer" + version + " uninstall $*\" >> '" + log + "'\n",
                     0100755});
  d.uninstallModifier.executablePath = "hooks/uninstall.sh";
  return d;
}

TEST_F(StagedUpdateTest, ReplacedInstallationsUninstallModifiersAreToldAnUpdateFollows) {
  const std::string log = root_ / "/modifiers.log";
  ASSERT_EQ(KPS_STATUS_SUCCESS,
            run(description({{"VCA", {publish(withUninstallRecorder("2.0.0.0", log))}}}, "5.0.0"),
                kModeUpdate));
  fs::remove(log);
  ASSERT_EQ(KPS_STATUS_SUCCESS,
            run(description({{"VCA", {publish(withUninstallRecorder("2.1.0.0", log))}}})));
  EXPECT_EQ(kpstest::readFile(vca() + "/Contents/Viewer/payload.txt"), "viewer 2.1.0.0");
  const std::string during = kpstest::readFile(log);
  EXPECT_NE(during.find("Viewer2.0.0.0 uninstall --update=true"), std::string::npos) << during;
  EXPECT_EQ(during.find("Viewer2.1.0.0 uninstall"), std::string::npos) << during;

  // The flag ends with the run: the products' removal afterwards is no update.
  fs::remove(log);
  RepairAsides asides;
  cleanDrumlinOnMachine(asides);
  const std::string after = kpstest::readFile(log);
  EXPECT_NE(after.find("Viewer2.1.0.0 uninstall"), std::string::npos) << after;
  EXPECT_EQ(after.find("--update=true"), std::string::npos) << after;
}

TEST_F(StagedUpdateTest, StagingFolderThatIsALinkOrLiesBehindOneIsRefusedAndNothingMoves) {
  const auto viewer = publish(kpstest::simplePackage("Viewer", "2.0.0.0", "viewer"));
  const std::string utilities = root_ / "/Applications/Utilities";
  const std::string elsewhere = root_ / "/elsewhere";
  const struct {
    const char* label;
    std::function<void()> before;  // before the run
    std::function<void()> atWait;  // while the driver waits for the application
    KPSStatus expected;
    std::function<void()> check;  // what must still be as it was
  } cases[] = {
      {"a link at the staging name before the run",
       [&] {
         fs::create_directories(elsewhere);
         fs::create_directory_symlink(elsewhere, staging());
       },
       nullptr, KPS_STATUS_INVALID_ARGUMENTS,
       [&] {
         EXPECT_TRUE(fs::is_symlink(staging()));
         EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing was installed through the link";
       }},
      {"the staging folder swapped for a link during the wait", nullptr,
       [&] {
         fs::rename(staging(), elsewhere);
         fs::create_directory_symlink(elsewhere, staging());
       },
       KPS_STATUS_COPY_FAILED,
       [&] {
         EXPECT_TRUE(fs::is_symlink(staging()));
         EXPECT_EQ(kpstest::readFile(elsewhere + "/Contents/Viewer/payload.txt"), "viewer");
       }},
      {"the parent swapped for a link to another folder during the wait", nullptr,
       [&] {
         fs::rename(utilities, utilities + ".moved");
         kpstest::writeFile(elsewhere + "/Velmo Cirrova_5.1.0/planted.txt", "planted");
         kpstest::writeFile(elsewhere + "/Velmo Cirrova/old.txt", "old product");
         fs::create_directory_symlink(elsewhere, utilities);
       },
       KPS_STATUS_COPY_FAILED,
       [&] {
         EXPECT_EQ(kpstest::readFile(elsewhere + "/Velmo Cirrova_5.1.0/planted.txt"), "planted");
         EXPECT_EQ(kpstest::readFile(utilities + ".moved/Velmo Cirrova/old.txt"), "old product");
         EXPECT_TRUE(fs::exists(utilities + ".moved/Velmo Cirrova_5.1.0/kps.db"));
         fs::remove(utilities);
         fs::rename(utilities + ".moved", utilities);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(utilities);
    fs::remove_all(elsewhere);
    kpstest::writeFile(vca() + "/old.txt", "old product");
    if (c.before) c.before();
    g_atWait = c.atWait;
    EXPECT_EQ(c.expected, run(description({{"VCA", {viewer}}})));
    g_atWait = nullptr;
    c.check();
    // The product's folder is the old one, a folder of its own, with no backup beside it.
    EXPECT_FALSE(fs::is_symlink(vca()));
    EXPECT_EQ(kpstest::readFile(vca() + "/old.txt"), "old product");
    EXPECT_FALSE(fs::exists(vca() + "/Contents/Viewer"));
    EXPECT_FALSE(fs::exists(vca() + "_bkp"));
    fs::remove_all(staging());
  }
}

}  // namespace

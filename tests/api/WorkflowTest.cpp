// kps_startWorkflow through the loaded library against the loopback content server, with
// packages made by the package builder and served the way the content service lays them out:
// fresh update of two sets, nothing to update, upgrade of one package, signature failure,
// cancellation, refused descriptions and names, the repair's refusal of a bad description, and a
// second start from another thread while a workflow runs.
// Only the case with the installer application's set needs root (its reference makes the maker's
// common folder owned by root); the others use the desktop application's set.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/api/KpsLibrary.h"
#include "tests/database/SqliteTestUtil.h"
#include "tests/support/LoopbackServers.h"
#include "tests/support/TestRoot.h"
#include "tests/support/UpdateFixture.h"

namespace {

constexpr int kSuccess = 0;

struct Report {
  std::uint32_t phase;
  float overall;
  std::uint32_t status;
  bool failedUrlSet;  // the record's failedUrl is a text ("" or a URL), never NULL
};

std::vector<Report> g_reports;
int g_cancelAtPhase = -1;

int recordingCallback(KPSProgressInfo* info) {
  g_reports.push_back(
      {info->phase, info->overallPercent, info->status, info->failedUrl != nullptr});
  if (static_cast<int>(info->phase) == g_cancelAtPhase) return KPS_PROGRESS_ANSWER_CANCEL;
  return 0;
}

using kpstest::ServedPackage;

class WorkflowTest : public kpstest::RootTest {
 protected:
  void SetUp() override {
    // The library's process-wide objects (the transfer layer's global state, the platform seam)
    // live as long as the process; keeping the library mapped keeps them reachable for the leak
    // check at exit.
    static void* const pinned = dlopen(KPS_LIBKPS_PATH, RTLD_NOW | RTLD_NODELETE);
    ASSERT_NE(pinned, nullptr);
    g_reports.clear();
    g_cancelAtPhase = -1;
    ASSERT_TRUE(lib_.loaded());
    ASSERT_NE(lib_.startWorkflow, nullptr);
    kpstest::makeFolders(root_ / "/tmp");
    ASSERT_TRUE(cdn_.start());
  }

  ServedPackage publish(const kpstest::PackageDescription& description,
                        kpstest::Signing signing = kpstest::Signing::kDevelopmentKey) {
    return kpstest::publishBuiltPackage(cdn_, root_ / "/build", root_ / "/cdn", description,
                                        signing);
  }

  static std::string packageXml(const ServedPackage& p) { return kpstest::servedPackageXml(p); }

  std::string description(const kpstest::ServedSets& sets, const std::string& version = "5.0.0",
                          const std::string& extraSet = "") {
    return kpstest::updateDescription(cdn_.url(""), sets, version, extraSet);
  }

  int run(const std::string& xml, std::uint32_t mode = 0, std::uint64_t* bytes = nullptr) {
    InstallationInfo info{};
    info.installationMode = mode;
    info.progressCallback = recordingCallback;
    info.applicationInfo = xml.c_str();
    std::uint64_t required = 0;
    return lib_.startWorkflow(&info, bytes != nullptr ? bytes : &required);
  }

  std::string vqlFolder() const { return root_ / "/Applications/Utilities/Velmo Quillet"; }
  std::string vcaFolder() const { return root_ / "/Applications/Utilities/Velmo Cirrova"; }

  std::size_t requestCount() const { return cdn_.requests().size(); }

  // The journal of a folder's kps.db as "<package> <action> <status>", read with SQLite itself;
  // empty when there is no database.
  static std::vector<std::string> journal(const std::string& folder) {
    struct stat st {};
    if (::stat((folder + "/kps.db").c_str(), &st) != 0) return {};
    kpstest::RawDb db(folder + "/kps.db", SQLITE_OPEN_READONLY);
    return db.column(
        "SELECT pkg_name || ' ' || action || ' ' || current_status FROM journal "
        "ORDER BY rowid");
  }
  // The reference marker the desktop set's post-install leaves in the installer's folder.
  std::string desktopMarker() const {
    return kpstest::readFile(
        root_ / "/Library/Application Support/Velmo/VelmoQuillet/VQLRefs/VCA.vqlref/RefCount.txt");
  }

  kpstest::KpsLibrary lib_;
  kpstest::CdnServer cdn_{root_ / "/cdn-server"};
};

kpstest::PackageDescription multiVariant(const std::string& version, const std::string& payload) {
  return kpstest::multiVariantPackage("Viewer", version, payload);
}

TEST_F(WorkflowTest, FreshUpdateInstallsBothSetsThenFindsNothingAndUpgradesOnePackage) {
  if (!kpstest::runningAsRoot()) {
    GTEST_SKIP() << "the installer application's set makes the maker's common folder for root";
  }
  const ServedPackage core = publish(kpstest::simplePackage("Core", "1.0.0.0", "core one"));
  const ServedPackage viewer = publish(multiVariant("2.0.0.0", "viewer two"));
  const std::string first = description({{"VQL", {core}}, {"VCA", {viewer}}});
  std::uint64_t bytes = 0;
  ASSERT_EQ(kSuccess, run(first, 0, &bytes));
  EXPECT_GT(bytes, 0u);
  EXPECT_EQ(kpstest::readFile(vqlFolder() + "/Contents/Core/payload.txt"), "core one");
  EXPECT_EQ(kpstest::readFile(vcaFolder() + "/Contents/Viewer/payload.txt"), "viewer two");

  // Phases in order: before download, downloads, download finished, installation, and the
  // overall percent never falls and ends at 100.
  ASSERT_FALSE(g_reports.empty());
  EXPECT_EQ(g_reports.front().phase, 1u);
  auto firstOf = [](std::uint32_t phase) {
    return std::find_if(g_reports.begin(), g_reports.end(),
                        [phase](const Report& r) { return r.phase == phase; }) -
           g_reports.begin();
  };
  EXPECT_LT(firstOf(0), firstOf(2));
  EXPECT_LT(firstOf(2), firstOf(5));
  EXPECT_LT(firstOf(5), static_cast<long>(g_reports.size()));
  float highest = 0.0f;
  for (const Report& r : g_reports) {
    EXPECT_GE(r.overall, 0.0f);
    EXPECT_LE(r.overall, 100.0f);
    highest = std::max(highest, r.overall);
  }
  EXPECT_FLOAT_EQ(highest, 100.0f);

  // The rows and the application version are in each set's database.
  char* versions = nullptr;
  ASSERT_EQ(kSuccess, lib_.getCurrentCRXVersion(vcaFolder().c_str(), &versions));
  EXPECT_NE(std::string(versions).find("5.0.0"), std::string::npos) << versions;
  lib_.freeString(&versions);
  KPSLibraryRef* ref = nullptr;
  ASSERT_EQ(kSuccess, lib_.createLibraryRef(&ref, vqlFolder().c_str()));
  char* installed = nullptr;
  ASSERT_EQ(kSuccess, lib_.getInstalledPackagesInfo(ref, &installed));
  EXPECT_NE(std::string(installed).find("Core"), std::string::npos) << installed;
  ASSERT_EQ(kSuccess, lib_.freeLibraryRef(&ref));
  // One journal row per installed package with its last status, and the desktop set's marker.
  const std::vector<std::string> vqlJournal = journal(vqlFolder());
  const std::vector<std::string> vcaJournal = journal(vcaFolder());
  EXPECT_EQ(vqlJournal, std::vector<std::string>{"Core NewInstall success"});
  EXPECT_EQ(vcaJournal, std::vector<std::string>{"Viewer NewInstall success"});
  EXPECT_EQ(desktopMarker(), "VCAREF Count");

  // A second run has nothing to do and downloads nothing.
  const std::size_t before = requestCount();
  EXPECT_EQ(6, run(first));
  EXPECT_EQ(requestCount(), before);
  EXPECT_EQ(journal(vqlFolder()), vqlJournal);
  EXPECT_EQ(journal(vcaFolder()), vcaJournal);

  // A newer Core upgrades that package; the desktop set stays as it was.
  const ServedPackage core2 = publish(kpstest::simplePackage("Core", "1.1.0.0", "core two"));
  const std::size_t beforeUpgrade = requestCount();
  ASSERT_EQ(kSuccess, run(description({{"VQL", {core2}}, {"VCA", {viewer}}})));
  EXPECT_EQ(kpstest::readFile(vqlFolder() + "/Contents/Core/payload.txt"), "core two");
  EXPECT_EQ(kpstest::readFile(vcaFolder() + "/Contents/Viewer/payload.txt"), "viewer two");
  const std::vector<kpstest::LoggedRequest> requests = cdn_.requests();
  ASSERT_GT(requests.size(), beforeUpgrade);
  for (std::size_t i = beforeUpgrade; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].path.find("/pkgs/Viewer/"), std::string::npos) << requests[i].path;
  }
  EXPECT_EQ(journal(vqlFolder()),
            (std::vector<std::string>{"Core NewInstall success", "Core Upgrade success"}));
  EXPECT_EQ(journal(vcaFolder()), vcaJournal);
  EXPECT_EQ(desktopMarker(), "VCAREF Count");
}

TEST_F(WorkflowTest, SegmentServedCorruptOnceAndServerTroubleRecover) {
  const ServedPackage core =
      publish(kpstest::simplePackage("Core", "1.0.0.0", std::string(20000, 'c')));
  const std::string asset = core.assetPath;
  cdn_.addRule({"corrupt", asset, "corrupt", "GET", 1, 1, "\"offset\": 100"});
  cdn_.addRule({"busy", asset, "status", "GET", 1, -1,
                "\"status\": 503, \"headers\": {\"Retry-After\": \"1\"}"});
  cdn_.addRule({"drop", asset, "reset", "GET", 1, 1, "\"bytes\": 500"});
  cdn_.publish();
  ASSERT_EQ(kSuccess, run(description({{"VCA", {core}}})));
  EXPECT_EQ(kpstest::readFile(vcaFolder() + "/Contents/Core/payload.txt"), std::string(20000, 'c'));
  // Every report, the installation's (phase 4) as well as the downloads', carries a URL or "".
  bool sawInstallation = false;
  for (const Report& r : g_reports) {
    EXPECT_TRUE(r.failedUrlSet) << "phase " << r.phase;
    sawInstallation = sawInstallation || r.phase == 4;
  }
  EXPECT_TRUE(sawInstallation);
  // Refetched segments make one installation: one journal row, and the desktop set's marker.
  EXPECT_EQ(journal(vcaFolder()), std::vector<std::string>{"Core NewInstall success"});
  EXPECT_EQ(desktopMarker(), "VCAREF Count");
}

TEST_F(WorkflowTest, HostileSmallFilesAndALyingSizeEndTheUpdateWith214) {
  const ServedPackage core = publish(kpstest::simplePackage("Core", "1.0.0.0", "core"));
  const std::string folder = core.assetPath.substr(0, core.assetPath.rfind('/'));
  struct Case {
    const char* label;
    std::string path;
    std::string action;
    std::string json;
  } cases[] = {
      {"endless manifest", folder + "/manifest.xml", "endless", "\"limit\": 268435456"},
      {"manifest gzip bomb", folder + "/manifest.xml", "gzip_bomb", "\"inflated\": 268435456"},
      {"endless validation data", folder + "/validation.xml", "endless", "\"limit\": 268435456"},
      {"asset size three times the validated one", core.assetPath, "lying_size",
       "\"size\": " + std::to_string(3 * core.size)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    cdn_.clearRules();
    cdn_.addRule({"hostile", c.path, c.action, "*", -1, -1, c.json});
    cdn_.publish();
    g_reports.clear();
    EXPECT_EQ(214, run(description({{"VCA", {core}}})));
    struct stat st {};
    EXPECT_NE(0, ::stat((vcaFolder() + "/Contents/Core").c_str(), &st));
    for (const Report& report : g_reports) {
      EXPECT_GE(report.overall, 0.0f);
      EXPECT_LE(report.overall, 100.0f);
    }
  }
}

TEST_F(WorkflowTest, BadSignatureStopsWithFourAndInstallsNothing) {
  const ServedPackage core =
      publish(kpstest::simplePackage("Core", "1.0.0.0", "core"), kpstest::Signing::kForeignKey);
  EXPECT_EQ(4, run(description({{"VCA", {core}}})));
  struct stat st {};
  EXPECT_NE(0, ::stat((vcaFolder() + "/Contents/Core").c_str(), &st));
  for (const std::string& row : journal(vcaFolder())) {
    EXPECT_EQ(row.find("success"), std::string::npos) << row;
  }
}

TEST_F(WorkflowTest, CancelBeforeAndDuringDownloadChangesNothing) {
  const ServedPackage core = publish(kpstest::simplePackage("Core", "1.0.0.0", "core"));
  for (int phase : {1, 0}) {
    SCOPED_TRACE(phase);
    g_cancelAtPhase = phase;
    const std::size_t before = requestCount();
    EXPECT_EQ(215, run(description({{"VCA", {core}}})));
    if (phase == 1) {
      EXPECT_EQ(requestCount(), before);
    }
    struct stat st {};
    EXPECT_NE(0, ::stat((vcaFolder() + "/Contents/Core").c_str(), &st));
    EXPECT_TRUE(journal(vcaFolder()).empty());
  }
  // The locks were given back: the next run goes through.
  g_cancelAtPhase = -1;
  EXPECT_EQ(kSuccess, run(description({{"VCA", {core}}})));
}

TEST_F(WorkflowTest, RefusedArgumentsAndDescriptionsTouchNothing) {
  const ServedPackage core = publish(kpstest::simplePackage("Core", "1.0.0.0", "core"));
  const std::string good = description({{"VQL", {core}}});
  InstallationInfo info{};
  info.applicationInfo = good.c_str();
  EXPECT_EQ(3, lib_.startWorkflow(nullptr, nullptr));
  EXPECT_EQ(3, lib_.startWorkflow(&info, nullptr));
  std::uint64_t bytes = 0;
  for (std::uint32_t mode : {2u, 5u}) {
    info.installationMode = mode;
    EXPECT_EQ(1, lib_.startWorkflow(&info, &bytes)) << mode;
  }
  const std::size_t before = requestCount();
  // A set of no known kind, with its own install path, is refused before any lock or download.
  const std::string custom =
      description({{"VQL", {core}}}, "5.0.0",
                  "<packageSet><name>FOO</name><sequenceNumber>9</sequenceNumber><installPath>" +
                      (root_ / "/opt/foo") + "</installPath><packages>" + packageXml(core) +
                      "</packages></packageSet>");
  EXPECT_EQ(3, run(custom));
  // A package name with a leading "." would name a hidden download folder: refused.
  ServedPackage hidden = core;
  hidden.name = ".Core";
  EXPECT_EQ(3, run(description({{"VQL", {hidden}}})));
  // Names that climb out are refused by the reader.
  ServedPackage climbing = core;
  climbing.name = "..";
  EXPECT_EQ(48, run(description({{"VQL", {climbing}}})));
  // Descriptions that would make the run take its own lock twice, extract two packages into one
  // folder, name a folder no volume takes, or leave a package out for its size.
  ServedPackage longName = core;
  longName.name = std::string(300, 'C');
  ServedPackage hugeSize = core;
  hugeSize.size = 9223372036854775808ull;
  const struct {
    const char* label;
    std::string xml;
  } unreadable[] = {
      {"two sets named VCA", description({{"VCA", {core}}, {"VCA", {core}}})},
      {"one set naming Core twice", description({{"VCA", {core, core}}})},
      {"a package name of 300 characters", description({{"VCA", {longName}}})},
      {"a size past the largest byte count", description({{"VCA", {hugeSize}}})},
  };
  for (const auto& c : unreadable) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(48, run(c.xml));
  }
  EXPECT_EQ(requestCount(), before);
  struct stat st {};
  EXPECT_NE(0, ::stat((root_ / "/opt/foo/kps.db").c_str(), &st));
}

// The content service answers for a described package with another package the maker signed:
// an older version of it, or another package altogether. The download is refused with a
// download status, nothing is installed, and a later run is refused again rather than ending
// well without the package.
TEST_F(WorkflowTest, SubstitutedPackageIsRefusedAndNothingInstalled) {
  const kpstest::PackageDescription core = kpstest::simplePackage("Core", "1.0.0.0", "core one");
  const struct {
    const char* label;
    std::string servedName;
    std::string servedVersion;
  } cases[] = {{"an older version of the described package", "Core", "1.2.0.0"},
               {"another package for the described one", "Help", "1.0.0.0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const ServedPackage served = kpstest::publishBuiltPackageAs(
        cdn_, root_ / "/build", root_ / "/cdn", core, c.servedName, c.servedVersion);
    const std::string xml = description({{"VCA", {served}}});
    for (int attempt = 0; attempt < 2; ++attempt) {
      const int status = run(xml);
      EXPECT_GE(status, 201) << attempt;
      EXPECT_LE(status, 214) << attempt;
    }
    struct stat st {};
    EXPECT_NE(0, ::stat((vcaFolder() + "/Contents/Core").c_str(), &st));
    EXPECT_NE(0, ::stat((vcaFolder() + "/Contents/Help").c_str(), &st));
    for (const std::string& row : journal(vcaFolder())) {
      EXPECT_EQ(row.find("success"), std::string::npos) << row;
    }
  }
}

// The client's counter of required bytes is set by the run, whatever it held before.
TEST_F(WorkflowTest, RequiredBytesAreSetNotAddedTo) {
  const ServedPackage core = publish(kpstest::simplePackage("Core", "1.0.0.0", "core"));
  const std::string xml = description({{"VCA", {core}}});
  std::uint64_t bytes = 1000000000;
  ASSERT_EQ(kSuccess, run(xml, 0, &bytes));
  EXPECT_GT(bytes, 0u);
  EXPECT_LT(bytes, 1000000000u) << "the client's value was added to";
  bytes = 1000000000;
  EXPECT_EQ(6, run(xml, 0, &bytes));
  EXPECT_EQ(bytes, 0u);
}

// A staged update that fails or is cancelled after its staging folder was made removes it.
TEST_F(WorkflowTest, FailedOrCancelledStagedUpdateRemovesItsStagingFolder) {
  const ServedPackage viewer = publish(multiVariant("2.0.0.0", "viewer"));
  const std::string staging = vcaFolder() + "_5.0.0";
  const struct {
    const char* label;
    int cancelAtPhase;
    bool corruptDatabase;
  } cases[] = {{"cancelled at the first installation report", 4, false},
               {"the product's database is corrupt", -1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    kpstest::writeFile(vcaFolder() + "/old.txt", "old product");
    if (c.corruptDatabase) kpstest::writeFile(vcaFolder() + "/kps.db", std::string(4096, 'x'));
    g_cancelAtPhase = c.cancelAtPhase;
    const int status = run(description({{"VCA", {viewer}}}), 3);
    g_cancelAtPhase = -1;
    EXPECT_NE(kSuccess, status);
    if (c.cancelAtPhase >= 0) {
      EXPECT_EQ(215, status);
    }
    struct stat st {};
    EXPECT_NE(0, ::lstat(staging.c_str(), &st)) << "the staging folder is still there";
    EXPECT_EQ(kpstest::readFile(vcaFolder() + "/old.txt"), "old product");
    ::unlink((vcaFolder() + "/kps.db").c_str());
  }
}

TEST_F(WorkflowTest, StagedUpdateRefusesAVersionThatIsNoPlainNumber) {
  const ServedPackage viewer = publish(multiVariant("2.0.0.0", "viewer"));
  for (const char* version : {"5.0.0_x", "5.0.0 ", "5..0"}) {
    SCOPED_TRACE(version);
    const std::size_t before = requestCount();
    EXPECT_NE(kSuccess, run(description({{"VCA", {viewer}}}, version), 3));
    EXPECT_EQ(requestCount(), before);
  }
}

TEST_F(WorkflowTest, RepairRefusesABadDescriptionBeforeRemovingAnything) {
  const ServedPackage core = publish(kpstest::simplePackage("Core", "1.0.0.0", "core"));
  ASSERT_EQ(kSuccess, run(description({{"VCA", {core}}})));
  const std::string kept = vcaFolder() + "/Contents/Core/payload.txt";
  ASSERT_EQ(kpstest::readFile(kept), "core");
  for (const std::string& bad :
       {std::string("<application><broken"), std::string("<nothing/>"),
        description({{"VCA", {core}}}, "5.0.0",
                    "<packageSet><name>FOO</name><sequenceNumber>9</sequenceNumber>"
                    "<installPath>/opt/foo</installPath><packages>" +
                        packageXml(core) + "</packages></packageSet>")}) {
    EXPECT_NE(kSuccess, run(bad, 4));
    EXPECT_EQ(kpstest::readFile(kept), "core");
  }
  // A good description: the products are removed and installed anew.
  EXPECT_EQ(kSuccess, run(description({{"VCA", {core}}}), 4));
  EXPECT_EQ(kpstest::readFile(kept), "core");
}

// A repair whose update is cancelled at its first report, or whose content service fails it,
// puts the products it had moved aside back in place.
TEST_F(WorkflowTest, RepairThatCannotInstallLeavesTheProductsInstalled) {
  const ServedPackage core = publish(kpstest::simplePackage("Core", "1.0.0.0", "core"));
  ASSERT_EQ(kSuccess, run(description({{"VCA", {core}}})));
  const std::string kept = vcaFolder() + "/Contents/Core/payload.txt";
  const std::vector<std::string> rows = journal(vcaFolder());
  const ServedPackage core2 = publish(kpstest::simplePackage("Core", "1.1.0.0", "core two"));
  g_cancelAtPhase = 1;
  EXPECT_EQ(215, run(description({{"VCA", {core2}}}), 4));
  g_cancelAtPhase = -1;
  EXPECT_EQ(kpstest::readFile(kept), "core");
  EXPECT_EQ(journal(vcaFolder()), rows);
  EXPECT_EQ(desktopMarker(), "VCAREF Count");
  // The content service answers the package's manifest with an error (a server that is down
  // altogether is the repair suite's case, with the client's pause limit shortened).
  cdn_.addRule(
      {"gone", "/pkgs/Core/1.1.0.0/manifest.xml", "status", "*", -1, -1, "\"status\": 404"});
  cdn_.publish();
  const int status = run(description({{"VCA", {core2}}}), 4);
  EXPECT_GE(status, 201);
  EXPECT_LE(status, 214);
  EXPECT_EQ(kpstest::readFile(kept), "core");
  EXPECT_EQ(journal(vcaFolder()), rows);
  EXPECT_EQ(desktopMarker(), "VCAREF Count");
}

// The first workflow (its own thread) holds in its phase-1 report while a second start comes
// from the test's thread, as an update and as a repair: each is refused with 81 and never calls its
// callback, its record keeps its mode, the install result stays as it was, and every report of
// the first workflow still reaches the first callback on the first workflow's thread.
std::atomic<int> g_firstState{0};  // 1: the first workflow waits in phase 1, 2: let it go on
std::atomic<int> g_secondCalls{0};
std::vector<std::thread::id> g_firstThreads;

int holdingCallback(KPSProgressInfo* info) {
  g_firstThreads.push_back(std::this_thread::get_id());
  g_reports.push_back(
      {info->phase, info->overallPercent, info->status, info->failedUrl != nullptr});
  if (info->phase == 1 && g_firstState.load() == 0) {
    g_firstState.store(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (g_firstState.load() != 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return 0;
}

int secondCallback(KPSProgressInfo*) {
  g_secondCalls.fetch_add(1);
  return 0;
}

TEST_F(WorkflowTest, SecondStartWhileOneRunsIsRefusedAndLeavesTheFirstAlone) {
  const ServedPackage core =
      publish(kpstest::simplePackage("Core", "1.0.0.0", std::string(30000, 'k')));
  const std::string xml = description({{"VCA", {core}}});
  g_firstState.store(0);
  g_secondCalls.store(0);
  g_firstThreads.clear();

  int firstStatus = -1;
  std::thread::id firstThread;
  std::thread first([&] {
    firstThread = std::this_thread::get_id();
    InstallationInfo info{};
    info.installationMode = 0;
    info.progressCallback = holdingCallback;
    info.applicationInfo = xml.c_str();
    std::uint64_t required = 0;
    firstStatus = lib_.startWorkflow(&info, &required);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (g_firstState.load() != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(g_firstState.load(), 1) << "the first workflow never reached its phase-1 report";

  char* before = nullptr;
  ASSERT_EQ(kSuccess, lib_.getInstallStatus(&before));
  // An update (mode 0) and a repair (mode 4, which a started repair rewrites to 0).
  for (std::uint32_t mode : {0u, 4u}) {
    SCOPED_TRACE(mode);
    InstallationInfo second{};
    second.installationMode = mode;
    second.progressCallback = secondCallback;
    second.applicationInfo = xml.c_str();
    const InstallationInfo secondCopy = second;
    std::uint64_t secondBytes = 77;
    EXPECT_EQ(81, lib_.startWorkflow(&second, &secondBytes));
    EXPECT_EQ(0, std::memcmp(&second, &secondCopy, sizeof second));
    EXPECT_EQ(secondBytes, 77u);
  }
  char* after = nullptr;
  ASSERT_EQ(kSuccess, lib_.getInstallStatus(&after));
  EXPECT_STREQ(before, after);
  lib_.freeString(&before);
  lib_.freeString(&after);

  g_firstState.store(2);
  first.join();
  EXPECT_EQ(firstStatus, kSuccess);
  EXPECT_EQ(g_secondCalls.load(), 0);
  EXPECT_EQ(kpstest::readFile(vcaFolder() + "/Contents/Core/payload.txt"), std::string(30000, 'k'));
  // The first callback kept getting the first workflow's reports to its end, on its thread.
  ASSERT_GT(g_reports.size(), 2u);
  EXPECT_TRUE(std::any_of(g_reports.begin(), g_reports.end(),
                          [](const Report& r) { return r.phase == 2; }));
  for (const std::thread::id& id : g_firstThreads) EXPECT_EQ(id, firstThread);

  // Once the first has ended, a new start goes through (nothing to do now).
  EXPECT_EQ(6, run(xml));
}

}  // namespace

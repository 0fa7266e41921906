// The update's downloads through the package download manager against the loopback content
// server and an authenticating proxy: proxy credentials asked for with status 212 and given by
// the client, a retryable pause that the client never answers ends after its bounded wait with
// the error's status, the client key goes to the content server (set from the machine's
// setting), the private download folder is made with mode 0700 and removed afterwards, and a
// segment that never validates switches the package to one stream, the old download ended
// before its folder is emptied for the new one, and ends the run with 214 at once when the one
// stream fails too; a package on another origin than the service is served through a proxy
// that asks for credentials.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/KPSStatus.h"
#include "libref/KPSInstallResult.h"
#include "model/ApplicationDownloadInfo.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LibraryLogAtRoot.h"
#include "tests/support/TestRoot.h"
#include "tests/support/WaitFor.h"
#include "tests/support/UpdateFixture.h"
#include "workflows/ApplicationDownloader.h"
#include "workflows/WorkflowTimings.h"
#include "workflows/Workflows.h"

namespace {

namespace fs = std::filesystem;
using namespace kps;

std::vector<std::uint32_t> g_statuses;
bool g_giveCredentials = false;
std::string g_tmp;
std::vector<std::string> g_privateFolders;
char g_user[] = "puser";
char g_password[] = "ppass";

const char* const kNotifications = "kps-notifications";
int g_credentialAsks = 0;
constexpr int kMaxCredentialAsks = 10;

// When set, answers every download report (phase 0) after it has been recorded.
std::function<int(KPSProgressInfo*)> g_answer;

int callback(KPSProgressInfo* info) {
  if (info->phase == 0 && g_answer) {
    g_statuses.push_back(info->status);
    return g_answer(info);
  }
  if (info->phase == 0) {
    g_statuses.push_back(info->status);
    // The private folder below the temporary folder, as it is while the downloads run (beside
    // the notification stand-in's folder, which asking the desktop application to quit makes).
    for (const auto& entry : fs::directory_iterator(g_tmp)) {
      struct stat st {};
      if (entry.path().filename() == kNotifications) continue;
      if (entry.is_directory() && ::lstat(entry.path().c_str(), &st) == 0) {
        g_privateFolders.push_back(entry.path().string() + ":" + std::to_string(st.st_mode & 0777));
      }
    }
  }
  if (info->status == KPS_STATUS_PROXY_CREDENTIALS_NEEDED && g_giveCredentials) {
    // A proxy that asks again after every answer would poll for ever: give up after a few.
    if (++g_credentialAsks > kMaxCredentialAsks) return KPS_PROGRESS_ANSWER_CANCEL;
    info->proxyUser = g_user;
    info->proxyPassword = g_password;
    return KPS_PROGRESS_ANSWER_RESUME;
  }
  return 0;
}

class ApplicationDownloaderTest : public kpstest::RootTest {
 protected:
  void SetUp() override {
    kpstest::pointLibraryLogAtRoot();
    kpstest::makeFolders(root_ / "/tmp");
    g_tmp = root_ / "/tmp";
    g_statuses.clear();
    g_privateFolders.clear();
    g_giveCredentials = false;
    g_credentialAsks = 0;
    g_answer = nullptr;
    ASSERT_TRUE(cdn_.start());
    WorkflowTimings timings;
    timings.downloadPollMs = 50;
    timings.retryablePauseLimitMs = 300;
    timings.beforeInstallMs = 0;
    setWorkflowTimingsForTesting(timings);
  }
  void TearDown() override {
    g_answer = nullptr;
    setWorkflowTimingsForTesting(WorkflowTimings());
    ::unsetenv("http_proxy");
    ::unsetenv("KPS_CLIENT_KEY");
  }

  KPSStatus run(const std::string& xml) {
    InstallationInfo info{};
    info.installationMode = kModeUpdate;
    info.progressCallback = callback;
    info.applicationInfo = xml.c_str();
    std::uint64_t bytes = 0;
    return startWorkflow(&info, &bytes);
  }

  std::string core() {
    const auto p = kpstest::publishBuiltPackage(cdn_, root_ / "/build", root_ / "/cdn",
                                                kpstest::simplePackage("Core", "1.0.0.0", "core"));
    // The desktop application's set, which an ordinary user may install as well.
    return kpstest::updateDescription(cdn_.url(""), {{"VCA", {p}}});
  }

  std::string payload() const {
    return kpstest::readFile(root_ /
                             "/Applications/Utilities/Velmo Cirrova/Contents/Core/payload.txt");
  }

  kpstest::CdnServer cdn_{root_ / "/cdn-server"};
};

TEST_F(ApplicationDownloaderTest, ProxyCredentialsAskedWith212AreUsedOnResume) {
  const std::string xml = core();
  kpstest::ProxyServer proxy(root_ / "/proxy");
  ASSERT_TRUE(proxy.start("puser", "ppass"));
  ::setenv("http_proxy", proxy.address().c_str(), 1);
  ::setenv("KPS_CLIENT_KEY", "machinekey", 1);
  g_giveCredentials = true;
  ASSERT_EQ(KPS_STATUS_SUCCESS, run(xml));
  EXPECT_EQ(payload(), "core");
  EXPECT_NE(std::find(g_statuses.begin(), g_statuses.end(), KPS_STATUS_PROXY_CREDENTIALS_NEEDED),
            g_statuses.end());
  for (const auto& request : cdn_.requests()) {
    EXPECT_EQ(request.header("x-api-key"), "machinekey") << request.path;
  }
}

TEST_F(ApplicationDownloaderTest, ProxyCredentialsServeAPackageOnAnotherOrigin) {
  kpstest::CdnServer other(root_ / "/other-cdn");
  ASSERT_TRUE(other.start());
  const auto p = kpstest::publishBuiltPackage(cdn_, root_ / "/build", root_ / "/cdn",
                                              kpstest::simplePackage("Core", "1.0.0.0", "core"));
  // The manifest places the asset and its validation data on another origin (another port).
  const std::string folder = p.assetPath.substr(0, p.assetPath.rfind('/'));
  const std::string validation = folder + "/validation.xml";
  other.addFile(p.assetPath, kpstest::CdnFile{root_ / ("/cdn" + p.assetPath), "\"a\"", {}});
  other.addFile(validation, kpstest::CdnFile{root_ / ("/cdn" + validation), "\"v\"", {}});
  other.publish();
  const std::string manifestFile = root_ / ("/cdn" + folder + "/manifest.xml");
  std::string manifest = kpstest::readFile(manifestFile);
  for (const auto& [from, to] :
       {std::make_pair("<asset_rel_path>" + p.assetPath + "</asset_rel_path>",
                       "<asset_path>" + other.url(p.assetPath) + "</asset_path>"),
        std::make_pair("<validation_data_rel_url>" + validation + "</validation_data_rel_url>",
                       "<validation_data>" + other.url(validation) + "</validation_data>")}) {
    const std::size_t at = manifest.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    manifest.replace(at, from.size(), to);
  }
  kpstest::writeFile(manifestFile, manifest);
  const std::string xml = kpstest::updateDescription(cdn_.url(""), {{"VCA", {p}}});
  kpstest::ProxyServer proxy(root_ / "/proxy");
  ASSERT_TRUE(proxy.start("puser", "ppass"));
  ::setenv("http_proxy", proxy.address().c_str(), 1);
  g_giveCredentials = true;
  ASSERT_EQ(KPS_STATUS_SUCCESS, run(xml));
  EXPECT_EQ(payload(), "core");
  EXPECT_LE(g_credentialAsks, 1) << "credentials asked for again after they were given";
  const auto served = other.requests();
  ASSERT_FALSE(served.empty());
  for (const auto& request : served) {
    EXPECT_FALSE(request.hasHeader("x-api-key")) << request.method << " " << request.path;
  }
}

TEST_F(ApplicationDownloaderTest, SegmentsRefusedAlsoInOneStreamEndAtOnceWith214) {
  // A retryable pause would wait this long: the run must not wait for it.
  WorkflowTimings timings = workflowTimings();
  timings.retryablePauseLimitMs = 600000;
  setWorkflowTimingsForTesting(timings);
  const auto p = kpstest::publishBuiltPackage(cdn_, root_ / "/build", root_ / "/cdn",
                                              kpstest::simplePackage("Core", "1.0.0.0", "core"));
  // Every answer that covers the asset's byte 100 is corrupt: no digest of it ever matches.
  cdn_.addRule({"corrupt", p.assetPath, "corrupt", "GET", -1, -1, "\"offset\": 100"});
  cdn_.publish();
  const std::string xml = kpstest::updateDescription(cdn_.url(""), {{"VCA", {p}}});
  const int status = kpstest::runInChildWithin([&] { return static_cast<int>(run(xml)); },
                                               std::chrono::milliseconds(120000));
  EXPECT_EQ(status, 214);
  EXPECT_TRUE(payload().empty());
  bool single = false;
  for (const auto& request : cdn_.requests()) {
    single |= request.path == p.assetPath && request.method == "GET" && !request.hasHeader("Range");
  }
  EXPECT_TRUE(single) << "the package was not tried again as one stream";
}

// The package download manager's error codes and the statuses they become; any other code is
// the default error.
TEST_F(ApplicationDownloaderTest, ManagerErrorCodesBecomeTheirStatuses) {
  const std::pair<std::int32_t, KPSStatus> cases[] = {
      {0, 0},      {-3, 214},   {-4, 213},   {-8, 212},   {-9, 201},       {-10, 211},
      {-15, 210},  {-20, 209},  {-30, 208},  {-45, 207},  {-50, 206},      {-60, 205},
      {-190, 204}, {-201, 201}, {-210, 201}, {-220, 203}, {-230, 202},     {-1, 201},
      {-5, 201},   {1, 201},    {-61, 201},  {-231, 201}, {INT32_MIN, 201}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(mapPdmError(c.first), c.second);
  }
}

// Twelve packages whose assets only trickle in: ten download at once and the other two wait (for
// as many further reports as the client cares to see); cancel then ends the run with 215, with
// nothing installed and the waiting two never asked for.
TEST_F(ApplicationDownloaderTest, TenDownloadAtOnceAndCancelEndsThemAll) {
  std::vector<kpstest::ServedPackage> packages;
  for (int i = 0; i < 12; ++i) {
    packages.push_back(kpstest::publishBuiltPackage(
        cdn_, root_ / "/build", root_ / "/cdn",
        kpstest::simplePackage("P" + std::to_string(i), "1.0.0.0", std::string(300000, 'p'))));
    // A trickle rather than a stall: every transfer stays alive, so a cancel ends it at once.
    cdn_.addRule({"slow" + std::to_string(i), packages.back().assetPath, "throttle", "GET", -1, -1,
                  "\"chunk\": 16, \"delay_ms\": 100"});
  }
  cdn_.publish();
  auto started = [this] {
    std::set<std::string> names;
    for (const auto& r : cdn_.requests()) {
      if (r.path.rfind("/pkgs/", 0) == 0) names.insert(r.path.substr(6, r.path.find('/', 6) - 6));
    }
    return names.size();
  };
  std::size_t most = 0;
  int reportsAtTen = 0;
  g_answer = [&](KPSProgressInfo*) {
    const std::size_t now = started();
    most = std::max(most, now);
    if (now >= 10 && ++reportsAtTen > 5) return KPS_PROGRESS_ANSWER_CANCEL;
    return 0;
  };
  EXPECT_EQ(KPS_STATUS_CANCELLED,
            run(kpstest::updateDescription(cdn_.url(""), {{"VCA", packages}})));
  EXPECT_EQ(most, 10u);
  EXPECT_EQ(started(), 10u);
  EXPECT_FALSE(fs::exists(root_ / "/Applications/Utilities/Velmo Cirrova/Contents/P0"));
}

// A pause answer pauses the downloads and the reports go on while paused; either resume answer
// lets them finish byte for byte.
TEST_F(ApplicationDownloaderTest, PauseThenResumeFinishesTheDownload) {
  for (const int resume : {KPS_PROGRESS_ANSWER_RESUME, KPS_PROGRESS_ANSWER_RESUME_ALT}) {
    SCOPED_TRACE(resume);
    std::error_code ec;
    fs::remove_all(root_ / "/Applications", ec);
    const auto p = kpstest::publishBuiltPackage(
        cdn_, root_ / "/build" + std::to_string(resume), root_ / "/cdn",
        kpstest::simplePackage("Core", "1.0.0." + std::to_string(resume), "core"));
    cdn_.addRule(
        {"slow", p.assetPath, "throttle", "GET", -1, -1, "\"chunk\": 64, \"delay_ms\": 20"});
    cdn_.publish();
    int reports = 0;
    int pausedReports = 0;
    g_answer = [&](KPSProgressInfo* info) {
      ++reports;
      if (reports == 1) return KPS_PROGRESS_ANSWER_PAUSE;
      if (reports <= 4) {
        EXPECT_EQ(info->status, 0u);
        ++pausedReports;
        return reports == 4 ? resume : KPS_PROGRESS_ANSWER_PAUSE;
      }
      return 0;
    };
    ASSERT_EQ(KPS_STATUS_SUCCESS, run(kpstest::updateDescription(cdn_.url(""), {{"VCA", {p}}})));
    EXPECT_EQ(pausedReports, 3);
    EXPECT_EQ(payload(), "core");
    cdn_.clearRules();
    cdn_.publish();
  }
}

TEST_F(ApplicationDownloaderTest, UnansweredRetryablePauseEndsWithItsStatus) {
  const std::string xml = core();
  kpstest::ProxyServer proxy(root_ / "/proxy");
  ASSERT_TRUE(proxy.start("puser", "ppass"));
  ::setenv("http_proxy", proxy.address().c_str(), 1);
  // The client only ever answers "go on": the run ends instead of polling for ever.
  EXPECT_EQ(KPS_STATUS_PROXY_CREDENTIALS_NEEDED, run(xml));
  EXPECT_TRUE(payload().empty());
  // And with no callback at all.
  InstallationInfo info{};
  info.applicationInfo = xml.c_str();
  std::uint64_t bytes = 0;
  EXPECT_EQ(KPS_STATUS_PROXY_CREDENTIALS_NEEDED, startWorkflow(&info, &bytes));
}

TEST_F(ApplicationDownloaderTest, PrivateFolderIsOwnerOnlyAndGoesAway) {
  ASSERT_EQ(KPS_STATUS_SUCCESS, run(core()));
  ASSERT_FALSE(g_privateFolders.empty());
  for (const std::string& seen : g_privateFolders) {
    EXPECT_EQ(seen.substr(seen.rfind(':') + 1), std::to_string(0700)) << seen;
  }
  for (const auto& entry : fs::directory_iterator(g_tmp)) {
    EXPECT_EQ(entry.path().filename(), kNotifications)
        << "the private folder is removed with the downloader";
  }
  // The default client key goes to the content server when the machine names none.
  for (const auto& request : cdn_.requests()) {
    EXPECT_EQ(request.header("x-api-key"), kDefaultClientKey) << request.path;
  }
}

TEST_F(ApplicationDownloaderTest, ZeroDeclaredSizesReportNoDivisionByZero) {
  const auto p = kpstest::publishBuiltPackage(cdn_, root_ / "/build", root_ / "/cdn",
                                              kpstest::simplePackage("Core", "1.0.0.0", "core"));
  kpstest::ServedPackage sizeless = p;
  sizeless.size = 0;
  ApplicationDownloadInfo application;
  ASSERT_EQ(KPS_STATUS_SUCCESS,
            application.checkForUpdates(
                kpstest::updateDescription(cdn_.url(""), {{"VQL", {sizeless}}}).c_str(), true));
  ASSERT_EQ(application.totalDownloadBytes, 0u);
  std::vector<float> percents;
  static std::vector<float>* sink = nullptr;
  sink = &percents;
  KPSInstallResult::getInstance().clientCallback = [](KPSProgressInfo* info) {
    sink->push_back(info->percent);
    return 0;
  };
  std::uint32_t detail = 0;
  {
    ApplicationDownloader downloader;
    ASSERT_EQ(KPS_STATUS_SUCCESS, downloader.download(&application, &detail));
    percents.push_back(-2.0f);  // marks the end of the download's own reports
    (void)downloader.reportProgress(0, false, 2, 0);
  }
  KPSInstallResult::getInstance().clientCallback = nullptr;
  ASSERT_GE(percents.size(), 2u);
  for (float percent : percents) {
    EXPECT_FALSE(std::isnan(percent));
    EXPECT_TRUE(percent == 0.0f || percent == 100.0f || percent == -2.0f) << percent;
  }
  EXPECT_EQ(percents.back(), 100.0f);
}

TEST_F(ApplicationDownloaderTest, AssetSizeThatDisagreesIsRefusedWith214AndPercentsStayInBounds) {
  const auto p = kpstest::publishBuiltPackage(cdn_, root_ / "/build", root_ / "/cdn",
                                              kpstest::simplePackage("Core", "1.0.0.0", "core"));
  // The size request announces three times the asset's size.
  cdn_.addRule(
      {"liar", p.assetPath, "lying_size", "*", -1, -1, "\"size\": " + std::to_string(3 * p.size)});
  cdn_.publish();
  ApplicationDownloadInfo application;
  ASSERT_EQ(KPS_STATUS_SUCCESS,
            application.checkForUpdates(
                kpstest::updateDescription(cdn_.url(""), {{"VQL", {p}}}).c_str(), true));
  static std::vector<std::pair<float, float>>* sink = nullptr;
  std::vector<std::pair<float, float>> percents;
  sink = &percents;
  KPSInstallResult::getInstance().clientCallback = [](KPSProgressInfo* info) {
    sink->emplace_back(info->percent, info->overallPercent);
    return 0;
  };
  std::uint32_t detail = 0;
  KPSStatus status = KPS_STATUS_SUCCESS;
  {
    ApplicationDownloader downloader;
    status = downloader.download(&application, &detail);
  }
  KPSInstallResult::getInstance().clientCallback = nullptr;
  EXPECT_EQ(status, 214);
  for (const auto& [percent, overall] : percents) {
    EXPECT_GE(percent, 0.0f);
    EXPECT_LE(percent, 100.0f);
    EXPECT_GE(overall, 0.0f);
    EXPECT_LE(overall, 100.0f);
  }
  for (const auto& request : cdn_.requests()) {
    // Nothing of the asset but its size: the HEAD and the two-byte range probe.
    if (request.path != p.assetPath || request.method != "GET") continue;
    const std::string range = request.header("Range");
    unsigned long long first = 0;
    unsigned long long last = 0;
    EXPECT_TRUE(std::sscanf(range.c_str(), "bytes=%llu-%llu", &first, &last) == 2 &&
                last == first + 1)
        << range;
  }
}

// A run killed with SIGKILL in the middle of its download leaves its private folder and the
// package download's folder, partial asset included; the next run removes both before it makes
// its own, and leaves a folder of someone else in the temporary folder alone.
TEST_F(ApplicationDownloaderTest, FoldersOfAKilledRunGoAtTheNextRun) {
  const auto p = kpstest::publishBuiltPackage(
      cdn_, root_ / "/build", root_ / "/cdn",
      kpstest::simplePackage("Core", "1.0.0.0", std::string(300000, 'k')));
  const std::string xml = kpstest::updateDescription(cdn_.url(""), {{"VCA", {p}}});
  cdn_.addRule({"stall", p.assetPath, "stall", "GET", -1, -1, "\"bytes\": 1000"});
  cdn_.publish();
  kpstest::writeFile(g_tmp + "/someone-else/file", "theirs");
  auto marked = [] {
    std::vector<std::string> out;
    std::error_code ec;  // the child changes the tree while it is read
    for (auto it = fs::recursive_directory_iterator(g_tmp, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == ".kps-owner") out.push_back(it->path().parent_path());
    }
    return out;
  };
  const pid_t child = kpstest::forkChild([&] { return static_cast<int>(run(xml)); });
  // Its private folder and the package download's folder, both marked, the asset requested.
  ASSERT_TRUE(kpstest::waitFor([&] {
    return marked().size() >= 2 && !cdn_.requests().empty() &&
           cdn_.requests().back().path == p.assetPath;
  }));
  const std::vector<std::string> left = marked();
  ASSERT_EQ(0, ::kill(child, SIGKILL));
  EXPECT_EQ(-1, kpstest::waitChild(child));
  for (const std::string& folder : left) EXPECT_TRUE(fs::exists(folder)) << folder;

  cdn_.clearRules();
  cdn_.publish();
  ASSERT_EQ(KPS_STATUS_SUCCESS, run(xml));
  EXPECT_EQ(payload(), std::string(300000, 'k'));
  for (const std::string& folder : left) EXPECT_FALSE(fs::exists(folder)) << folder;
  EXPECT_EQ(marked(), std::vector<std::string>{});
  EXPECT_EQ(kpstest::readFile(g_tmp + "/someone-else/file"), "theirs");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(g_tmp)) {
    // The notifications the desktop set's installation posts are files there by design.
    if (entry.path().filename() != "kps-notifications") {
      names.push_back(entry.path().filename().string());
    }
  }
  EXPECT_EQ(names, std::vector<std::string>{"someone-else"});
  EXPECT_NE(kpstest::readFile(root_ /
                              ("/Users/" + root_.userName() + "/Library/Logs/Cirrova/VCA/VCA.log"))
                .find("Removed 2 download folders left by ended runs"),
            std::string::npos);
}

// Threads of this process each time a download folder has been emptied for a new instance.
std::vector<std::size_t> g_threadsAtEmptied;

std::size_t threadCount() {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) count += entry.exists();
  return count;
}

TEST_F(ApplicationDownloaderTest, SegmentThatNeverValidatesRestartsAsOneStreamAfterTheOldEnds) {
  g_threadsAtEmptied.clear();
  setDownloadFolderEmptiedHookForTesting(
      [](const std::string&) { g_threadsAtEmptied.push_back(threadCount()); });
  std::string data(300 * 1024, '\0');
  unsigned seed = 12345;
  for (char& c : data) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  const auto p = kpstest::publishBuiltPackage(cdn_, root_ / "/build", root_ / "/cdn",
                                              kpstest::simplePackage("Core", "1.0.0.0", data));
  // The first segment is served corrupt as often as the engine retries it; the other segments
  // trickle in, so the multi-stream download still has transfers running when it gives up.
  cdn_.addRule({"corrupt", p.assetPath, "corrupt", "GET", 11, 1, "\"offset\": 100"});
  cdn_.addRule(
      {"slow", p.assetPath, "throttle", "GET", -1, -1, "\"chunk\": 4096, \"delay_ms\": 15"});
  cdn_.publish();
  const KPSStatus status = run(kpstest::updateDescription(cdn_.url(""), {{"VCA", {p}}}));
  setDownloadFolderEmptiedHookForTesting(nullptr);
  ASSERT_EQ(KPS_STATUS_SUCCESS, status);
  EXPECT_EQ(
      kpstest::readFile(root_ / "/Applications/Utilities/Velmo Cirrova/Contents/Core/payload.txt"),
      data);
  // The folder was emptied twice, for the first instance and for the one-stream one; the second
  // time the old instance's threads were gone: no more threads than before the first started.
  ASSERT_EQ(g_threadsAtEmptied.size(), 2u);
  EXPECT_LE(g_threadsAtEmptied[1], g_threadsAtEmptied[0]);
  std::vector<kpstest::LoggedRequest> asset;
  for (const auto& request : cdn_.requests()) {
    if (request.path == p.assetPath && request.method == "GET") asset.push_back(request);
  }
  // Every corrupt answer was asked for, then the package restarted as one stream (one request
  // with no range) and the old download asked for nothing after that.
  std::size_t corrupt = 0;
  std::size_t single = asset.size();
  for (std::size_t i = 0; i < asset.size(); ++i) {
    corrupt += asset[i].rule == "corrupt" ? 1 : 0;
    if (!asset[i].hasHeader("Range") && single == asset.size()) single = i;
  }
  ASSERT_LT(single, asset.size()) << "no single-stream request";
  // Segment requests ("bytes=<first>-<last>") come only from the multi-stream download.
  for (std::size_t i = single + 1; i < asset.size(); ++i) {
    const std::string range = asset[i].header("Range");
    EXPECT_TRUE(range.empty() || range.back() == '-') << "old download still running: " << range;
  }
  EXPECT_EQ(corrupt, 11u);
}

}  // namespace

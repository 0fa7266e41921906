// Reliability driver (not part of the test suite; scripts/random-kill.sh and
// scripts/download-soak.sh run it). Every run is a real child process (kps_reliability_child)
// running kps_startWorkflow against the loopback content server, under a root of the driver's
// own; packages are made by the tests' package builder.
//
//   kps_reliability random-kill [runs]   an update from old to new versions, killed with SIGKILL
//                                         at a random time in the download, the extraction or the
//                                         installation; then the database's integrity, each
//                                         package folder against the old and the new tree, the
//                                         rows against the folders, and a second run
//   kps_reliability download-soak [runs] one package installed afresh, each run under a random
//                                         fault of the content server (or the process killed and
//                                         started again); then whether it completed byte-exact,
//                                         failed with a status, or completed with wrong bytes, and
//                                         what it left in the temporary folder
//
// RELIABILITY_SEED fixes the random choices (default: the time); RELIABILITY_FAULTS narrows the
// soak's faults to some of them. Everything the driver makes (the
// work folder, the server, the children, the semaphore sets keyed in the work folder) is removed
// at the end, also after SIGINT or SIGTERM; RELIABILITY_KEEP=1 keeps the work folder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/KPSStatus.h"
#include "install/InstallRecovery.h"
#include "libref/KPSLibraryRef.h"
#include "tests/install/InstallTestSupport.h"
#include "tests/support/InstallStateCheck.h"
#include "tests/support/UpdateFixture.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kpstest::PackageDescription;
using kpstest::PackageEntry;
using kpstest::ServedPackage;

volatile sig_atomic_t gStop = 0;
volatile pid_t gChild = -1;

void onStopSignal(int) {
  gStop = 1;
  const pid_t child = gChild;
  if (child > 0) (void)::kill(child, SIGKILL);
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string childProgram() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (self.parent_path() / "kps_reliability_child").string();
}

// Every process the driver started (and the driver itself): a semaphore set is taken for one of
// the driver's only when one of these was the last to operate on it.
std::set<pid_t> gOwnPids = {::getpid()};

struct SemaphoreSet {
  int id = 0;
  int count = 0;
};

// The System V semaphore sets of this user, by key.
std::map<key_t, SemaphoreSet> semaphoreSets() {
  std::map<key_t, SemaphoreSet> out;
  std::ifstream in("/proc/sysvipc/sem");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long long key = 0;
    SemaphoreSet set;
    int perms = 0;
    unsigned uid = 0;
    if (fields >> key >> set.id >> perms >> set.count >> uid && uid == ::getuid()) {
      out[static_cast<key_t>(key)] = set;
    }
  }
  return out;
}

// Removes the sets made since `before` that the driver's processes used and whose keys come from
// the paths the library keys its sets on below folder (the roots' tmp folders and what is in
// them, the homes, the log files): the lock and log sets of the children, and no one else's.
int gSemaphoresRemoved = 0;

void removeSemaphoresKeyedIn(const std::string& folder,
                             const std::map<key_t, SemaphoreSet>& before) {
  std::map<key_t, SemaphoreSet> made;
  for (const auto& [key, set] : semaphoreSets()) {
    const auto old = before.find(key);
    if (old == before.end() || old->second.id != set.id) made[key] = set;
  }
  if (made.empty()) return;
  std::vector<std::string> paths;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string parent = path.parent_path().filename().string();
    if (path.filename() == "tmp" || parent == "tmp" || parent == "Users" ||
        path.extension() == ".log") {
      paths.push_back(path.string());
    }
  }
  std::set<int> removed;
  for (const std::string& path : paths) {
    for (int project = 1; project < 256; ++project) {
      const key_t key = ::ftok(path.c_str(), project);
      const auto found = made.find(key);
      if (key == -1 || found == made.end() || removed.count(found->second.id) != 0) continue;
      bool ours = false;
      for (int n = 0; n < found->second.count && !ours; ++n) {
        ours = gOwnPids.count(static_cast<pid_t>(::semctl(found->second.id, n, GETPID))) != 0;
      }
      if (ours && ::semctl(found->second.id, 0, IPC_RMID) == 0) {
        removed.insert(found->second.id);
        ++gSemaphoresRemoved;
      }
    }
  }
}

// One child run: its pid, the read end of its report pipe and the reports so far.
struct ChildRun {
  struct Report {
    double ms = 0;
    int phase = -1;
    int percent = -1;
  };
  pid_t pid = -1;
  int fd = -1;
  Clock::time_point start;
  std::string pending;
  std::vector<Report> reports;
  bool ended = false;  // the "end" line came
  int status = -1;     // from the "end" line
  bool killed = false;
  bool hung = false;

  int lastPhase() const { return reports.empty() ? -1 : reports.back().phase; }
  int lastPercent() const { return reports.empty() ? -1 : reports.back().percent; }
};

// Starts the child for the description under root; its stderr is appended to errLog.
bool startChild(ChildRun& run, const std::string& root, const std::string& descriptionFile,
                const std::string& errLog) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  std::fflush(nullptr);
  const std::string program = childProgram();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  if (pid == 0) {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    const int err = ::open(errLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    ::setenv("KPS_ROOT", root.c_str(), 1);
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) {
      ::unsetenv(name);
    }
    const char* argv[] = {program.c_str(), descriptionFile.c_str(), "--short-waits", nullptr};
    ::execv(program.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(fds[1]);
  gOwnPids.insert(pid);
  run = ChildRun{};
  run.pid = pid;
  run.fd = fds[0];
  run.start = Clock::now();
  gChild = pid;
  return true;
}

void takeLines(ChildRun& run) {
  std::size_t newline = 0;
  while ((newline = run.pending.find('\n')) != std::string::npos) {
    const std::string line = run.pending.substr(0, newline);
    run.pending.erase(0, newline + 1);
    if (line.rfind("end ", 0) == 0) {
      run.ended = true;
      run.status = std::atoi(line.c_str() + 4);
      continue;
    }
    ChildRun::Report report;
    report.ms = msSince(run.start);
    if (std::sscanf(line.c_str(), "%d %d", &report.phase, &report.percent) == 2) {
      run.reports.push_back(report);
    }
  }
}

// Reads reports until the child closes its end (true), or `untilMs` after its start or once
// `reached` holds for the reports (false).
bool readReports(ChildRun& run, double untilMs,
                 const std::function<bool(const ChildRun&)>& reached = nullptr) {
  char buffer[4096];
  for (;;) {
    const double left = untilMs - msSince(run.start);
    if (left <= 0 || gStop || (reached && reached(run))) return false;
    pollfd p{run.fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, 100.0)) + 1);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    const ssize_t n = ::read(run.fd, buffer, sizeof buffer);
    if (n <= 0) return true;
    run.pending.append(buffer, static_cast<std::size_t>(n));
    takeLines(run);
  }
}

void reap(ChildRun& run) {
  int status = 0;
  (void)::waitpid(run.pid, &status, 0);
  // Whatever the child wrote before it died.
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(run.fd, buffer, sizeof buffer)) > 0) {
    run.pending.append(buffer, static_cast<std::size_t>(n));
  }
  takeLines(run);
  ::close(run.fd);
  run.fd = -1;
  gChild = -1;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) run.killed = true;
}

void killChild(ChildRun& run) {
  (void)::kill(run.pid, SIGKILL);
  reap(run);
}

// Lets the child end on its own; one that runs past the guard (a hang, not a timing check) is
// killed and marked hung.
void finishChild(ChildRun& run, double guardMs = 600000) {
  if (!readReports(run, guardMs)) {
    run.hung = !gStop;
    killChild(run);
    return;
  }
  reap(run);
}

// The sets made since `before`, as removeSemaphoresKeyedIn finds them.
std::map<key_t, SemaphoreSet> gSemaphoresBefore;

// Makes run hold exactly what from holds (nothing when from is empty), keeping run's own "tmp"
// folder: the lock semaphores are keyed on it, so the runs share one set of them. The sets keyed
// on files of the old content (a killed child never removes its log file's) go first, while
// those files still name them.
void resetRoot(const std::string& run, const std::string& from) {
  std::error_code ec;
  if (fs::exists(run, ec)) removeSemaphoresKeyedIn(run, gSemaphoresBefore);
  fs::create_directories(run + "/tmp", ec);
  for (const auto& entry : fs::directory_iterator(run, ec)) {
    if (entry.path().filename() != "tmp") fs::remove_all(entry.path(), ec);
  }
  for (const auto& entry : fs::directory_iterator(run + "/tmp", ec))
    fs::remove_all(entry.path(), ec);
  if (from.empty()) return;
  const auto options = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
  for (const auto& entry : fs::directory_iterator(from, ec)) {
    if (entry.path().filename() == "tmp") {
      for (const auto& inner : fs::directory_iterator(entry.path(), ec)) {
        fs::copy(inner.path(), run + "/tmp/" + inner.path().filename().string(), options, ec);
      }
      continue;
    }
    fs::copy(entry.path(), run + "/" + entry.path().filename().string(), options, ec);
  }
}

std::string setFolder(const std::string& root) {
  return root + "/Applications/Utilities/Velmo Quillet";
}

// Entries of the root's temporary folder beyond those of a clean run, and download leftovers
// (resume files) anywhere else in the root.
std::vector<std::string> leftovers(const std::string& root, const std::set<std::string>& clean) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root + "/tmp", ec)) {
    const std::string name = entry.path().filename().string();
    if (clean.count(name) == 0) out.push_back("tmp/" + name);
  }
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    if (path.rfind(root + "/tmp/", 0) == 0) continue;
    if (path.size() > 5 && path.compare(path.size() - 5, 5, ".vqld") == 0) {
      out.push_back(path.substr(root.size() + 1));
    }
  }
  return out;
}

std::string randomBytes(std::mt19937& random, std::size_t size) {
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xff);
  return out;
}

unsigned seedFromEnvironment() {
  const char* text = std::getenv("RELIABILITY_SEED");
  if (text != nullptr && *text != '\0')
    return static_cast<unsigned>(std::strtoul(text, nullptr, 10));
  return static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count());
}

// The work folder, the content server and the run root shared by both modes.
class ReliabilityRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "the installer application's set makes the maker's common folder for root";
    }
    gSemaphoresBefore = semaphoreSets();
    std::string base = fs::temp_directory_path().string() + "/kps-reliability-XXXXXX";
    ASSERT_NE(::mkdtemp(base.data()), nullptr);
    work_ = fs::canonical(base).string();
    fs::permissions(work_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    // The driver's own library calls (the recovery between the runs) log under the work folder.
    ::setenv("KPS_ROOT", (work_ + "/driver").c_str(), 1);
    if (const passwd* pw = ::getpwuid(::getuid())) ::setenv("KPS_CONSOLE_USER", pw->pw_name, 1);
    run_ = work_ + "/run";
    errLog_ = work_ + "/children.stderr";
    seed_ = seedFromEnvironment();
    random_.seed(seed_);
    std::printf("seed %u, work folder %s\n", seed_, work_.c_str());
    ASSERT_FALSE(::access(childProgram().c_str(), X_OK) != 0) << "missing " << childProgram();
    cdn_ = std::make_unique<kpstest::CdnServer>(work_ + "/cdn-server");
    ASSERT_TRUE(cdn_->start());
  }

  void TearDown() override {
    if (work_.empty()) return;  // skipped before anything was made
    const std::string errors = kpstest::readFile(errLog_);
    for (const char* marker :
         {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "ThreadSanitizer"}) {
      EXPECT_EQ(errors.find(marker), std::string::npos) << "a child reported:\n" << errors;
    }
    cdn_.reset();
    removeSemaphoresKeyedIn(work_, gSemaphoresBefore);
    std::printf("semaphore sets of the runs removed: %d\n", gSemaphoresRemoved);
    const char* keep = std::getenv("RELIABILITY_KEEP");
    if (keep != nullptr && std::strcmp(keep, "1") == 0) {
      std::printf("work folder kept: %s\n", work_.c_str());
    } else {
      std::error_code ec;
      fs::remove_all(work_, ec);
    }
    ::unsetenv("KPS_ROOT");
  }

  ServedPackage publish(const PackageDescription& d, const std::string& tag,
                        const std::string& etag = "") {
    return kpstest::publishBuiltPackage(*cdn_, work_ + "/build-" + tag, work_ + "/cdn-" + tag, d,
                                        kpstest::Signing::kDevelopmentKey, etag);
  }

  std::string writeDescription(const std::string& name, const kpstest::ServedSets& sets) {
    const std::string path = work_ + "/" + name + ".xml";
    kpstest::writeFile(path, kpstest::updateDescription(cdn_->url(""), sets));
    return path;
  }

  // A package with a payload large enough that its download, its extraction and its placement
  // each take a while, and a few small files, a folder and a link.
  PackageDescription package(const std::string& name, const std::string& version,
                             std::size_t blobBytes) {
    PackageDescription d = kpstest::simplePackage(name, version, name + " " + version);
    d.files.push_back({PackageEntry::Kind::kFile, "bin/tool", "#!/bin/sh\n", 0100755});
    d.files.push_back({PackageEntry::Kind::kFile, "lib/deep/" + version, version, 0100644});
    d.files.push_back({PackageEntry::Kind::kLink, "lib/current", version, 0});
    for (int i = 0; i < 8; ++i) {
      d.files.push_back({PackageEntry::Kind::kFile, "data/part" + std::to_string(i) + ".bin",
                         randomBytes(random_, blobBytes / 8), 0100644});
    }
    return d;
  }

  // Whether the folder holds every regular file of the description with its bytes.
  static bool holdsDescription(const std::string& folder, const PackageDescription& d) {
    for (const PackageEntry& entry : d.files) {
      if (entry.kind != PackageEntry::Kind::kFile) continue;
      if (kpstest::readFile(folder + "/" + entry.path) != entry.data) return false;
    }
    return true;
  }

  // Runs the description to its end in root; the child run.
  ChildRun runToEnd(const std::string& root, const std::string& description) {
    ChildRun run;
    EXPECT_TRUE(startChild(run, root, description, errLog_));
    if (run.pid > 0) finishChild(run);
    return run;
  }

  std::unique_ptr<kpstest::CdnServer> cdn_;
  std::string work_;
  std::string run_;
  std::string errLog_;
  unsigned seed_ = 0;
  std::mt19937 random_;
};

int gRuns = 0;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Random kills during an update.

namespace {

// The reported share from which the large package's asset is in (its download is 70 of its 100).
constexpr int kExtractionPercent = 75;
constexpr int kNothingToUpdate = 6;
constexpr double kGuardMs = 600000;

enum KillPhase { kBeforeDownload, kDownload, kExtraction, kInstall, kEndedFirst, kPhaseCount };
const char* const kPhaseNames[] = {"before download", "download", "extraction", "installation",
                                   "ended before the kill"};

class RandomKill : public ReliabilityRun {};

}  // namespace

TEST_F(RandomKill, UpdateKilledAtRandomTimes) {
  const int runs = gRuns > 0 ? gRuns : 200;
  const auto started = Clock::now();
  // Old: Big and Small 1.0; new: both 2.0 and Fresh, new in this update.
  const PackageDescription big1 = package("Big", "1.0.0.0", 4u << 20);
  const PackageDescription small1 = package("Small", "1.0.0.0", 64u << 10);
  const PackageDescription big2 = package("Big", "2.0.0.0", 4u << 20);
  const PackageDescription small2 = package("Small", "2.0.0.0", 64u << 10);
  const PackageDescription fresh1 = package("Fresh", "1.0.0.0", 256u << 10);
  const std::string oldXml =
      writeDescription("old", {{"VQL", {publish(big1, "old"), publish(small1, "old")}}});
  const ServedPackage servedBig2 = publish(big2, "new");
  const std::string newXml = writeDescription(
      "new", {{"VQL", {servedBig2, publish(small2, "new"), publish(fresh1, "new")}}});
  // The large asset comes in slowly, so that the kills spread over its download.
  cdn_->addRule({"slow", servedBig2.assetPath, "throttle", "GET", -1, -1,
                 "\"chunk\": 65536, \"delay_ms\": 15"});
  cdn_->publish();

  // The old installation, and the new one made from it without a kill: the trees to compare with.
  const std::string oldRoot = work_ + "/old-root";
  const std::string newRoot = work_ + "/new-root";
  ASSERT_EQ(runToEnd(oldRoot, oldXml).status, 0);
  resetRoot(newRoot, oldRoot);
  const ChildRun calibration = runToEnd(newRoot, newXml);
  ASSERT_EQ(calibration.status, 0);
  std::vector<kpstest::PackageVersions> packages;
  for (const auto& [oldD, newD] :
       std::vector<std::pair<const PackageDescription*, const PackageDescription*>>{
           {&big1, &big2}, {&small1, &small2}, {nullptr, &fresh1}}) {
    kpstest::PackageVersions p;
    p.name = newD->name;
    p.newVersion = newD->version;
    p.newTree = kpstest::treeListing(setFolder(newRoot) + "/Contents/" + p.name);
    ASSERT_TRUE(holdsDescription(setFolder(newRoot) + "/Contents/" + p.name, *newD)) << p.name;
    if (oldD != nullptr) {
      p.oldVersion = oldD->version;
      p.oldTree = kpstest::treeListing(setFolder(oldRoot) + "/Contents/" + p.name);
      ASSERT_TRUE(holdsDescription(setFolder(oldRoot) + "/Contents/" + p.name, *oldD)) << p.name;
      ASSERT_NE(p.oldTree, p.newTree);
    }
    ASSERT_EQ(kpstest::rowVersion(setFolder(newRoot), p.name), p.newVersion);
    packages.push_back(p);
  }

  // How long each phase lasted in the run without a kill: the downloads until the large asset is
  // in (the reported share passes its download's part), its extraction, the installation to the
  // end. A kill waits for the start of its phase as the run reports it, then a random part of
  // that length, so that the kills follow the run whatever the machine's load.
  double downloadStart = -1;
  double extractionStart = -1;
  double installStart = -1;
  for (const ChildRun::Report& r : calibration.reports) {
    if (r.phase == 0 && downloadStart < 0) downloadStart = r.ms;
    if (r.phase == 0 && r.percent >= kExtractionPercent && extractionStart < 0)
      extractionStart = r.ms;
    if (r.phase >= 2 && installStart < 0) installStart = r.ms;
  }
  const double end = calibration.reports.empty() ? 0 : calibration.reports.back().ms;
  ASSERT_GE(downloadStart, 0);
  ASSERT_GE(installStart, 0);
  if (extractionStart < 0) extractionStart = installStart;
  std::printf(
      "the run without a kill: downloads %.0f-%.0f ms, extraction to %.0f ms, "
      "installation to %.0f ms\n",
      downloadStart, extractionStart, installStart, end);
  const double lengths[3] = {extractionStart - downloadStart, installStart - extractionStart,
                             0.8 * (end - installStart)};
  const std::function<bool(const ChildRun&)> starts[3] = {
      [](const ChildRun& r) { return r.lastPhase() == 0; },
      [](const ChildRun& r) { return r.lastPhase() == 0 && r.lastPercent() >= kExtractionPercent; },
      [](const ChildRun& r) { return r.lastPhase() >= 2; }};

  // The installation files of the new set, as the next run reads them.
  std::vector<std::string> newKpsxFiles;
  {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(work_ + "/build-new", ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().extension() == ".kpsx") newKpsxFiles.push_back(it->path().string());
    }
  }
  ASSERT_EQ(newKpsxFiles.size(), packages.size());

  int perPhase[kPhaseCount] = {};
  int corrupt = 0, mixed = 0, disagree = 0, disagreeBeforeRecovery = 0, secondFailed = 0;
  int done = 0;
  for (int i = 0; i < runs && !gStop; ++i) {
    resetRoot(run_, oldRoot);
    const int target = i % 3;
    std::uniform_real_distribution<double> after(0, std::max(1.0, lengths[target]));
    const double delay = after(random_);
    double killAt = 0;
    ChildRun run;
    ASSERT_TRUE(startChild(run, run_, newXml, errLog_));
    bool ended = readReports(run, kGuardMs, starts[target]);
    if (!ended) {
      killAt = msSince(run.start) + delay;
      ended = readReports(run, killAt);
    }
    if (ended) {
      reap(run);
    } else {
      killChild(run);
    }
    if (gStop) break;
    // Where it landed: the last report, and for a download whether the large package's archive
    // was being unpacked (its download folder holds what the archive holds).
    KillPhase phase = kEndedFirst;
    if (run.killed) {
      const int last = run.lastPhase();
      if (last < 0 || last == 1) {
        phase = kBeforeDownload;
      } else if (last == 0) {
        bool unpacking = false;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(run_ + "/tmp", ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
          const std::string path = it->path().string();
          if (path.find("/VQL/Big/Big/") != std::string::npos) unpacking = true;
        }
        phase = unpacking ? kExtraction : kDownload;
      } else {
        phase = kInstall;
      }
    }
    ++perPhase[phase];

    const std::string set = setFolder(run_);
    bool bad = false;
    if (kpstest::integrityCheck(set) != std::vector<std::string>{"ok"}) {
      ++corrupt;
      bad = true;
    }
    for (const auto& p : packages) {
      const auto state = kpstest::packageState(set, p);
      if (state == kpstest::PackageState::kMixed || state == kpstest::PackageState::kRowsDisagree) {
        ++disagreeBeforeRecovery;
        break;
      }
    }
    // The leftovers as the next run's start sees them: its recovery, with the set it installs.
    {
      kpstest::SetUnderTest next(set);
      for (const std::string& kpsx : newKpsxFiles) {
        kpstest::BuiltPackage built;
        built.kpsxPath = kpsx;
        (void)next.add(built);
      }
      (void)kps::recoverInterruptedInstallations(next.ref());
    }
    bool runMixed = false, runDisagree = false;
    for (const auto& p : packages) {
      const auto state = kpstest::packageState(set, p);
      runMixed |= state == kpstest::PackageState::kMixed;
      runDisagree |= state == kpstest::PackageState::kRowsDisagree;
    }
    mixed += runMixed ? 1 : 0;
    disagree += runDisagree ? 1 : 0;
    bad |= runMixed || runDisagree;

    const ChildRun second = runToEnd(run_, newXml);
    // Completed: installed now, or nothing left to do (the killed run had finished its work).
    bool secondOk = (second.status == 0 || second.status == kNothingToUpdate) &&
                    kpstest::integrityCheck(set) == std::vector<std::string>{"ok"};
    for (const auto& p : packages) {
      secondOk &= kpstest::packageState(set, p) == kpstest::PackageState::kNew;
    }
    secondOk &= kpstest::backupNames(set + "/Contents").empty();
    secondOk &= kpstest::sqlColumn(set + "/kps.db",
                                   "SELECT count(*) FROM journal WHERE current_status = 'try'") ==
                std::vector<std::string>{"0"};
    if (!secondOk) {
      ++secondFailed;
      bad = true;
    }
    if (bad) {
      std::printf("run %d (%s at %.0f ms): corrupt/mixed/disagree/second %d/%d/%d/%d status %d\n",
                  i, kPhaseNames[phase], killAt, corrupt, mixed, disagree, secondFailed,
                  second.status);
      const std::string kept = work_ + "/failed-run-" + std::to_string(i);
      std::error_code ec;
      fs::copy(run_, kept, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    }
    ++done;
    if (done % 20 == 0) std::printf("... %d runs\n", done);
    std::fflush(stdout);
  }

  std::printf("\n| random kills | count |\n| --- | --- |\n");
  std::printf("| runs | %d |\n", done);
  for (int p = 0; p < kPhaseCount; ++p)
    std::printf("| killed: %s | %d |\n", kPhaseNames[p], perPhase[p]);
  std::printf("| corrupt databases | %d |\n", corrupt);
  std::printf("| mixed package folders (after the next run's recovery) | %d |\n", mixed);
  std::printf("| rows disagreeing with folders (after recovery) | %d |\n", disagree);
  std::printf("| rows or folders disagreeing before recovery (mended by it) | %d |\n",
              disagreeBeforeRecovery);
  std::printf("| second run failed | %d |\n", secondFailed);
  std::printf("| time | %.1f s |\n", msSince(started) / 1000.0);
  EXPECT_EQ(corrupt, 0);
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(disagree, 0);
  EXPECT_EQ(secondFailed, 0);
  EXPECT_FALSE(gStop) << "stopped by a signal";
}

// ---------------------------------------------------------------------------------------------
// The download soak.

namespace {

enum Fault {
  kReset,
  kShortBody,
  kWrongRange,
  kRangeIgnored,
  kUnavailable,
  kStall,
  kEtagChangeDuring,
  kEtagChangeBetween,
  kKilledAndRestarted,
  kFaultCount
};
const char* const kFaultNames[] = {"reset mid-body",
                                   "short body",
                                   "wrong Content-Range",
                                   "range ignored",
                                   "503 with Retry-After",
                                   "stall",
                                   "ETag change during the download",
                                   "ETag change between a killed run and the next",
                                   "killed and started again"};
static_assert(sizeof kFaultNames / sizeof kFaultNames[0] == kFaultCount, "a name per fault");

class DownloadSoak : public ReliabilityRun {};

}  // namespace

TEST_F(DownloadSoak, PackageDownloadedUnderRandomFaults) {
  const int runs = gRuns > 0 ? gRuns : 300;
  const auto started = Clock::now();
  // The package, and the same package as the server holds it after a change (other bytes, other
  // ETag, validation data and signature of its own).
  const PackageDescription first = package("Soak", "1.0.0.0", 1536u << 10);
  const PackageDescription changed = package("Soak", "1.0.0.0", 1536u << 10);
  const ServedPackage servedChanged = publish(changed, "changed", "\"soak-changed\"");
  const ServedPackage served = publish(first, "first", "\"soak-first\"");
  const std::string asset = served.assetPath;
  const std::string folderPath = asset.substr(0, asset.rfind('/'));
  auto serve = [&](const std::string& tag, const std::string& etag) {
    const std::string base = work_ + "/cdn-" + tag + folderPath;
    cdn_->addFile(folderPath + "/manifest.xml", {base + "/manifest.xml", "\"manifest-v1\"", {}});
    cdn_->addFile(folderPath + "/validation.xml",
                  {base + "/validation.xml", "\"validation-v1\"", {}});
    cdn_->addFile(asset, {base + asset.substr(folderPath.size()), etag, {}});
  };
  const std::string changedSource =
      work_ + "/cdn-changed" + asset;  // the changed archive, for a rule that serves it
  const std::string xml = writeDescription("soak", {{"VQL", {served}}});
  ASSERT_EQ(servedChanged.assetPath, asset);

  // Clean installs of both: the trees a completed run must match, and what a clean run leaves in
  // the temporary folder.
  const std::string cleanRoot = work_ + "/clean-root";
  std::vector<std::string> trees[2];
  std::set<std::string> cleanTmp;
  for (int v = 0; v < 2; ++v) {
    serve(v == 0 ? "first" : "changed", v == 0 ? "\"soak-first\"" : "\"soak-changed\"");
    cdn_->publish();
    resetRoot(cleanRoot, "");
    ASSERT_EQ(runToEnd(cleanRoot, xml).status, 0);
    const std::string folder = setFolder(cleanRoot) + "/Contents/Soak";
    ASSERT_TRUE(holdsDescription(folder, v == 0 ? first : changed));
    trees[v] = kpstest::treeListing(folder);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(cleanRoot + "/tmp", ec)) {
      cleanTmp.insert(entry.path().filename().string());
    }
  }
  ASSERT_NE(trees[0], trees[1]);
  serve("first", "\"soak-first\"");
  cdn_->publish();
  // How long a download takes here, for the kills.
  resetRoot(run_, "");
  const ChildRun timing = runToEnd(run_, xml);
  ASSERT_EQ(timing.status, 0);
  double downloadEnd = 0;
  for (const ChildRun::Report& r : timing.reports) {
    if (r.phase == 0) downloadEnd = r.ms;
  }
  std::printf("a clean run: %.0f ms, downloads until %.0f ms\n",
              timing.reports.empty() ? 0.0 : timing.reports.back().ms, downloadEnd);

  // RELIABILITY_FAULTS ("0,7": the faults' numbers in the table's order) narrows the choice.
  std::vector<Fault> faults;
  if (const char* only = std::getenv("RELIABILITY_FAULTS")) {
    std::istringstream list(only);
    std::string item;
    while (std::getline(list, item, ',')) {
      const int n = std::atoi(item.c_str());
      if (n >= 0 && n < kFaultCount) faults.push_back(static_cast<Fault>(n));
    }
  }
  if (faults.empty()) {
    for (int f = 0; f < kFaultCount; ++f) faults.push_back(static_cast<Fault>(f));
  }
  int perFault[kFaultCount] = {};
  std::map<int, int> outcomes[kFaultCount];  // status (-1: wrong bytes, -2: hung) -> runs
  int exact = 0, wrong = 0, hung = 0, leftRuns = 0, leftEntries = 0;
  std::map<int, int> failedBy;
  std::map<std::string, int> leftKinds;
  int done = 0;
  for (int i = 0; i < runs && !gStop; ++i) {
    const Fault fault = faults[random_() % faults.size()];
    ++perFault[fault];
    resetRoot(run_, "");
    cdn_->clearRules();
    serve("first", "\"soak-first\"");
    const std::size_t size = served.size;
    const int bytes = static_cast<int>(random_() % size);
    const int times = 1 + static_cast<int>(random_() % 3);
    const std::string cut = "\"bytes\": " + std::to_string(bytes);
    bool restart = false;  // the process is killed during its download and started again
    bool changeBetween = false;
    switch (fault) {
      case kReset: cdn_->addRule({"f", asset, "reset", "GET", times, -1, cut}); break;
      case kShortBody: cdn_->addRule({"f", asset, "short", "GET", times, -1, cut}); break;
      case kWrongRange:
        cdn_->addRule({"f", asset, "wrong_range", "GET", random_() % 4 == 0 ? -1 : times, 1,
                       "\"shift\": " + std::to_string(1 + random_() % 4096)});
        break;
      case kRangeIgnored:
        cdn_->addRule({"f", asset, "ignore", "GET", random_() % 2 == 0 ? -1 : times, 1, ""});
        break;
      case kUnavailable:
        cdn_->addRule({"f", asset, "status", "GET", times, -1,
                       "\"status\": 503, \"headers\": {\"Retry-After\": \"" +
                           std::to_string(random_() % 3) + "\"}"});
        break;
      case kStall: cdn_->addRule({"f", asset, "stall", "GET", 1, -1, cut}); break;
      case kEtagChangeDuring:
        // After a few ranges the server holds the changed archive.
        cdn_->addRule({"pass", asset, "headers", "GET", times, 1, ""});
        cdn_->addRule(
            {"f", asset, "headers", "GET", -1, 1,
             "\"source\": \"" + changedSource + "\", \"etag\": \"\\\"soak-changed\\\"\""});
        break;
      case kEtagChangeBetween:
        changeBetween = true;
        restart = true;
        break;
      case kKilledAndRestarted: restart = true; break;
      case kFaultCount: break;
    }
    cdn_->publish();
    ChildRun run;
    ASSERT_TRUE(startChild(run, run_, xml, errLog_));
    if (restart) {
      std::uniform_real_distribution<double> at(0, std::max(1.0, downloadEnd));
      if (readReports(run, at(random_))) {
        reap(run);
      } else {
        killChild(run);
      }
      if (changeBetween) {
        serve("changed", "\"soak-changed\"");
        cdn_->publish();
      }
      if (gStop) break;
      ASSERT_TRUE(startChild(run, run_, xml, errLog_));
    }
    finishChild(run);
    if (gStop) break;

    const std::string folder = setFolder(run_) + "/Contents/Soak";
    int outcome = 0;  // 0 byte-exact, -1 wrong bytes, -2 hung, else the failing status
    if (run.hung) {
      outcome = -2;
    } else if (run.status == 0) {
      const auto tree = kpstest::treeListing(folder);
      const bool whole =
          tree == trees[changeBetween ? 1 : 0] || (fault == kEtagChangeDuring && tree == trees[1]);
      const bool rows = kpstest::rowVersion(setFolder(run_), "Soak") == "1.0.0.0";
      outcome = whole && rows ? 0 : -1;
    } else {
      // A failed run installs nothing.
      outcome = kpstest::treeListing(folder).empty() ? run.status : -1;
    }
    ++outcomes[fault][outcome];
    if (outcome == 0) {
      ++exact;
    } else if (outcome == -1) {
      ++wrong;
      std::printf("run %d (%s): status %d with other bytes than served\n", i, kFaultNames[fault],
                  run.status);
    } else if (outcome == -2) {
      ++hung;
    } else {
      ++failedBy[outcome];
    }
    const auto left = leftovers(run_, cleanTmp);
    if (!left.empty()) {
      std::printf("run %d (%s): left %s%s\n", i, kFaultNames[fault], left[0].c_str(),
                  left.size() > 1 ? " and more" : "");
      std::error_code ec;
      fs::copy(run_, work_ + "/left-run-" + std::to_string(i),
               fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
      ++leftRuns;
      leftEntries += static_cast<int>(left.size());
      ++leftKinds[std::string(kFaultNames[fault])];
    }
    ++done;
    if (done % 25 == 0) std::printf("... %d runs\n", done);
    std::fflush(stdout);
  }

  std::printf("\n| download soak | count |\n| --- | --- |\n");
  std::printf("| runs | %d |\n", done);
  for (int f = 0; f < kFaultCount; ++f)
    std::printf("| fault: %s | %d |\n", kFaultNames[f], perFault[f]);
  std::printf("| completed byte-exact | %d |\n", exact);
  for (const auto& [status, count] : failedBy) {
    std::printf("| failed with %d (%s) | %d |\n", status,
                kps::statusName(static_cast<kps::KPSStatus>(status)), count);
  }
  std::printf("| hung (killed by the driver's guard) | %d |\n", hung);
  std::printf("| completed with wrong bytes | %d |\n", wrong);
  std::printf("| runs leaving temporary files | %d (%d entries) |\n", leftRuns, leftEntries);
  for (const auto& [kind, count] : leftKinds)
    std::printf("|   after %s | %d |\n", kind.c_str(), count);
  std::printf("| time | %.1f s |\n", msSince(started) / 1000.0);
  std::printf(
      "\n| fault | runs | outcomes (0 byte-exact, -1 wrong bytes, -2 hung, else status) |\n"
      "| --- | --- | --- |\n");
  for (int f = 0; f < kFaultCount; ++f) {
    std::string text;
    for (const auto& [outcome, count] : outcomes[f]) {
      text += (text.empty() ? "" : ", ") + std::to_string(outcome) + ": " + std::to_string(count);
    }
    std::printf("| %s | %d | %s |\n", kFaultNames[f], perFault[f], text.c_str());
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(hung, 0);
  EXPECT_FALSE(gStop) << "stopped by a signal";
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string mode = argc > 1 ? argv[1] : "";
  if (argc > 2) gRuns = std::atoi(argv[2]);
  if (mode == "random-kill") {
    GTEST_FLAG_SET(filter, "RandomKill.*");
  } else if (mode == "download-soak") {
    GTEST_FLAG_SET(filter, "DownloadSoak.*");
  } else {
    std::fprintf(stderr, "usage: %s random-kill|download-soak [runs]\n", argv[0]);
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(SIGINT, &action, nullptr);
  (void)::sigaction(SIGTERM, &action, nullptr);
  (void)::sigaction(SIGHUP, &action, nullptr);
  return RUN_ALL_TESTS();
}

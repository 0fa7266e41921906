/*
 * Downloads the marked packages of an application description into a private temporary folder and
 * reports progress to the client. download() makes the folder and walks the package sets,
 * downloadPackageSet() starts an instance per marked package, and monitorDownloads() holds back
 * further starts while the limit of active downloads is reached and at the end waits for the rest.
 * They share active_, which owns the started instances: a completed one leaves it once
 * findKpsxFile() has accepted the delivered file, and a failure or cancel empties it. The client's
 * answers, returned by reportProgress(), steer pause, resume and cancel from inside the polling
 * loop.
 */
#include "workflows/ApplicationDownloader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/KpsLog.h"
#include "framework/logging/Logger.h"
#include "framework/util/FileUtils.h"
#include "framework/util/StringUtils.h"
#include "libref/FolderUtils.h"
#include "libref/KPSInstallResult.h"
#include "pdm/PDMLog.h"
#include "platform/PathSyntax.h"
#include "platform/Settings.h"
#include "workflows/WorkflowTimings.h"

namespace kps {

namespace pdm = velmo::PackageDownloadManager;

namespace {

// Zero or a negative time returns at once, so a poll interval of 0 makes the loops run without
// waiting.
void sleepMs(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A description name that may name a folder here: one plain component, no leading ".".
bool isFolderName(const std::string& name) {
  // The leading dot rule also covers "." and "..", which would name the parent folders instead of
  // a new one.
  if (name.empty() || name[0] == '.') return false;
  for (char c : name) {
    if (c == '/' || c == '\0') return false;
  }
  return true;
}

// Taken from the steady clock, so setting the system time cannot shorten or stretch the pause
// limit measured with it.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Atomic because it may be set while a download reads it; null, the default, means no call.
std::atomic<void (*)(const std::string&)> g_folderEmptiedHook{nullptr};

// A download whose content is not the package the description names (as for content that
// cannot be used).
constexpr KPSStatus kStatusNotTheDescribedPackage = 214;

}  // namespace

void setDownloadFolderEmptiedHookForTesting(void (*hook)(const std::string& folder)) {
  g_folderEmptiedHook.store(hook);
}

// Turns a PDM code into the status given to the client. Several codes share 201, which is also the
// answer for unknown codes. Two results steer monitorDownloads(): 201 makes it remember the failed
// URL, and 205 makes it retry the package in a single stream. Changing these mappings therefore
// changes control flow as well as messages.
KPSStatus mapPdmError(std::int32_t code) {
  switch (code) {
    case 0: return KPS_STATUS_SUCCESS;
    case -3: return 214;
    case -4: return 213;
    case -8: return KPS_STATUS_PROXY_CREDENTIALS_NEEDED;
    case -9: return 201;
    case -10: return 211;
    case -15: return 210;
    case -20: return 209;
    case -30: return 208;
    case -45: return 207;
    case -50: return 206;
    case -60: return 205;
    case -190: return 204;
    case -201: return 201;
    case -210: return 201;
    case -220: return 203;
    case -230: return 202;
    default:
      log::error("Invalid error code from PDM..returning default error code from KPS");
      return 201;
  }
}

ApplicationDownloader::ApplicationDownloader() : startTime_(std::time(nullptr)) {
  clientKey_ = platform::clientKeySetting();
  if (clientKey_.empty()) clientKey_ = kDefaultClientKey;
}

// The instances are destroyed first because they work inside the folder that is deleted next.
ApplicationDownloader::~ApplicationDownloader() {
  destroyAll();
  if (temporaryFolder_.empty() || !utilDirectoryExists(temporaryFolder_)) return;
  if (ruxe::FileUtils::deleteFolder(temporaryFolder_, true)) {
    log::info("Successfully deleted temp guid directory ");
  } else {
    log::warn("Could not delete temp guid directory %s", temporaryFolder_.c_str());
  }
}

std::int32_t ApplicationDownloader::notify(std::uint32_t*, void*, std::int32_t) { return 0; }

// Removes a path strictly below the temporary folder and refuses others, including the folder
// itself. Returns true when nothing is left at the path, also when nothing was there to begin
// with.
bool ApplicationDownloader::deleteInside(const std::string& path) const {
  if (temporaryFolder_.empty()) return false;
  // The trailing slash keeps siblings out: with /tmp/a as the folder, /tmp/ab/x does not match the
  // prefix /tmp/a/.
  const std::string prefix = temporaryFolder_ + "/";
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0 ||
      !platform::hasNoParentComponent(path)) {
    log::error("Refusing to delete %s outside the download folder", path.c_str());
    return false;
  }
  struct stat st {};
  // lstat looks at a link itself, so a link to a folder is not a directory here and goes to unlink
  // below.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) {
    // A link or file where a download folder belongs is removed itself, never followed.
    return ::unlink(path.c_str()) == 0;
  }
  return ruxe::FileUtils::deleteFolder(path, true);
}

// A manifest URL with a leading slash is relative to the CDN base and is joined by plain
// concatenation: base B and /p/m.xml give B/p/m.xml. Other values are returned unchanged.
std::string ApplicationDownloader::packageUrl(const PackageDownloadInfo* package) const {
  if (!package->manifestUrl.empty() && package->manifestUrl[0] == '/' && application_ != nullptr) {
    return application_->cdnBase + package->manifestUrl;
  }
  return package->manifestUrl;
}

// Blocks until the marked packages are downloaded, or until a failure or cancel. The application
// pointer is kept, not owned, and its byte counters are updated on the way, so it must stay alive
// for the whole call.
KPSStatus ApplicationDownloader::download(ApplicationDownloadInfo* application,
                                          std::uint32_t* detail) {
  pdm::PDMLoggerHolder::instance().setLogger(Logger::getInstance(), "KPS");
  if (application == nullptr || detail == nullptr) return KPS_STATUS_INVALID_ARGUMENTS;
  application_ = application;
  // A later call on the same object reuses the folder, which lives until the destructor.
  if (temporaryFolder_.empty()) {
    std::string tmp;
    std::string uuid;
    if (!ruxe::FileUtils::getFolderPath(ruxe::kTempFolder, tmp) ||
        !ruxe::StringUtils::createUUIDString(uuid)) {
      return 204;
    }
    (void)ruxe::FileUtils::removeTrailingSlashes(tmp);
    // Download folders of runs that were killed (nobody holds their marker any more).
    const int abandoned = ruxe::removeAbandonedTempFolders(tmp);
    if (abandoned > 0) log::info("Removed %d download folders left by ended runs", abandoned);
    // Made after the sweep above, so the sweep cannot meet this run's folder before it is claimed.
    // mkdtemp replaces the X characters in place, which is why pattern afterwards holds the real
    // path.
    std::string pattern = tmp + "/" + uuid + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return 204;
    temporaryFolder_ = pattern;
    if (!owner_.claim(temporaryFolder_)) {
      log::warn("Could not mark the download folder %s as this run's", temporaryFolder_.c_str());
    }
  }
  startTime_ = std::time(nullptr);
  // The sets are started in order but not finished one by one: downloads of an earlier set may
  // still run when the next begins, and the final call waits for what remains.
  for (const auto& setInfo : application->packageSets) {
    auto* set = dynamic_cast<PackageSetDownloadInfo*>(setInfo.get());
    if (set == nullptr) continue;
    const KPSStatus status = downloadPackageSet(detail, set);
    if (status != KPS_STATUS_SUCCESS) return status;
  }
  return monitorDownloads(detail, true);
}

KPSStatus ApplicationDownloader::downloadPackageSet(std::uint32_t* detail,
                                                    PackageSetDownloadInfo* set) {
  // Checked before the name becomes part of a path, because that path is emptied next. A refused
  // name also ends the downloads already started for earlier sets.
  if (!isFolderName(set->name)) {
    log::error("Package set name '%s' cannot name a download folder", set->name.c_str());
    cancelAll();
    destroyAll();
    return KPS_STATUS_INVALID_ARGUMENTS;
  }
  // The temporary folder can outlast one download() call, so files of an earlier call may lie here
  // and are cleared first.
  const std::string setFolder = temporaryFolder_ + "/" + set->name;
  (void)deleteInside(setFolder);
  (void)ruxe::FileUtils::createFolder(setFolder, false);
  for (const auto& info : set->packages) {
    auto* package = dynamic_cast<PackageDownloadInfo*>(info.get());
    if (package == nullptr) continue;
    if (package->needsDownload) {
      KPSStatus status = KPS_STATUS_SUCCESS;
      if (!isFolderName(package->name)) {
        log::error("Package name '%s' cannot name a download folder", package->name.c_str());
        status = KPS_STATUS_INVALID_ARGUMENTS;
      } else {
        package->downloadFolder = setFolder + "/" + package->name;
        status = startPackageDownload(package, detail);
      }
      if (status != KPS_STATUS_SUCCESS) {
        cancelAll();
        destroyAll();
        return status;
      }
    }
    // Returns at once while a slot is free; otherwise it polls until one is. After a failure it
    // has already destroyed the instances, so the status is just passed on.
    const KPSStatus status = monitorDownloads(detail, false);
    if (status != KPS_STATUS_SUCCESS) return status;
  }
  return monitorDownloads(detail, false);
}

// Empties the package's folder and starts a new instance in it. The caller must have set
// downloadFolder, and no earlier instance may still be writing there. On success active_ owns the
// instance; on failure it is deleted here, and the URL and a detail code are kept for the caller.
KPSStatus ApplicationDownloader::startPackageDownload(PackageDownloadInfo* package,
                                                      std::uint32_t* detail) {
  const std::string url = packageUrl(package);
  (void)deleteInside(package->downloadFolder);
  (void)ruxe::FileUtils::createFolder(package->downloadFolder, false);
  if (auto* hook = g_folderEmptiedHook.load()) hook(package->downloadFolder);

  pdm::PDMInitData data;
  data.operationType = pdm::kPDMOperationPackage;
  data.assetBaseUrl = application_->cdnBase;
  data.initiatorUrl = url;
  data.operationUrl = package->downloadFolder;
  data.verifyAssetSignature = 0;
  data.intercept = nullptr;
  data.preferences.threadCount = 2;
  data.preferences.isSingleStreamFileDownload = package->singleStream ? 1 : 0;
  data.preferences.customHeaders["x-api-key"] = clientKey_;
  // Credentials the client gave during an earlier report are used from the start for later
  // packages.
  if (!proxyUser.empty()) {
    data.preferences.proxyUserName = proxyUser;
    data.preferences.proxyPassword = proxyPassword;
  }
  auto* instance = new pdm::PDMInstance();
  if (instance->init(data) != 0) {
    log::fatal("Failed to initialize failedDownloadUrl %s.", url.c_str());
    delete instance;
    failedUrl_ = url;
    *detail = kDetailInstanceNotInitialised;
    return 201;
  }
  if (instance->start() != 0) {
    log::fatal("Failed to start workflow failedDownloadUrl %s.", url.c_str());
    delete instance;
    failedUrl_ = url;
    *detail = kDetailInstanceNotStarted;
    return 201;
  }
  package->downloadStartTime = std::time(nullptr);
  active_.emplace_back(instance, package);
  return KPS_STATUS_SUCCESS;
}

// Only asks the instances to stop. They stay in active_ until destroyAll() frees them, so callers
// that give up run both, in this order.
void ApplicationDownloader::cancelAll() {
  for (Active& pair : active_) (void)pair.first->cancel();
}

void ApplicationDownloader::destroyAll() {
  for (Active& pair : active_) delete pair.first;
  active_.clear();
}

// Accepts a finished download only if its folder holds exactly one .kpsx file with the described
// name and version. kpsxPath is set after these checks, so a refused file never reaches the
// package.
KPSStatus ApplicationDownloader::findKpsxFile(PackageDownloadInfo* package) {
  std::vector<std::string> found;
  (void)ruxe::FileUtils::listFilesWithExtension(package->downloadFolder, ".kpsx", &found, true);
  if (found.size() == 1) {
    // The package must be the one described: a content service could answer with any package
    // the maker signed, another one or an older version, and the installation file's name and
    // version would then stand in for the description's.
    PackageInstallationInfo delivered;
    delivered.kpsxPath = found[0];
    ruxe::VersionQuad described{};
    ruxe::VersionQuad got{};
    if (delivered.parseKpsxFile() != KPS_STATUS_SUCCESS) {
      log::error("The installation file of package %s cannot be read", package->name.c_str());
      return kStatusNotTheDescribedPackage;
    }
    // Versions are compared in parsed form, not as text, and one that cannot be parsed counts as a
    // mismatch.
    if (delivered.name != package->name ||
        !ruxe::StringUtils::parseVersion(package->version, &described) ||
        !ruxe::StringUtils::parseVersion(delivered.version, &got) ||
        ruxe::StringUtils::compareVersions(described, got) != 0) {
      log::error("Package %s %s was described, the download holds %s %s", package->name.c_str(),
                 package->version.c_str(), delivered.name.c_str(), delivered.version.c_str());
      return kStatusNotTheDescribedPackage;
    }
    package->kpsxPath = found[0];
    return KPS_STATUS_SUCCESS;
  }
  log::error("Multiple or no kpsx found in package: %s : %d", package->name.c_str(),
             static_cast<int>(found.size()));
  return KPS_STATUS_SIGNATURE_VALIDATION_FAILED;
}

void ApplicationDownloader::resumeAll() {
  for (Active& pair : active_) {
    // New credentials must reach an instance before it resumes, or its next attempt would still
    // run with the old ones.
    if (!proxyUser.empty()) {
      hfq::DownloadPreferences prefs;
      hfq::initDownloadPreferences(&prefs);
      prefs.proxyUserName = proxyUser;
      prefs.proxyPassword = proxyPassword;
      (void)pair.first->setPreferences(prefs);
    }
    (void)pair.first->resume();
  }
}

// Polls the active downloads. With waitForAll false it returns as soon as fewer than
// kMaxActiveDownloads are active and leaves those running; with true it returns when none is left.
// Each pass collects the states, retires completed packages, sends one progress report and acts on
// the answer. A failure or cancel ends all downloads, not just the one concerned.
KPSStatus ApplicationDownloader::monitorDownloads(std::uint32_t* detail, bool waitForAll) {
  KPSStatus result = KPS_STATUS_SUCCESS;
  // Start of the unanswered error pause in steady-clock milliseconds; -1 means no such pause is
  // being timed.
  std::int64_t stuckSince = -1;
  for (;;) {
    if (!waitForAll && active_.size() < kMaxActiveDownloads) return KPS_STATUS_SUCCESS;
    const WorkflowTimings timings = workflowTimings();
    sleepMs(timings.downloadPollMs);

    KPSStatus passStatus = KPS_STATUS_SUCCESS;
    bool anyRunning = false;
    bool anyCompleted = false;
    bool onlyCompletions = true;
    float estimate = 0.0f;
    bool failed = false;
    // The index moves on only when an entry stays. After an erase the next entry has slid into
    // position i, so the branches that erase use continue to skip the increment.
    for (std::size_t i = 0; i < active_.size() && !failed;) {
      pdm::PDMInstance* instance = active_[i].first;
      PackageDownloadInfo* package = active_[i].second;
      pdm::PDMStatus status;
      (void)instance->getStatus(status);
      const std::string url = packageUrl(package);
      if (status.state == pdm::kPDMStateComplete) {
        const KPSStatus found = findKpsxFile(package);
        // Whole seconds, so a quick download can take 0; the log then shows its KB as the speed
        // instead of dividing by zero.
        long seconds = static_cast<long>(std::time(nullptr) - package->downloadStartTime);
        const double kb = static_cast<double>(package->assetSize) / 1024.0;
        log::info(
            "Download complete for package: %s, size: %f KB, Time taken: %d secs, Speed: %f kBps",
            package->name.c_str(), kb, static_cast<int>(seconds),
            seconds > 0 ? kb / static_cast<double>(seconds) : kb);
        // The refused instance stays in active_ and is freed with the others at the end of the
        // function.
        if (found != KPS_STATUS_SUCCESS) {
          result = found;
          failed = true;
          break;
        }
        delete instance;
        // From now on the full size counts as completed, and the erased entry adds nothing more to
        // the estimate.
        application_->completedBytes += package->size;
        active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
        passStatus = KPS_STATUS_SUCCESS;
        anyCompleted = true;
        continue;
      }
      onlyCompletions = false;
      if (status.percent > 0) {
        // Adds the share of the package that has arrived: 50 percent of 300 bytes is 150. The cap
        // at 100 keeps one package from adding more than its size.
        estimate += static_cast<float>(std::min(status.percent, 100)) *
                    static_cast<float>(package->size) / 100.0f;
      }
      pdm::PDMErrorInfo error(0, true, "");
      (void)instance->getLastError(error);
      const KPSStatus mapped = mapPdmError(error.code);
      if (status.state == pdm::kPDMStatePausedByError) {
        if (mapped == 201) {
          // Set again on each pass while the package stays paused, because reportProgress() clears
          // it after handing it to the client.
          failedUrl_ = url;
          log::fatal("Failed to download failedDownloadUrl %s.", failedUrl_.c_str());
        }
        // An error that cannot be retried ends the whole run now, without asking the client.
        if (!error.retryable) {
          result = mapped;
          failed = true;
          break;
        }
        if (mapped == 205 && package->singleStream) {
          // Segments refused again by a single stream: the validation data cannot match this
          // asset, and waiting would not change that.
          log::error("Package %s fails its validation data also in a single stream",
                     package->name.c_str());
          failedUrl_ = url;
          result = 214;
          failed = true;
          break;
        }
        passStatus = mapped;
        if (mapped == 205 && !package->singleStream) {
          log::info("Inside single-stream fallback. Downloading package %s in single stream",
                    package->name.c_str());
          // The old instance goes (its thread joined) before its folder is emptied for the new.
          (void)instance->cancel();
          delete instance;
          active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
          package->singleStream = true;
          // The new instance is appended to active_, so this same pass still reaches it after the
          // remaining entries.
          if (startPackageDownload(package, detail) != KPS_STATUS_SUCCESS) {
            package->singleStream = false;
            // Nothing runs for this package any more: its status stands.
            result = 205;
            failed = true;
            break;
          }
          passStatus = KPS_STATUS_SUCCESS;
          continue;
        }
      } else if (status.state == pdm::kPDMStateFailed) {
        // Unlike a pause by error, this state is final: resume is not tried.
        result = mapped;
        failed = true;
        break;
      } else if (status.state == pdm::kPDMStateRunning) {
        anyRunning = true;
      }
      ++i;
    }

    if (!failed) {
      KPSStatus toReport = KPS_STATUS_SUCCESS;
      // An error pause is reported only when no other download runs. If a package completed in the
      // same pass, the paused ones are also resumed without waiting for the client.
      if (passStatus != KPS_STATUS_SUCCESS && !anyRunning) {
        toReport = passStatus;
        if (anyCompleted) resumeAll();
      }
      application_->downloadedBytes =
          application_->completedBytes + static_cast<std::uint64_t>(estimate);
      int answer = reportProgress(toReport, true, 0, 0);
      // True as well when nothing was active, so an application without downloads still produces
      // one report before the loop ends.
      if (onlyCompletions) {
        // No instance is left to pause, so the client is polled until it answers something else; a
        // cancel given here still counts.
        while (answer == KPS_PROGRESS_ANSWER_PAUSE) {
          sleepMs(timings.downloadPollMs);
          answer = reportProgress(0, false, 0, 0);
        }
        if (answer == KPS_PROGRESS_ANSWER_CANCEL) {
          cancelAll();
          result = KPS_STATUS_CANCELLED;
        } else {
          result = KPS_STATUS_SUCCESS;
        }
        break;
      }
      // A pause chosen by the client has no time limit, because this answer resets the timer on
      // every pass.
      if (answer == KPS_PROGRESS_ANSWER_PAUSE) {
        for (Active& pair : active_) (void)pair.first->pause();
        stuckSince = -1;
      } else if (answer == KPS_PROGRESS_ANSWER_RESUME || answer == KPS_PROGRESS_ANSWER_RESUME_ALT) {
        resumeAll();
        stuckSince = -1;
      } else if (answer == KPS_PROGRESS_ANSWER_CANCEL) {
        cancelAll();
        // Tells the caller which error the downloads were paused by when the client chose to
        // cancel.
        if (toReport != KPS_STATUS_SUCCESS) *detail = toReport;
        result = KPS_STATUS_CANCELLED;
        break;
      } else if (toReport != KPS_STATUS_SUCCESS) {
        // Nothing runs and the client neither resumes nor cancels: the pause is bounded.
        if (stuckSince < 0) stuckSince = nowMs();
        // With a limit of 5000 and a pause first seen at 1000, the run ends on the first pass at
        // 6000 or later.
        if (nowMs() - stuckSince >= timings.retryablePauseLimitMs) {
          log::error("Download paused by error %d without an answer that resumes it", toReport);
          cancelAll();
          result = toReport;
          break;
        }
      } else {
        stuckSince = -1;
      }
      continue;
    }
    cancelAll();
    break;
  }
  // Success without waitForAll keeps the instances, since the next call goes on watching them.
  if (result != KPS_STATUS_SUCCESS || waitForAll) destroyAll();
  return result;
}

// Fills one progress record, calls the client and returns its answer, or 0 when no callback is
// set. The record and its failedUrl text are valid only during the callback, as the string is
// cleared afterwards.
int ApplicationDownloader::reportProgress(std::uint32_t status, bool flag, std::uint32_t phase,
                                          std::uint32_t detail) {
  std::uint32_t elapsed = static_cast<std::uint32_t>(std::time(nullptr) - startTime_);
  const std::uint64_t downloaded = application_ != nullptr ? application_->downloadedBytes : 0;
  const std::uint64_t total = application_ != nullptr ? application_->totalDownloadBytes : 0;
  // KB per second since download() began. In the first second the divisor is 1, so 2048 bytes give
  // 2.
  const float speed =
      static_cast<float>(downloaded) / 1024.0f / static_cast<float>(elapsed == 0 ? 1 : elapsed);
  float percent = 0.0f;
  if (total > 0) {
    // Capped because the received bytes can exceed the declared total, which comes from the
    // description.
    percent = std::min(static_cast<float>(downloaded) * 100.0f / static_cast<float>(total), 100.0f);
  } else if (active_.empty() && application_ != nullptr) {
    percent = 100.0f;  // nothing declared a size and nothing runs any more
  }
  KPSInstallResult& result = KPSInstallResult::getInstance();
  KPSProgressInfo info{};
  // Scales the download percentage to its part of the whole operation: a share of 0.4 at 50
  // percent gives 20.
  info.overallPercent = result.getDownloadShare() * percent;
  info.phase = phase;
  info.percent = percent;
  info.text = nullptr;
  info.itemPercent = 0.0f;
  info.status = status;
  info.flag = flag ? 1 : 0;
  info.proxyUser = nullptr;
  info.proxyPassword = nullptr;
  info.speed = speed;
  info.elapsed = elapsed;
  info.failedUrl = failedUrl_.c_str();
  info.detail = detail;
  int answer = 0;
  if (result.clientCallback != nullptr) answer = result.clientCallback(&info);
  // Credentials are taken only in reply to this status and are copied at once, so the client's
  // pointers need to last no longer than the callback's return. They take effect when the client
  // answers with resume.
  if (status == KPS_STATUS_PROXY_CREDENTIALS_NEEDED && info.proxyUser != nullptr) {
    proxyUser = info.proxyUser;
    proxyPassword = info.proxyPassword != nullptr ? info.proxyPassword : "";
  }
  failedUrl_.clear();
  return answer;
}

}  // namespace kps

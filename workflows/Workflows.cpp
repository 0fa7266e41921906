#include "workflows/Workflows.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/KpsLog.h"
#include "database/KPSSqlite.h"
#include "framework/logging/Logger.h"
#include "framework/util/FileUtils.h"
#include "framework/util/ProcessUtils.h"
#include "framework/util/StringUtils.h"
#include "framework/xml/XMLParser.h"
#include "install/CrashPoints.h"
#include "install/FolderLock.h"
#include "install/InstallLocks.h"
#include "install/InstallResultParams.h"
#include "install/InstallUtils.h"
#include "install/InstallWorkflow.h"
#include "install/Modifiers.h"
#include "install/ProcessControl.h"
#include "install/RemovalList.h"
#include "install/ServiceInstallerHook.h"
#include "libref/FolderUtils.h"
#include "platform/Authorization.h"
#include "platform/PathSyntax.h"
#include "libref/KPSInstallResult.h"
#include "libref/KPSLibraryRef.h"
#include "model/ApplicationDownloadInfo.h"
#include "model/ApplicationInstallationInfo.h"
#include "model/PackageInstallationInfo.h"
#include "model/PackageSetInstallationInfo.h"
#include "workflows/ApplicationDownloader.h"
#include "workflows/RepairAsides.h"
#include "workflows/StagedSwapRecovery.h"
#include "workflows/WorkflowTimings.h"

namespace kps {

namespace {

void sleepMs(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The installation engine's utilities store their result parameters in the install result.
class ResultParams : public InstallResultParams {
 public:
  void setParam(const char* name, const char* value) override {
    KPSInstallResult::getInstance().setParam(name, value);
  }
};

void releaseAll(std::vector<InstallLockEntry>& locks) {
  for (InstallLockEntry& entry : locks) releaseInstallationLockEntry(&entry);
}

void freeRefs(KPSLibraryRef**& refs) {
  if (refs == nullptr) return;
  if (freeLibraryRefArray(refs) != KPS_STATUS_SUCCESS) {
    log::error("Unable to free KPS object Array");
  } else {
    log::trace("Successfully freed KPS object Array");
  }
}

// A reference array of count slots, all null (a null-terminated empty array until filled).
KPSLibraryRef** newRefArray(std::size_t count) {
  auto** refs = new KPSLibraryRef*[count + 1];
  for (std::size_t i = 0; i <= count; ++i) refs[i] = nullptr;
  return refs;
}

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The path with every link resolved; empty when it cannot be resolved.
std::string resolvedPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return "";
  std::string out = resolved;
  std::free(resolved);
  return out;
}

// Whether the staging folder may stand for (and be swapped in for) the real folder: it lies in
// the real folder's parent, the parent still resolves to resolvedParent (when given), and at the
// staging name there is nothing yet or a folder of its own, never a link: the swap renames what
// is at the name, and a link there would make the product's folder point wherever it points.
// Nothing at the name passes: the rename then fails and the old folder is put back.
bool stagingFolderIsBeside(const std::string& staging, const std::string& real,
                           const std::string& resolvedParent) {
  if (parentOf(staging) != parentOf(real)) return false;
  if (!resolvedParent.empty() && resolvedPath(parentOf(real)) != resolvedParent) return false;
  struct stat st {};
  if (::lstat(staging.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISDIR(st.st_mode);
}

// The folder of a set of a known kind; empty for another kind or when it cannot be resolved.
std::string setFolderOf(KPSPathType type) {
  ruxe::FolderId id = ruxe::kQuilletUtilitiesFolder;
  switch (type) {
    case KPS_PATH_TYPE_VQL: id = ruxe::kQuilletUtilitiesFolder; break;
    case KPS_PATH_TYPE_VCA: id = ruxe::kCirrovaUtilitiesFolder; break;
    case KPS_PATH_TYPE_VHT: id = ruxe::kHearthFolder; break;
    default: return "";
  }
  std::string folder;
  if (!ruxe::FileUtils::getFolderPath(id, folder) ||
      !ruxe::FileUtils::removeTrailingSlashes(folder)) {
    return "";
  }
  return folder;
}

// Locks the folder of a set of that kind (made when missing) into locks before its reference is
// made: 0, or the lock's status.
KPSStatus lockSetFolder(FolderLockSet& locks, KPSPathType type) {
  const std::string folder = setFolderOf(type);
  return folder.empty() ? KPS_STATUS_SUCCESS : locks.acquire(folder);
}

void handleTraceMarker() {
  std::string home;
  if (!ruxe::FileUtils::getFolderPath(ruxe::kHomeFolder, home)) return;
  (void)ruxe::FileUtils::removeTrailingSlashes(home);
  char logs[4096];
  std::snprintf(logs, sizeof logs, "%s/Library/Logs", home.c_str());
  const std::string marker = std::string(logs) + "/zqu.trace";
  struct stat st {};
  if (::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::string content;
  if (ruxe::FileUtils::readTextFile(marker, &content)) log::error("File data %s", content.c_str());
  if (content != "keeplogs") {
    log::error("calling deletefile");
    (void)ruxe::FileUtils::deleteFile(marker);
  }
}

// Reads the description and refuses it before anything is changed: 48 when it cannot be read,
// 3 when a set has no known kind.
KPSStatus checkDescription(const char* text) {
  if (text == nullptr) return KPS_STATUS_INVALID_ARGUMENTS;
  ruxe::XMLParser parser;
  if (!parser.initWithXMLString(text)) return KPS_STATUS_APPLICATION_INFO_UNREADABLE;
  ApplicationInstallationInfo application;
  if (!application.initWithXML(parser)) return KPS_STATUS_APPLICATION_INFO_UNREADABLE;
  for (const auto& set : application.packageSets) {
    if (set->pathType == KPS_PATH_TYPE_CUSTOM) {
      log::error("Package set '%s' has no known kind", set->name.c_str());
      return KPS_STATUS_INVALID_ARGUMENTS;
    }
  }
  return KPS_STATUS_SUCCESS;
}

}  // namespace

bool isPlainVersionNumber(const std::string& version) {
  // One to four fields of one to nine digits, separated by single dots.
  int fields = 0;
  std::size_t digits = 0;
  for (char c : version) {
    if (c >= '0' && c <= '9') {
      if (++digits > 9) return false;
    } else if (c == '.' && digits > 0 && fields < 3) {
      ++fields;
      digits = 0;
    } else {
      return false;
    }
  }
  return digits > 0;
}

namespace {

// One workflow at a time in this process: the callback, the download share and the lists of the
// install result belong to the running one. A start while one runs is refused before it touches
// any of them or the caller's record.
std::atomic<bool> g_workflowRunning{false};

class WorkflowSlot {
 public:
  WorkflowSlot() : taken_(!g_workflowRunning.exchange(true)) {}
  ~WorkflowSlot() {
    if (taken_) g_workflowRunning.store(false);
  }
  WorkflowSlot(const WorkflowSlot&) = delete;
  WorkflowSlot& operator=(const WorkflowSlot&) = delete;
  bool taken() const { return taken_; }

 private:
  const bool taken_;
};

}  // namespace

KPSStatus startWorkflow(InstallationInfo* info, std::uint64_t* requiredBytes) {
  const WorkflowSlot slot;
  if (!slot.taken()) {
    log::fatal("Another installation running.");
    return KPS_STATUS_ANOTHER_INSTALLATION_RUNNING;
  }
  // The upgrade flag belongs to one run: modifiers run later in this process (a cleaner tool, a
  // repair) must not be told that a newer installation follows.
  struct UpdateFlagReset {
    UpdateFlagReset() { updateInProgress = false; }
    ~UpdateFlagReset() { updateInProgress = false; }
  } updateFlagReset;
  log::setExportVerbosity();
  handleTraceMarker();
  if (info == nullptr) {
    log::error("NULL InstallationInfo is passed as argument in kps_startWorkflow");
    return KPS_STATUS_INVALID_ARGUMENTS;
  }
  const std::uint32_t mode = info->installationMode;
  const bool installs = mode == kModeUpdate || mode == kModeLocalInstall ||
                        mode == kModeStagedUpdate || mode == kModeRepair;
  if (installs && requiredBytes == nullptr) {
    log::error("No counter for the required bytes passed to kps_startWorkflow");
    return KPS_STATUS_INVALID_ARGUMENTS;
  }
  // The installation adds each set's bytes to the counter: it starts at 0, whatever the client
  // left in it.
  if (installs) *requiredBytes = 0;
  // Folders a killed repair moved aside come back (or go, once new ones replaced them) before
  // anything looks at the products.
  if (installs) recoverInterruptedRepair();
  RepairAsides asides;
  // The repair's locks, held until its folders are back or gone.
  std::vector<InstallLockEntry> locks(2);
  if (mode == kModeRepair) {
    log::info("Inside Repair Mode...");
    // Nothing is removed for a description the update could not use, nor while another
    // installer holds the installation locks.
    const KPSStatus checked = checkDescription(info->applicationInfo);
    if (checked != KPS_STATUS_SUCCESS) return checked;
    locks[0].type = 3;
    locks[1].type = 3;
    KPSStatus status =
        acquireInstallationLock(&locks[0], kLockTypeVQL, info->progressCallback, true);
    if (status == KPS_STATUS_SUCCESS) {
      status = acquireInstallationLock(&locks[1], kLockTypeVCA, info->progressCallback, true);
    }
    if (status != KPS_STATUS_SUCCESS) {
      releaseAll(locks);
      return status;
    }
    {
      // The folders it moves aside are locked against every other writer meanwhile.
      FolderLockSet folderLocks;
      for (KPSPathType type : {KPS_PATH_TYPE_VCA, KPS_PATH_TYPE_VHT, KPS_PATH_TYPE_VQL}) {
        const std::string folder = setFolderOf(type);
        if (status == KPS_STATUS_SUCCESS && !folder.empty()) {
          status = folderLocks.acquire(folder, false);
        }
      }
      if (status != KPS_STATUS_SUCCESS) {
        releaseAll(locks);
        return status;
      }
      cleanDrumlinOnMachine(asides);
    }
    info->installationMode = kModeUpdate;
  }
  KPSInstallResult::getInstance().clientCallback = info->progressCallback;
  if (mode == kModeRepair) {
    // The update runs under the repair's locks: no other installer gets at the products between
    // the clean-up and the end of the repair.
    const KPSStatus status = runUpdateWorkflow(info, requiredBytes, &locks);
    crashPoint(kCrashRepairAfterUpdate, "");
    // Only an update that installed everything replaces the products moved aside.
    if (status == KPS_STATUS_SUCCESS) {
      asides.discard();
    } else {
      asides.restore();
    }
    releaseAll(locks);
    return status;
  }
  switch (info->installationMode) {
    case kModeUpdate:
    case kModeStagedUpdate: return _startUpdateWorkflow(info, requiredBytes);
    case kModeLocalInstall: return _startInstallWorkflow(info, requiredBytes);
    default:
      log::error("Invalid installationMode passed in InstallationInfo in kps_startWorkflow");
      return KPS_STATUS_ERROR;
  }
}

namespace {

// Reports a phase of the update driver itself; the callback's answer.
int reportPhase(std::uint32_t phase, float overall) {
  KPSProgressInfo progress{};
  progress.overallPercent = overall;
  progress.phase = phase;
  progress.percent = -1.0f;
  progress.itemPercent = -1.0f;
  progress.text = "";
  progress.failedUrl = "";
  KPSProgressCallback callback = KPSInstallResult::getInstance().clientCallback;
  return callback != nullptr ? callback(&progress) : 0;
}

// The swap stopped with the old installation in place: it is registered again (its uninstall
// modifiers ran) and its swap row says so.
KPSStatus keepReplacedInstallation(KPSLibraryRef* ref, JournalRecord& replaced, KPSStatus status) {
  updateInProgress = false;
  (void)kps_executeInstallModifersForInstalledPackages(false, nullptr,
                                                       static_cast<KPSPathType>(ref->setPathType));
  (void)commitSwapRow(replaced, ref->packageSet->stagedTargetPath, kJournalStatusFail);
  return status;
}

// The staged swap of one reference's set: the old folder aside, the staging folder in. 0, or 89,
// 50 or 43 (the old folder is back in place for 43). staged is the staged database's swap row.
KPSStatus swapStagedSet(KPSLibraryRef* ref, ResultParams& params, JournalRecord& staged) {
  PackageSetInstallationInfo* set = ref->packageSet;
  const std::string target = set->stagedTargetPath;
  if (!stagingFolderIsBeside(set->nativeInstallPath, target, set->stagedParent)) {
    log::error("Staging folder '%s' is no longer a folder beside '%s'; nothing is swapped",
               set->nativeInstallPath.c_str(), target.c_str());
    return KPS_STATUS_COPY_FAILED;
  }
  JournalRecord replaced = newSwapRow(kSwapInfoReplaced);
  (void)commitSwapRow(replaced, target, kJournalStatusTry);
  // The installation being replaced learns from "--update=true" that a newer one follows.
  updateInProgress = true;
  (void)kps_executeInstallModifersForInstalledPackages(true, nullptr,
                                                       static_cast<KPSPathType>(ref->setPathType));
  crashPoint(kCrashSwapAfterUninstallModifiers, target);
  std::string backup;
  // The backup's path is recorded before the move: its recovery takes that folder alone.
  const auto backUp = [&]() {
    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0) return errno == ENOENT;
    const std::string chosen = utilNextNumberedBackup(target);
    if (chosen.empty() || !recordSwapBackup(target, chosen)) return false;
    if (!utilBackupFolderAt(target, chosen)) {
      clearSwapBackupRecord(target);
      return false;
    }
    backup = chosen;
    return true;
  };
  if (!backUp()) {
    ruxe::ProcessUtils::LockedFilesMap locked;
    (void)ruxe::ProcessUtils::getLockedFilesWithProcesses(target, locked);
    if (locked.empty()) {
      log::info(
          "In _startUpdateWorkflow, utilBackupFolder failed. Empty list is returned from API.\n");
      params.setParam(kParamLockedFilesEmptyList, "API_FAILURE");
      params.setParam(kParamLockedFolder, target.c_str());
    } else {
      (void)reportLockedFilesWithProcesses(ref->setPathType == KPS_PATH_TYPE_VHT ? "VHT" : "VCA",
                                           locked, &params);
    }
    log::fatal("Failed to create backup folder: '%s'", target.c_str());
    log::info(
        "Backup again after killing all the applications running from folder: '%s'. Killing now",
        target.c_str());
    std::string lastFailed;
    int answer = 0;
    // The prefix ends in "/", so a sibling folder that starts with the same name is not matched.
    const std::string prefix = target + "/";
    for (int pass = 0; pass < 5; ++pass) {
      answer = ruxe::ProcessUtils::killProcesses("", &lastFailed, prefix, true, "");
      if (answer == 0) break;
      sleepMs(workflowTimings().killPassPauseMs);
    }
    if (answer == -1) {
      params.setParam(kParamLockedProcesses, lastFailed.c_str());
      return keepReplacedInstallation(ref, replaced, KPS_STATUS_APP_OR_MODIFIER_DID_NOT_QUIT);
    }
    if (!backUp()) {
      log::fatal("Again failed to create backup folder: '%s'", target.c_str());
      return keepReplacedInstallation(ref, replaced, KPS_STATUS_BACKUP_FAILED);
    }
  }
  crashPoint(kCrashSwapAfterBackup, target);
  if (!ruxe::FileUtils::renamePath(set->nativeInstallPath, target)) {
    log::error("Failed to move the staged folder '%s' to '%s'", set->nativeInstallPath.c_str(),
               target.c_str());
    if (!backup.empty() && !utilRestoreFolder(backup, target)) {
      log::fatal("Failed to put the backup '%s' back at '%s'", backup.c_str(), target.c_str());
      return KPS_STATUS_BACKUP_FAILED;
    }
    clearSwapBackupRecord(target);
    return keepReplacedInstallation(ref, replaced, KPS_STATUS_COPY_FAILED);
  }
  crashPoint(kCrashSwapAfterStagingMoved, target);
  if (!backup.empty() && ruxe::FileUtils::deleteFolder(backup, true)) {
    clearSwapBackupRecord(target);
  }
  crashPoint(kCrashSwapAfterBackupDeleted, target);
  // The reference's connections stay closed: its staging folder is the target folder now, so a
  // reopen would only fail on the path that is gone.
  (void)kps_executeInstallModifersForInstalledPackages(false, nullptr,
                                                       static_cast<KPSPathType>(ref->setPathType));
  crashPoint(kCrashSwapAfterInstallModifiers, target);
  (void)commitSwapRow(staged, target, kJournalStatusSuccess);
  return KPS_STATUS_SUCCESS;
}

// Deletes the staging folders of a staged run that ends without its swap: each one that is
// still a folder of its own beside its real folder (a swapped-in one is no longer there; a link
// or a moved parent is left alone, never followed).
void deleteStagingFolders(KPSLibraryRef** refs) {
  for (KPSLibraryRef** r = refs; r != nullptr && *r != nullptr; ++r) {
    PackageSetInstallationInfo* set = (*r)->packageSet;
    if (set == nullptr || set->stagedTargetPath.empty() || set->installPath.empty()) continue;
    struct stat st {};
    if (::lstat(set->installPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!stagingFolderIsBeside(set->installPath, set->stagedTargetPath, set->stagedParent)) {
      continue;
    }
    (void)closeKPSDB(*r);
    if (!ruxe::FileUtils::deleteFolder(set->installPath, true)) {
      log::error("Staging folder '%s' not deleted", set->installPath.c_str());
    } else {
      log::info("Staging folder '%s' deleted", set->installPath.c_str());
    }
  }
}

// Writes the sets' application versions once their installation is in place: through the
// reference's connection for a set installed in place, into the real folder's kps.db for a
// swapped-in set (its reference still names the staging folder).
void writeApplicationVersions(KPSLibraryRef** refs) {
  for (KPSLibraryRef** r = refs; *r != nullptr; ++r) {
    PackageSetInstallationInfo* set = (*r)->packageSet;
    if (set == nullptr) continue;
    if (set->stagedTargetPath.empty()) {
      (void)(*r)->db.writeApplicationVersion(set->applicationVersion);
      continue;
    }
    const std::string path = set->stagedTargetPath + "/kps.db";
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      log::error("No database at %s for the application version", path.c_str());
      continue;
    }
    KPSSqlite db;
    if (!db.initWithDBPath(path.c_str(), false, set->applicationVersion) ||
        !db.writeApplicationVersion(set->applicationVersion)) {
      log::error("Application version not written into %s", path.c_str());
    }
    (void)db.closeDB();
  }
}

}  // namespace

KPSStatus _startUpdateWorkflow(InstallationInfo* info, std::uint64_t* requiredBytes) {
  return runUpdateWorkflow(info, requiredBytes, nullptr);
}

KPSStatus runUpdateWorkflow(InstallationInfo* info, std::uint64_t* requiredBytes,
                            const std::vector<InstallLockEntry>* held) {
  log::info("Inside _startUpdateWorkflow");
  // A staged swap that a crash cut short is finished or undone before the folders are compared.
  // The set folders stay locked from here until the driver returns.
  FolderLockSet folderLocks;
  KPSStatus status = recoverInterruptedSwaps(folderLocks);
  if (status != KPS_STATUS_SUCCESS) return status;
  log::trace("Parsing Application xml");
  const bool staged = info->installationMode == kModeStagedUpdate;
  ApplicationDownloadInfo application;
  status = application.checkForUpdates(info->applicationInfo, false);
  if (status != KPS_STATUS_SUCCESS) {
    log::error("Failed to parsing Application xml. KPS Error Code: %d", status);
    return status;
  }
  if (!application.updateAvailable) {
    log::info("All packages on machine are up to date. No package will be installed");
    return KPS_STATUS_NOTHING_TO_UPDATE;
  }
  const std::size_t count = application.packageSets.size();
  // A set of no known kind has no folder of its own to install into: refused before any lock.
  std::string stagingVersion;
  for (const auto& set : application.packageSets) {
    if (set->pathType == KPS_PATH_TYPE_CUSTOM) {
      log::error("Package set '%s' has no known kind", set->name.c_str());
      return KPS_STATUS_INVALID_ARGUMENTS;
    }
  }
  if (staged) {
    ruxe::XMLParser parser;
    if (!parser.initWithXMLString(info->applicationInfo) ||
        !parser.stringValueForXQuery("/application/version", stagingVersion) ||
        !isPlainVersionNumber(stagingVersion)) {
      log::error("The application version '%s' cannot name a staging folder",
                 stagingVersion.c_str());
      return KPS_STATUS_INVALID_ARGUMENTS;
    }
  }

  std::vector<InstallLockEntry> locks(count);
  for (InstallLockEntry& entry : locks) entry.type = 3;
  for (std::size_t i = 0; i < count; ++i) {
    const KPSPathType type = application.packageSets[i]->pathType;
    const bool closeApp = type == KPS_PATH_TYPE_VQL || !staged;
    bool alreadyHeld = false;
    if (held != nullptr) {
      for (const InstallLockEntry& entry : *held) {
        if (entry.lock != nullptr && entry.type == static_cast<std::uint32_t>(type)) {
          alreadyHeld = true;
        }
      }
    }
    if (alreadyHeld) {
      locks[i].type = type;  // without a lock of its own: nothing to release
      continue;
    }
    status = acquireInstallationLock(&locks[i], type, info->progressCallback, closeApp);
    if (status != KPS_STATUS_SUCCESS) {
      releaseAll(locks);
      return status;
    }
  }

  KPSInstallResult& result = KPSInstallResult::getInstance();
  log::info("START: Application download");
  (void)result.setDownloadShare(0.4f);
  auto downloader = std::make_unique<ApplicationDownloader>();
  if (info->proxyUser != nullptr) downloader->proxyUser = info->proxyUser;
  if (info->proxyPassword != nullptr) downloader->proxyPassword = info->proxyPassword;
  // A pause is asked about again at once: the client paces it.
  int answer = reportPhase(1, 0.0f);
  while (answer == KPS_PROGRESS_ANSWER_PAUSE) answer = reportPhase(1, 0.0f);
  if (answer == KPS_PROGRESS_ANSWER_CANCEL) {
    releaseAll(locks);
    return KPS_STATUS_CANCELLED;
  }
  std::uint32_t detail = 0;
  status = downloader->download(&application, &detail);
  if (status != KPS_STATUS_SUCCESS) {
    log::error("END: Downloading failed with error code %d", status);
    (void)downloader->reportProgress(status, false, 3, detail);
    releaseAll(locks);
    return status;
  }
  log::info("END: Application download");
  (void)downloader->reportProgress(0, false, 2, 0);
  (void)reportPhase(5, 40.0f);

  KPSLibraryRef** refs = newRefArray(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto* set = dynamic_cast<PackageSetInstallationInfo*>(application.packageSets[i].get());
    const KPSPathType type = set->pathType;
    KPSLibraryRef* ref = nullptr;
    if (staged && (type == KPS_PATH_TYPE_VCA || type == KPS_PATH_TYPE_VHT)) {
      std::string real;
      if (!ruxe::FileUtils::getFolderPath(
              type == KPS_PATH_TYPE_VCA ? ruxe::kCirrovaUtilitiesFolder : ruxe::kHearthFolder,
              real) ||
          !ruxe::FileUtils::removeTrailingSlashes(real) || real.empty()) {
        log::error("Failed to get VCAC Path for constructing iBlend path");
        status = KPS_STATUS_ERROR;
      } else {
        const std::string staging = real + "_" + stagingVersion;
        if (!stagingFolderIsBeside(staging, real, "")) {
          log::error("Staging folder '%s' is not a folder beside '%s'", staging.c_str(),
                     real.c_str());
          status = KPS_STATUS_INVALID_ARGUMENTS;
        } else {
          status = folderLocks.acquire(staging);
          if (status == KPS_STATUS_SUCCESS) {
            status = kps_createLibraryRefWithType(&ref, KPS_PATH_TYPE_CUSTOM, staging.c_str(),
                                                  set->applicationVersion);
          }
          set->stagedParent = resolvedPath(parentOf(staging));
          struct stat st {};
          if (status != KPS_STATUS_SUCCESS && ::lstat(staging.c_str(), &st) == 0 &&
              S_ISDIR(st.st_mode) && stagingFolderIsBeside(staging, real, set->stagedParent)) {
            (void)ruxe::FileUtils::deleteFolder(staging, true);
          }
        }
        if (status != KPS_STATUS_SUCCESS) {
          log::error(type == KPS_PATH_TYPE_VCA
                         ? "END: Failed to Create LibRef KPS_PATH_TYPE_VCA  %d"
                         : "END: Failed to Create LibRef KPS_PATH_TYPE_VHT %d",
                     status);
        } else {
          set->pathType = KPS_PATH_TYPE_CUSTOM;
          set->legacyInstallation = false;
          set->stagedTargetPath = real;
          ref->setPathType = type;
        }
      }
    } else {
      status = lockSetFolder(folderLocks, type);
      if (status == KPS_STATUS_SUCCESS) {
        status = kps_createLibraryRefWithType(&ref, type, nullptr, set->applicationVersion);
      }
      if (status != KPS_STATUS_SUCCESS) {
        if (type == KPS_PATH_TYPE_VQL) {
          log::error("END: Failed to Create LibRef KPS_PATH_TYPE_VQL %d", status);
        } else if (type == KPS_PATH_TYPE_VCA) {
          log::error(
              "END: Failed to Create LibRef KPS_PATH_TYPE_VCA for INSTALLATION_MODE_LEGACY_QNB %d",
              status);
        } else {
          log::error(
              "END: Failed to Create LibRef  KPS_PATH_TYPE_VHT for INSTALLATION_MODE_LEGACY_QNB %d",
              status);
        }
      } else {
        set->legacyInstallation = true;
        set->stagedTargetPath.clear();
        ref->setPathType = type;
      }
    }
    if (status != KPS_STATUS_SUCCESS) {
      deleteStagingFolders(refs);
      freeRefs(refs);
      releaseAll(locks);
      return status;
    }
    set->installPath = ref->folder;
    set->nativeInstallPath = ref->folder;
    ref->packageSet = set;
    for (const auto& package : set->packages) {
      auto* installation = dynamic_cast<PackageInstallationInfo*>(package.get());
      if (installation != nullptr && !installation->kpsxPath.empty()) {
        (void)installation->parseKpsxFile();
      }
    }
    refs[i] = ref;
  }

  sleepMs(workflowTimings().beforeInstallMs);
  log::info("START: Application installation");
  ascenderUninstallCustomHook();
  status = installPackages(refs, info->progressCallback, requiredBytes, &locks);
  if (status != KPS_STATUS_SUCCESS) {
    log::error("Failed to install with return code: %d", status);
    deleteStagingFolders(refs);
    freeRefs(refs);
    releaseAll(locks);
    return status;
  }
  log::info("END: Application installation");

  if (staged) {
    (void)reportPhase(6, 100.0f);
    const WorkflowTimings timings = workflowTimings();
    // The counter names the polls left after the current one: from polls - 1 down, -1 once
    // every poll found the application running.
    int counter = timings.applicationPolls - 1;
    bool running = true;
    int polls = 0;
    while (counter >= 0) {
      sleepMs(timings.applicationPollMs);
      ++polls;
      running = utilIsVCARunning();
      if (!running) break;
      --counter;
    }
    if (!running) {
      while (polls < timings.applicationMinimumPolls) {
        sleepMs(timings.applicationPollMs);
        ++polls;
      }
    }
    log::info("Count of attempts =%d,  isVCARunning = %d", counter, running ? 1 : 0);
    ResultParams params;
    log::info("Force Killing all Other Cirrova Related Processes");
    (void)utilKillSiblingProcesses(&params);
    if (utilIsVCARunning()) {
      log::error(
          "VCA failed to quit within 2 minutes after sending VCA_QUIT message.  Trying force "
          "Quitting to all the VCA related process");
      (void)utilKillSiblingProcesses(&params);
      if (utilIsVCARunning()) {
        deleteStagingFolders(refs);
        freeRefs(refs);
        releaseAll(locks);
        return KPS_STATUS_APP_OR_MODIFIER_DID_NOT_QUIT;
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      KPSLibraryRef* ref = refs[i];
      const std::string target = ref->packageSet->stagedTargetPath;
      // The staged database names itself as the one being swapped in, for a run that has to
      // finish this swap after a crash.
      JournalRecord staged = newSwapRow(kSwapInfoStaged);
      if (!target.empty()) (void)staged.commit(&ref->db, kJournalStatusTry);
      if (!closeKPSDB(ref)) {
        deleteStagingFolders(refs);
        freeRefs(refs);
        releaseAll(locks);
        return KPS_STATUS_STAGED_DATABASE_NOT_CLOSED;
      }
      if (target.empty()) {
        (void)openKPSDB(ref);
        continue;
      }
      crashPoint(kCrashSwapAfterDatabaseClosed, target);
      status = swapStagedSet(ref, params, staged);
      if (status != KPS_STATUS_SUCCESS) {
        deleteStagingFolders(refs);
        freeRefs(refs);
        releaseAll(locks);
        return status;
      }
    }
    // The versions go in only once every set is in place.
    writeApplicationVersions(refs);
    crashPoint(kCrashSwapAfterVersionsWritten, "");
    crashPoint(kCrashSwapAfterAll, "");
  } else {
    writeApplicationVersions(refs);
  }
  log::info("Ascender InstallCustom Hook");
  if (staged) {
    platform::AuthorizationRef authorization;
    if (getAuthorizationRef(authorization) == 0) {
      (void)blessCRXHelperTool(authorization.get());
    }
  }
  freeRefs(refs);
  releaseAll(locks);
  return KPS_STATUS_SUCCESS;
}

KPSStatus _startInstallWorkflow(InstallationInfo* info, std::uint64_t* requiredBytes) {
  FolderLockSet folderLocks;
  const KPSStatus recovered = recoverInterruptedSwaps(folderLocks);
  if (recovered != KPS_STATUS_SUCCESS) return recovered;
  KPSInstallResult& result = KPSInstallResult::getInstance();
  (void)result.setDownloadShare(0.0f);
  std::string programFolder;
  if (!ruxe::FileUtils::getFolderPath(ruxe::kProgramFolder, programFolder)) {
    return KPS_STATUS_REQUIRED_FILE_MISSING;
  }
  std::string packagesFolder = programFolder;
  (void)ruxe::FileUtils::appendPathComponent(packagesFolder, "packages");
  std::string descriptionPath = packagesFolder;
  (void)ruxe::FileUtils::appendPathComponent(descriptionPath, "ApplicationInfo.xml");
  if (!ruxe::FileUtils::exists(descriptionPath)) {
    log::error("ApplicationInfo.xml does not exist at: '%s'.", descriptionPath.c_str());
    return KPS_STATUS_REQUIRED_FILE_MISSING;
  }
  ruxe::XMLParser parser;
  if (!parser.initWithXMLPath(descriptionPath)) {
    log::error("Failed to initialize with ApplicationInfo.xml");
    return KPS_STATUS_APPLICATION_INFO_UNREADABLE;
  }
  ApplicationInstallationInfo application;
  if (!application.initWithXML(parser)) return KPS_STATUS_APPLICATION_INFO_UNREADABLE;

  const std::size_t count = application.packageSets.size();
  std::vector<InstallLockEntry> locks(count);
  for (InstallLockEntry& entry : locks) entry.type = 3;
  KPSLibraryRef** refs = newRefArray(count);
  bool anything = false;
  for (std::size_t i = 0; i < count; ++i) {
    auto* set = dynamic_cast<PackageSetInstallationInfo*>(application.packageSets[i].get());
    KPSLibraryRef* ref = nullptr;
    KPSStatus status = lockSetFolder(folderLocks, set->pathType);
    if (status == KPS_STATUS_SUCCESS) {
      status = kps_createLibraryRefWithType(&ref, set->pathType, nullptr, set->applicationVersion);
    }
    if (status != KPS_STATUS_SUCCESS) {
      log::error("Failed to create the kpsLibraryRef");
      freeRefs(refs);
      releaseAll(locks);
      return status;
    }
    set->installPath = ref->folder;
    set->stagedTargetPath.clear();
    set->legacyInstallation = true;
    ref->packageSet = set;
    // In the array from here on, so every way out frees it (detaching the set, never deleting it).
    refs[i] = ref;
    bool locked = false;
    for (const auto& entry : set->packages) {
      auto* package = dynamic_cast<PackageInstallationInfo*>(entry.get());
      if (package == nullptr) continue;
      if (!platform::hasNoParentComponent(package->kpsxPath) || package->kpsxPath.empty() ||
          package->kpsxPath[0] == '/') {
        log::error("Package installation file path '%s' leaves the packages folder",
                   package->kpsxPath.c_str());
        freeRefs(refs);
        releaseAll(locks);
        return KPS_STATUS_INVALID_ARGUMENTS;
      }
      package->kpsxPath = packagesFolder + "/" + package->kpsxPath;
      (void)package->parseKpsxFile();
      ruxe::VersionQuad newVersion{};
      ruxe::VersionQuad installedVersion{};
      (void)ruxe::StringUtils::parseVersion(package->version, &newVersion);
      (void)ruxe::StringUtils::parseVersion(ref->installedPackages[package->name].version,
                                            &installedVersion);
      std::string target = ref->folder;
      (void)ruxe::FileUtils::appendPathComponent(
          target, ruxe::StringUtils::getNativeString(package->targetLocation));
      const bool needed = ruxe::StringUtils::compareVersions(newVersion, installedVersion) > 0 ||
                          !utilDirectoryExists(target);
      if (needed && !locked) {
        status = acquireInstallationLock(&locks[i], set->pathType, info->progressCallback, true);
        if (status != KPS_STATUS_SUCCESS) {
          freeRefs(refs);
          releaseAll(locks);
          return status;
        }
        locked = true;
      }
      anything = anything || needed;
    }
  }
  if (!anything) {
    freeRefs(refs);
    releaseAll(locks);
    return KPS_STATUS_SUCCESS;
  }
  ascenderUninstallCustomHook();
  (void)reportPhase(5, 0.0f);
  KPSStatus status = installPackages(refs, info->progressCallback, requiredBytes, nullptr);
  if (status != KPS_STATUS_SUCCESS) {
    log::error("Failed to install with return code: %d", status);
    freeRefs(refs);
    releaseAll(locks);
    return status;
  }
  for (std::size_t i = 0; i < count; ++i) {
    (void)refs[i]->db.writeApplicationVersion(application.packageSets[i]->applicationVersion);
  }
  freeRefs(refs);
  log::info("Ascender InstallCustom Hook");
  releaseAll(locks);
  return KPS_STATUS_SUCCESS;
}

void cleanDrumlinOnMachine(RepairAsides& asides) {
  log::info("Entering cleanDrumlinOnMachine...");
  ascenderUninstallCustomHook();
  ResultParams params;
  (void)utilKillSiblingProcesses(&params);
  (void)kps_executeInstallModifersForInstalledPackages(true, nullptr, KPS_PATH_TYPE_VCA);
  (void)kps_executeInstallModifersForInstalledPackages(true, nullptr, KPS_PATH_TYPE_VHT);
  (void)kps_executeInstallModifersForInstalledPackages(true, nullptr, KPS_PATH_TYPE_VQL);
  // The folders go aside, not away: they come back unless the update puts new ones in place.
  ruxe::Logger* logger = Logger::getInstance();
  for (const RepairFolder& folder : repairFolders()) {
    if (!utilDirectoryExists(folder.path)) continue;
    if (asides.moveAside(folder.path, folder.pathType)) continue;
    switch (folder.pathType) {
      case KPS_PATH_TYPE_VCA: log::fatal("Failed to forcefully delete vca folder..."); break;
      case KPS_PATH_TYPE_VHT: log::fatal("Failed to forcefully delete vhtPath folder..."); break;
      case KPS_PATH_TYPE_VQL: log::fatal("Failed to forcefully delete vqlPath folder..."); break;
      default: {
        const std::string name = folder.path.substr(folder.path.find_last_of('/') + 1);
        logger->logInfo("KPS-Uninstall", "Failed to remove %s.", name.c_str());
      }
    }
  }
  std::string refs;
  if (ruxe::FileUtils::getFolderPath(ruxe::kVQLRefsFolder, refs)) {
    logger->logInfo("KPS-Uninstall", "%s", "VQLRefs Folders deleted successfully");
  }
  if (ruxe::FileUtils::getFolderPath(ruxe::kVHTRefsFolder, refs)) {
    logger->logInfo("KPS-Uninstall", "%s", "VHTRefs Folders deleted successfully");
  }
  log::info("Exiting cleanDrumlinOnMachine...");
}

}  // namespace kps

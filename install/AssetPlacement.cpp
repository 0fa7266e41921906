#include "install/AssetPlacement.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/KpsLog.h"
#include "framework/logging/Logger.h"
#include "framework/unzip/AssetRules.h"
#include "framework/unzip/UnzipHandler.h"
#include "framework/util/FileUtils.h"
#include "framework/util/ProcessUtils.h"
#include "framework/util/StringUtils.h"
#include "install/CrashPoints.h"
#include "install/ProcessControl.h"
#include "install/InstallMode.h"
#include "install/InstalledKpsx.h"
#include "install/InstallUtils.h"
#include "install/PackagePaths.h"
#include "platform/Root.h"
#include "platform/Tools.h"
#include "libref/KPSInstallResult.h"

namespace kps {
namespace {

constexpr const char* kHdiutil = "/usr/bin/hdiutil";
constexpr const char* kDitto = "/usr/bin/ditto";
constexpr const char* kMountPointTemplate = "/mount-XXXXXX";
constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kPackageFolderMode = 0755;
constexpr int kKeepEntryModes = -1;
constexpr std::uint32_t kExtractionPhase = static_cast<std::uint32_t>(ProgressPhase::Extraction);

// True for a set installed into the console user's per-user package folder, which root syncs into
// the common-files folder verifying every package there: its asset and signature file stay beside
// its installation file.
bool keepsSignedFiles(const PackageSetInstallationInfo& set) {
  std::string perUser;
  if (!ruxe::FileUtils::getFolderPath(ruxe::kConsoleUserTKAppFolder, perUser)) return false;
  char a[PATH_MAX];
  char b[PATH_MAX];
  return ::realpath(set.installPath.c_str(), a) != nullptr &&
         ::realpath(perUser.c_str(), b) != nullptr && std::strcmp(a, b) == 0;
}

// Hands the utilities' result parameters to the process-wide install result.
class InstallResultSink : public InstallResultParams {
 public:
  void setParam(const char* name, const char* value) override {
    KPSInstallResult::getInstance().setParam(name, value);
  }
};

// The folders a placement works on, from the set's folder and the two locations.
struct PlacementFolders {
  std::string target;   // where the new version goes
  std::string old;      // the installed version's folder; empty when none is installed
  std::string restore;  // where a backup goes back to: old, else target
};

bool placementFolders(const PackageSetInstallationInfo& set, const PackageInstallationInfo& package,
                      const std::string& oldTargetPath, PlacementFolders& out) {
  if (!packageFolderInSet(set.installPath, package.targetLocation, "Placing the package",
                          out.target)) {
    return false;
  }
  out.old.clear();
  if (!oldTargetPath.empty() && !packageFolderInSet(set.installPath, oldTargetPath,
                                                    "Replacing the installed package", out.old)) {
    return false;
  }
  out.restore = out.old.empty() ? out.target : out.old;
  return true;
}

// The folder the placement moves aside: the installed version's, else what occupies the target.
std::string folderToBackUp(const PlacementFolders& folders) {
  if (!folders.old.empty()) return folders.old;
  return ruxe::FileUtils::exists(folders.target) ? folders.target : std::string();
}

// Moves the folder aside, to exactly planned when the caller recorded a name.
bool backUp(const std::string& folder, const std::string& planned, std::string& out,
            platform::Env& env) {
  if (planned.empty()) return utilBackupFolder(folder, out, true, true, env);
  if (!utilBackupFolderAt(folder, planned, env)) return false;
  out = planned;
  return true;
}

// A private folder of this process for mount points: made 0700 when missing, and used only when
// it is a real folder (not a link) owned by the effective user with no access for others.
bool privateMountFolder(std::string& out) {
  const std::string folder = platform::hostPath(kMountPointFolder);
  std::string parent = folder;
  if (!ruxe::FileUtils::getParentPath(parent) || !ruxe::FileUtils::createFolder(parent, false)) {
    return false;
  }
  if (::mkdir(folder.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) return false;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 077) != 0) {
    log::fatal("The mount point folder %s is not a private folder of this process", folder.c_str());
    return false;
  }
  out = folder;
  return true;
}

bool runTool(const char* tool, const std::vector<std::string>& args, std::int64_t& status) {
  return ruxe::ProcessUtils::launchProcess(platform::resolveTool(tool), args, nullptr, true,
                                           &status, false, nullptr);
}

// Tells a client's cancel during the disk-image copy apart from a failed copy: the set's
// progress function is wrapped for the copy's duration, on this thread only.
struct CopyCancelWatch {
  PackageSetProgressCallback inner = nullptr;
  bool cancelled = false;
};
thread_local CopyCancelWatch* tCopyWatch = nullptr;
// The package being placed on this thread (the extraction's crash-point subject).
thread_local const std::string* tPlacing = nullptr;

int watchedProgress(PackageSetInstallationInfo* set, std::uint32_t phase) {
  CopyCancelWatch* watch = tCopyWatch;
  if (watch == nullptr || watch->inner == nullptr) return 0;
  const int answer = watch->inner(set, phase);
  if (answer != 0) watch->cancelled = true;
  return answer;
}

// The copy of the image's "assets" folder; *cancelled := the client asked to stop.
bool copyImageAssets(const std::string& from, const std::string& to,
                     PackageSetInstallationInfo* set, bool* cancelled, platform::Env& env) {
  if (set == nullptr || set->progressCallback == nullptr) {
    return utilCopyFolderAsync(from, to, set, env);
  }
  CopyCancelWatch watch;
  watch.inner = set->progressCallback;
  tCopyWatch = &watch;
  set->progressCallback = watchedProgress;
  const bool copied = utilCopyFolderAsync(from, to, set, env);
  set->progressCallback = watch.inner;
  tCopyWatch = nullptr;
  if (cancelled != nullptr) *cancelled = watch.cancelled;
  return copied;
}

// Sets the mode of the folder at path (never through a link); false when it is no folder.
bool setFolderMode(const std::string& path, mode_t mode, mode_t* before) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  const bool ok = ::fstat(fd, &info) == 0 && ::fchmod(fd, mode) == 0;
  if (ok && before != nullptr) *before = info.st_mode & ruxe::kAssetModeBits;
  ::close(fd);
  return ok;
}

bool installFromDiskImage(const std::string& sourcePath, const std::string& destinationPath,
                          PackageSetInstallationInfo* set, bool* cancelled, platform::Env& env) {
  if (!ruxe::FileUtils::exists(platform::resolveTool(kHdiutil)) ||
      !ruxe::FileUtils::exists(platform::resolveTool(kDitto))) {
    log::fatal(
        "Error Could not find required system commnads (hdiutil, ditto) on the system "
        "... .");
    return false;
  }
  std::string folder;
  if (!privateMountFolder(folder)) return false;
  std::string mountPoint = folder + kMountPointTemplate;
  if (::mkdtemp(mountPoint.data()) == nullptr) {
    log::fatal("Error Failed to make a mount point in %s: %s", folder.c_str(),
               ruxe::StringUtils::getErrorText(errno).c_str());
    return false;
  }
  log::trace("Try mount....");
  std::int64_t status = -1;
  const bool ran = runTool(kHdiutil,
                           {"attach", sourcePath, "-noverify", "-noautoopen", "-nobrowse",
                            "-noautofsck", "-readonly", "-quiet", "-mountpoint", mountPoint},
                           status);
  log::trace("mountTask Return stauts %d", static_cast<int>(status));
  if (!ran || status != 0) {
    // An attachment made by someone else is never copied from: its content may differ from the
    // image whose signature was checked.
    log::fatal("Error Failed to mount the package dmg.");
    (void)::rmdir(mountPoint.c_str());  // the empty mount point; nothing else to clean
    return false;
  }
  log::trace("mountedPath ... %s", mountPoint.c_str());
  log::trace("Try copy....");
  // Nobody else may enter the destination until the copy follows the rules every asset follows
  // (an image may hold set-id programs and links to anywhere, as an archive may).
  mode_t destinationMode = kPackageFolderMode;
  const bool closed = setFolderMode(destinationPath, kPrivateFolderMode, &destinationMode);
  bool copied = closed && copyImageAssets(mountPoint + "/" + kAssetsFolderName + "/",
                                          destinationPath, set, cancelled, env);
  std::string refused;
  if (copied && !ruxe::applyAssetRulesToTree(destinationPath, &refused)) {
    log::fatal(
        "Error the disk image's item %s is refused: a link that leaves the package, or a "
        "mode that cannot be made safe",
        refused.c_str());
    copied = false;
  }
  if (closed && !setFolderMode(destinationPath, destinationMode, nullptr)) copied = false;
  log::trace("Try unmount...");
  std::int64_t detached = -1;
  if (!runTool(kHdiutil, {"detach", mountPoint, "-quiet"}, detached) || detached != 0) {
    log::fatal("Error Failed unmount the package dmg.");
  } else {
    (void)::rmdir(mountPoint.c_str());  // gone with the detach on most systems
  }
  log::trace("End unmount...");
  return copied;
}

}  // namespace

int unzipProgressCallback(ruxe::UnzipProgress* event) {
  if (event == nullptr || event->context == nullptr) return ruxe::kUnzipAnswerContinue;
  UnzipAttempt* attempt = static_cast<UnzipAttempt*>(event->context);
  PackageSetInstallationInfo* set = attempt->set;
  if (set == nullptr) return ruxe::kUnzipAnswerContinue;
  set->doneBytes += event->bytes;
  if (event->bytes > 0 && tPlacing != nullptr) crashPoint(kCrashDuringExtraction, *tPlacing);
  if (set->progressCallback != nullptr && set->progressCallback(set, kExtractionPhase) != 0) {
    attempt->cancelled = true;
    return ruxe::kUnzipAnswerAbort;
  }
  return ruxe::kUnzipAnswerContinue;
}

bool unzipWithRetry(ruxe::UnzipHandler& handler, const std::string& zipPath,
                    const std::string& destination, bool flatten, int mode, int retryCount,
                    UnzipAttempt& attempt) {
  // Each attempt extracts the whole archive again: its bytes count from where the package began.
  const std::uint64_t startBytes = attempt.set != nullptr ? attempt.set->doneBytes : 0;
  for (int i = 0; i < retryCount; ++i) {
    if (attempt.set != nullptr) attempt.set->doneBytes = startBytes;
    if (handler.extract(zipPath.c_str(), destination.c_str(), flatten, mode)) return true;
    if (attempt.cancelled) {
      log::info("Extraction of %s cancelled by the client", zipPath.c_str());
      return false;
    }
  }
  log::warn("Unzip Failed even after Max retry attempt %d : %s", retryCount, zipPath.c_str());
  return false;
}

bool utilInstallPackageAtPathToPath(const std::string& mountName, const std::string& sourcePath,
                                    const std::string& destinationPath,
                                    PackageSetInstallationInfo* set, const std::string& packageType,
                                    bool* cancelled, platform::Env& env) {
  if (sourcePath.empty() || destinationPath.empty()) return false;
  log::debug("Installing package from SOURCEPATH: '%s' DESTINATIONPATH: '%s'", sourcePath.c_str(),
             destinationPath.c_str());
  if (packageType != kZipPackageType) {
    return installFromDiskImage(sourcePath, destinationPath, set, cancelled, env);
  }
  ruxe::UnzipHandler handler(nullptr);
  UnzipAttempt attempt;
  attempt.set = set;
  handler.setProgressCallback(unzipProgressCallback, &attempt);
  handler.setLogger(Logger::getInstance());
  const int retries = set != nullptr ? set->unzipRetryCount : kDefaultUnzipRetryCount;
  const bool extracted = unzipWithRetry(handler, sourcePath, destinationPath, false,
                                        kKeepEntryModes, retries, attempt);
  if (!extracted) log::fatal("Unable to unzip the contents of package: %s", sourcePath.c_str());
  if (cancelled != nullptr) *cancelled = attempt.cancelled;
  return extracted;
}

bool undoAssetPlacement(PackageSetInstallationInfo* set, const PackageInstallationInfo& package,
                        const std::string& oldTargetPath, const std::string& backedUpPath,
                        platform::Env& env) {
  PlacementFolders folders;
  if (set == nullptr || !placementFolders(*set, package, oldTargetPath, folders)) return false;
  bool restored = true;
  // From the set's folder down, never through a link swapped into the path.
  int removed = env.removeTreeBelow(normalFolder(set->installPath), folders.target);
  if (removed != 0 && utilSetDefaultPermissionsToFolderContents(folders.target, env)) {
    // Content copied from a read-only image keeps its modes: folders without the owner's write
    // bit cannot be emptied until the owner may write them again.
    removed = env.removeTreeBelow(normalFolder(set->installPath), folders.target);
  }
  if (removed != 0) {
    log::fatal("Error Failed to remove the Package copied");
    log::error("Removing %s failed: %s", folders.target.c_str(),
               ruxe::StringUtils::getErrorText(removed).c_str());
    restored = false;
  }
  if (backedUpPath.empty()) return restored;
  if (!utilRestoreFolder(backedUpPath, folders.restore, env)) {
    log::fatal("Error Failed to Restore Backup package: '%s'", backedUpPath.c_str());
    return false;
  }
  log::info("Backup folder '%s' restore to '%s'", backedUpPath.c_str(), folders.restore.c_str());
  return restored;
}

bool plannedBackupPath(const PackageSetInstallationInfo& set,
                       const PackageInstallationInfo& package, const std::string& oldTargetPath,
                       std::string& out, platform::Env& env) {
  PlacementFolders folders;
  out.clear();
  // A refused location is refused again, with its own status, before anything is moved.
  if (!placementFolders(set, package, oldTargetPath, folders)) return true;
  const std::string folder = folderToBackUp(folders);
  if (folder.empty() || !ruxe::FileUtils::exists(folder)) return true;
  out = utilNextNumberedBackup(folder, env);
  if (out.empty()) log::fatal("No free backup name beside %s", folder.c_str());
  return !out.empty();
}

KPSStatus copyAssetsToDestination(PackageSetInstallationInfo* set, PackageInstallationInfo* package,
                                  const std::string& oldTargetPath, std::string* backedUpPath,
                                  platform::Env& env) {
  if (set == nullptr || package == nullptr || backedUpPath == nullptr) {
    return KPS_STATUS_INVALID_ARGUMENTS;
  }
  std::string assetPath;
  if (getPackageAssetsPath(*package, assetPath) != KPS_STATUS_SUCCESS) {
    log::fatal("ERROR Unable to construct Assets Path.");
    return KPS_STATUS_ERROR;
  }
  if (!ruxe::FileUtils::exists(ruxe::StringUtils::getNativeString(assetPath))) {
    log::fatal("Asset not found at location: '%s'", assetPath.c_str());
    return KPS_STATUS_REQUIRED_FILE_MISSING;
  }
  PlacementFolders folders;
  if (!placementFolders(*set, *package, oldTargetPath, folders)) return KPS_STATUS_ERROR;
  // A package that moves into a folder that is already there: the undo would delete that
  // folder's own content, of which no backup is made, so the move is refused before any change.
  if (!folders.old.empty() && folders.old != folders.target &&
      ruxe::FileUtils::exists(folders.target)) {
    log::fatal("ERROR The package %s moves from %s into %s, which exists already",
               package->name.c_str(), folders.old.c_str(), folders.target.c_str());
    return KPS_STATUS_FOLDER_NOT_CREATED;
  }
  const std::string toBackUp = folderToBackUp(folders);
  const std::string planned = *backedUpPath;
  log::info("In copyAssetsToDestination, tarPathToBkp =%s, oldTargetPath = %s", toBackUp.c_str(),
            oldTargetPath.c_str());

  std::string backup;
  if (!toBackUp.empty() && ruxe::FileUtils::exists(toBackUp) &&
      !backUp(toBackUp, planned, backup, env)) {
    log::info("After backup In copyAssetsToDestination, tarPathToBkp =%s, backedUpPath = %s",
              toBackUp.c_str(), backedUpPath->c_str());
    ruxe::ProcessUtils::LockedFilesMap locked;
    (void)ruxe::ProcessUtils::getLockedFilesWithProcesses(toBackUp, locked);  // always true
    KPSInstallResult& result = KPSInstallResult::getInstance();
    if (!locked.empty()) {
      InstallResultSink sink;
      (void)reportLockedFilesWithProcesses(package->name, locked, &sink);  // stored in the sink
    } else {
      log::info(
          "In copyAssetsToDestination, utilBackupFolder failed. Empty list is returned from "
          "API.\n");
      result.setParam(kParamLockedFilesEmptyList, "API_FAILURE");
      result.setParam(kParamLockedFolder, toBackUp.c_str());
    }
    log::info("Killing process from inside %s", toBackUp.c_str());
    // The folder's own processes only: "/x/App" must not match "/x/AppHelper".
    (void)ruxe::ProcessUtils::killProcesses("", nullptr, toBackUp + "/", true, "");
    backup.clear();
    if (!backUp(toBackUp, planned, backup, env)) {
      log::fatal("Failed to create backup folder %s", toBackUp.c_str());
      return KPS_STATUS_BACKUP_FAILED;
    }
  }
  *backedUpPath = backup;

  // From here on every failure puts the old files back.
  const auto undo = [&](KPSStatus status) {
    log::fatal("Error Failed to extract assets...");
    (void)undoAssetPlacement(set, *package, oldTargetPath, backup, env);  // logged there
    return status;
  };
  if (!makeDirectoryPath(folders.target.c_str(), kKeepOwnerOrGroup, kKeepOwnerOrGroup,
                         kPackageFolderMode, env)) {
    log::fatal("ERROR Failed to create dir path %s", folders.target.c_str());
    return undo(KPS_STATUS_FOLDER_NOT_CREATED);
  }
  KPSStatus status = KPS_STATUS_SUCCESS;
  const KpsaInfo* variant = selectedKpsaInfo(*package, status);
  if (variant == nullptr) return undo(status);
  bool cancelled = false;
  tPlacing = &package->name;
  const bool placed = utilInstallPackageAtPathToPath(package->packageId, assetPath, folders.target,
                                                     set, variant->packageType, &cancelled, env);
  tPlacing = nullptr;
  if (!placed) return undo(cancelled ? KPS_STATUS_CANCELLED : KPS_STATUS_ASSETS_NOT_EXTRACTED);
  crashPoint(kCrashDuringPlacement, package->name);
  // Without its installation file beside it the package could never be modified or removed. It
  // goes under the package's name, where every later reader looks for it.
  const std::string placedKpsx = installedKpsxPath(folders.target, package->name);
  if (placedKpsx.empty() || !ruxe::FileUtils::copyFile(package->kpsxPath, placedKpsx, true)) {
    log::error("ERROR in copying kpsx file to destination.");
    return undo(KPS_STATUS_COPY_FAILED);
  }
  if (!utilUnlockCopiedFileToFolder(placedKpsx, folders.target)) {
    log::warn("ERROR in copying kpsx, utilUnlockCopiedFileToFolder.");
  }
  if (keepsSignedFiles(*set)) {
    std::string signature = package->kpsxPath;
    (void)ruxe::FileUtils::getParentPath(signature);
    signature += "/" + variant->name + ".sig";
    if (!ruxe::FileUtils::copyFileToFolder(assetPath, folders.target, true) ||
        !ruxe::FileUtils::copyFileToFolder(signature, folders.target, true)) {
      log::error("ERROR The signed files of %s are not kept beside it", package->name.c_str());
      return undo(KPS_STATUS_COPY_FAILED);
    }
  }
  const bool permissionsSet = utilSetDefaultPermissionsToFolderContents(folders.target, env);
  if (!permissionsSet) {
    log::error("ERROR in  Set Default Permissions ToFolderContents. %s", folders.target.c_str());
  }
  if (!utilRemoveQuarantineInfoAtPath(folders.target)) {
    log::warn("ERROR in Removing QuarantineInfo %s", folders.target.c_str());
  }
  if (!permissionsSet) return undo(KPS_STATUS_PERMISSIONS_NOT_SET);
  return KPS_STATUS_SUCCESS;
}

}  // namespace kps

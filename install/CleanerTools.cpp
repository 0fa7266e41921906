#include "install/CleanerTools.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>

#include "libref/KPSLibraryRef.h"
#include "core/KpsLog.h"
#include "framework/util/FileUtils.h"
#include "framework/util/StringUtils.h"
#include "install/DiskSpaceUtils.h"
#include "install/FolderLock.h"
#include "install/InstallLocks.h"
#include "install/InstallMode.h"
#include "install/InstallTimings.h"
#include "install/InstallUtils.h"
#include "install/RemovalList.h"
#include "install/ProcessControl.h"
#include "install/ServiceInstallerHook.h"
#include "install/UninstallLog.h"
#include "install/WellKnownPaths.h"

namespace kps {
namespace {

namespace ulog = uninstall_log;

constexpr const char* kCloseWorkflowsWarning =
    "Failed to kill Non-Deployment workflows, uninstallation moving ahead withohut exit";

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// What one product folder is and where it goes inside the backup folder.
struct ProductFolderEntry {
  ProductFolder folder;
  ruxe::FolderId base;
  const char* suffix;  // appended to the base folder, or empty
  const char* inside;  // the path inside the backup folder
  const char* unresolved;
  bool unresolvedIsFatal;
};

constexpr ProductFolderEntry kProductFolders[] = {
    {ProductFolder::kFramework, ruxe::kLocalVelmoFolder, kRUXEFolderSuffix, "/RUXE",
     "Failed to get SFZ Path", false},
    {ProductFolder::kInstallerApp, ruxe::kQuilletUtilitiesFolder, "", "/Velmo Quillet/",
     "Unable to get the path of VQL in /Applications/Utilites/", true},
    {ProductFolder::kInstallerSupport, ruxe::kLocalVelmoFolder, kVQLSupportFolderSuffix,
     "/VelmoQuillet", "Failed to get SFZ Path", false},
    {ProductFolder::kDesktopApp, ruxe::kCirrovaUtilitiesFolder, "", "/Velmo Cirrova",
     "Failed to get VCAC install Path", false},
    {ProductFolder::kSharedComponents, ruxe::kHearthFolder, "", "/Velmo Hearth",
     "Failed to get VHT install Path", false},
};

// True when nothing is at path any more. The move's own report is not taken alone: it counts a
// source it could not examine as missing, hence as moved, and a backup folder deleted after such
// a "move" back would take the folder with it.
bool gone(const std::string& path, platform::Env& env) {
  struct stat info {};
  return env.statPath(path, info) == ENOENT;
}

const ProductFolderEntry& entryOf(ProductFolder folder) {
  for (const ProductFolderEntry& entry : kProductFolders) {
    if (entry.folder == folder) return entry;
  }
  return kProductFolders[0];  // every enumerator has a row
}

// A bounded wait until a deployment lock is free. Another installer holding it for longer than
// the bound ends the wait with false.
bool waitForDeploymentLock(std::uint32_t id, platform::Env& env) {
  const InstallTimings timing = installTimings();
  const auto deadline = env.now() + std::chrono::milliseconds(timing.deploymentLockWaitMs);
  for (;;) {
    {
      VLMSystemLevelDeploymentLock lock(id);
      if (!lock.isLocked()) return true;
    }
    if (env.now() >= deadline) return false;
    env.sleepFor(std::chrono::milliseconds(timing.otherInstallersPollMs));
  }
}

// Holds an installation lock and the locks of the product's package-set folders for one removal,
// from before its modifiers to its last move; released on every path.
class RemovalLock {
 public:
  RemovalLock() = default;
  ~RemovalLock() {
    folders_.releaseAll();
    releaseInstallationLockEntry(&entry_);
  }
  RemovalLock(const RemovalLock&) = delete;
  RemovalLock& operator=(const RemovalLock&) = delete;

  // Takes the installation lock, polling while another installation holds it, for at most
  // InstallTimings::installationLockPolls polls, then the lock of each folder (of the ids) that
  // is there. 0 held; -6 still held by another or not taken.
  int take(std::uint32_t type, std::initializer_list<ruxe::FolderId> folders, platform::Env& env) {
    const InstallTimings timing = installTimings();
    for (int poll = 0;; ++poll) {
      const KPSStatus status = acquireInstallationLock(&entry_, type, nullptr, false);
      if (status == KPS_STATUS_SUCCESS) break;
      if (status != KPS_STATUS_ANOTHER_INSTALLATION_RUNNING ||
          poll >= timing.installationLockPolls) {
        ulog::warn("Installation lock of kind %u not obtained (%s). can't proceed uninstallation",
                   type, statusName(status));
        return kCleanerBusy;
      }
      ulog::trace("Installation lock of kind %u found locked in %d trail", type, poll + 1);
      env.sleepFor(std::chrono::milliseconds(timing.otherInstallersPollMs));
    }
    for (ruxe::FolderId id : folders) {
      std::string folder;
      if (!ruxe::FileUtils::getFolderPath(id, folder)) continue;  // the removal reports it
      // A folder that is not there is not made just to be removed.
      const KPSStatus status = folders_.acquire(folder, false);
      if (status != KPS_STATUS_SUCCESS) {
        ulog::warn("The folder %s is in use by another writer (%s). can't proceed uninstallation",
                   folder.c_str(), statusName(status));
        return kCleanerBusy;
      }
    }
    return kCleanerDone;
  }

 private:
  InstallLockEntry entry_;
  FolderLockSet folders_;
};

// Deletes a reference marker (a folder) when it is there as a folder. False when it stays.
bool removeMarker(const std::string& refsFolder, const char* marker, platform::Env& env) {
  const std::string path = refsFolder + "/" + marker;
  if (!utilDirectoryExists(path)) return true;
  return env.removeTree(path) == 0;
}

void removeVCACMarkers(platform::Env& env) {
  ulog::info("Remove the VQLRef file created by VCAC");
  std::string folder;
  bool failed = false;
  if (!ruxe::FileUtils::getFolderPath(ruxe::kVQLRefsFolder, folder)) {
    ulog::info("Failed to find VQLRefs Folder location for VCAC.");
    failed = true;
  } else if (!removeMarker(folder, kVCACVqlRefName, env)) {
    ulog::info("Failed to remove VCAC.vqlref.");
    failed = true;
  } else if (!removeMarker(folder, kVCAVqlRefMarker, env)) {
    ulog::info("Failed to remove VCA.vqlref.");
    failed = true;
  } else {
    ulog::info("VQLRefs Folders deleted successfully");
  }
  if (failed) ulog::info("Failed to remove the VQLRef folder created by VCAC");

  ulog::info("Remove the VHTRef file created by VCAC");
  failed = false;
  if (!ruxe::FileUtils::getFolderPath(ruxe::kVHTRefsFolder, folder)) {
    ulog::info("Failed to find VHTRefs Folder location for VCAC.");
    failed = true;
  } else if (!removeMarker(folder, kVCAVhtRefMarker, env)) {
    ulog::info("Failed to remove VCA.vhtref.");
    failed = true;
  } else {
    ulog::info("VHTRefs Folders deleted successfully");
  }
  if (failed) ulog::info("Failed to remove the VHTRef folder created by VCAC");
}

// Moves folders into a new backup folder in order; on a failure brings back what was moved. The
// failed folder is recorded too: a move reported as failed may still have reached the backup
// folder (its check afterwards failed), and moving back a backup path that is not there counts
// as done.
// afterMoves runs once every folder is in the backup folder, before that folder is deleted.
int moveIntoBackup(std::initializer_list<ProductFolder> folders, bool inTrash,
                   const char* noBackupMessage, const char* doneMessage,
                   const char* backupLeftMessage, platform::Env& env,
                   const std::function<void()>& afterMoves = nullptr) {
  std::string backup;
  if (!createUninstallBackupFolder(backup, inTrash, env)) {
    ulog::error("%s", noBackupMessage);
    return kCleanerNotObtained;
  }
  MovedFolders moved;
  for (ProductFolder folder : folders) {
    std::string source;
    std::string inside;
    const int result = moveProductFolderToBackup(folder, backup, source, inside, env);
    if (!source.empty()) moved[source] = inside;
    if (result == kCleanerDone) continue;
    const int restored = restoreMovedFolders(moved, backup, env);
    return restored == kCleanerRestoreFailed ? restored : result;
  }
  if (afterMoves) afterMoves();
  if (env.removeTree(backup) == 0) {
    ulog::info("%s", doneMessage);
  } else {
    ulog::error("%s", backupLeftMessage);
  }
  return kCleanerDone;
}

// Creates the reference of a product folder, runs its uninstall modifiers (after the service
// hook, for the shared components) and frees it. 0, or -1 when no reference could be made.
int runModifiersOfProduct(const std::string& folder, KPSPathType type, const char* freeFailure,
                          platform::Env& env) {
  KPSLibraryRef* ref = nullptr;
  const KPSStatus created = createKPSInstance(&ref, folder.c_str(), false, "");
  if (created != KPS_STATUS_SUCCESS) {
    ulog::error("Failed to create kps library reference. KPS Error code: %d", created);
    return kCleanerNotObtained;
  }
  ref->pathType = type;
  if (type == KPS_PATH_TYPE_VHT) ascenderUninstallCustomHook();
  const KPSStatus modifiers = kps_executeInstallModifersForInstalledPackages(true, ref, type, env);
  if (modifiers != KPS_STATUS_SUCCESS) {
    ulog::error("Some error occurred while executing modifiers. Error (kps_status) : %d.",
                modifiers);
  }
  if (freeLibraryRef(&ref) != KPS_STATUS_SUCCESS) log::error("%s", freeFailure);
  return kCleanerDone;
}

}  // namespace

int waitForOtherInstallers(platform::Env& env) {
  ulog::info("Check and wait on Velmo installer (Bootstrapper) if running...");
  if (!waitForDeploymentLock(kBootstrapperDeploymentLockId, env)) {
    ulog::warn("Failed waiting on Velmo installer (Bootstrapper)");
    return kCleanerWaitFailed;
  }
  ulog::debug("Finished wait on Velmo installer (Bootstrapper)");
  ulog::info("Check and wait on Velmo installer (WISP) if running...");
  if (!waitForDeploymentLock(kWispDeploymentLockId, env)) {
    ulog::warn("Failed waiting on Velmo installer (WISP)");
    return kCleanerWaitFailed;
  }
  ulog::debug("Finished wait Velmo installer (WISP)");
  ulog::info("Check and wait if SFZ is locked...");
  if (!isInstallationLockHeld()) return kCleanerDone;
  ulog::debug("SFZ is Locked... Waiting for SFZ lock to be released. TIMEOUT: 1 minute");
  const InstallTimings timing = installTimings();
  for (int attempt = 1; attempt <= timing.installationLockPolls; ++attempt) {
    env.sleepFor(std::chrono::milliseconds(timing.otherInstallersPollMs));
    if (!isInstallationLockHeld()) {
      ulog::debug("SFZ got unlocked... Now proceeding uninstallation");
      return kCleanerDone;
    }
    ulog::trace("SFZ found locked in %d trail", attempt);
  }
  ulog::warn("SFZ is still locked. can't proceed uninstallation");
  return kCleanerWaitFailed;
}

bool createUninstallBackupFolder(std::string& out, bool inTrash, platform::Env& env) {
  std::string applicationsVolume;
  if (!utilGetApplicationsVolumePath(applicationsVolume)) {
    log::error("Failed to get system Drive for the OS");
    return false;
  }
  std::string base;
  if (inTrash ? !utilGetUserTrashPath(base)
              : !ruxe::FileUtils::getFolderPath(ruxe::kTempFolder, base)) {
    log::error(inTrash ? "Failed to get User Trash Path" : "Failed to get system Temp Path");
    return false;
  }
  base = withoutTrailingSlashes(base);
  // The Trash may not exist yet; inside the user's home it is made as that user's.
  if (!utilDirectoryExists(base) && !ruxe::FileUtils::createFolder(base, false)) {
    log::error("Failed in utilCreateDirectoryPath");
    return false;
  }
  std::string baseVolume;
  if (!utilGetVolumePath(base, baseVolume)) {
    log::error("Failed to get drive from Path");
    return false;
  }
  if (baseVolume != applicationsVolume) {
    // Moves across volumes copy everything: keep the backup on the products' volume.
    std::string other;
    if (inTrash) {
      if (!ruxe::FileUtils::getFolderPath(ruxe::kCirrovaUtilitiesFolder, other) ||
          !ruxe::FileUtils::getParentPath(other = withoutTrailingSlashes(other))) {
        log::error("Failed to get Application-Utilities Path");
        return false;
      }
    } else if (!ruxe::FileUtils::getFolderPath(ruxe::kLocalVelmoFolder, other)) {
      log::error("Failed to get sfz Path");
      return false;
    }
    base = withoutTrailingSlashes(other);
  }
  // Exclusive creation under a fresh name: whatever exists at a name already, made by whoever,
  // is never taken for our backup folder.
  for (int attempt = 0; attempt < kUninstallBackupNameAttempts; ++attempt) {
    std::string name;
    if (!ruxe::StringUtils::createUUIDString(name)) break;
    const std::string path = base + "/" + name;
    const int error = env.makeFolder(path, kUninstallBackupFolderMode);
    if (error == EEXIST) {
      log::warn("Backup folder name %s is taken; drawing another", path.c_str());
      continue;
    }
    if (error != 0) break;
    log::info("The temp path for Backup is :%s", path.c_str());
    out = path;
    return true;
  }
  log::error("Failed in utilCreateDirectoryPath");
  return false;
}

int moveProductFolderToBackup(ProductFolder folder, const std::string& backup, std::string& source,
                              std::string& inside, platform::Env& env) {
  const ProductFolderEntry& entry = entryOf(folder);
  std::string path;
  if (!ruxe::FileUtils::getFolderPath(entry.base, path)) {
    if (entry.unresolvedIsFatal) {
      ulog::fatal("%s", entry.unresolved);
    } else {
      ulog::error("%s", entry.unresolved);
    }
    return kCleanerBusy;
  }
  source = withoutTrailingSlashes(path + entry.suffix);
  inside = withoutTrailingSlashes(backup + entry.inside);
  ulog::debug("Moving: '%s' to '%s'", source.c_str(), inside.c_str());
  if (!utilMovePathToPath(source, inside, env) || !gone(source, env)) {
    ulog::error("Failed to move folder '%s' to '%s'", source.c_str(), inside.c_str());
    return kCleanerMoveFailed;
  }
  return kCleanerDone;
}

int restoreMovedFolders(const MovedFolders& moved, const std::string& backup, platform::Env& env) {
  ulog::info("Bringing system to the previous state by restoring the moved folders");
  int result = kCleanerDone;
  for (const auto& [source, inside] : moved) {
    ulog::debug("Restoring '%s' to the old folder '%s'", inside.c_str(), source.c_str());
    // Never replaces: a folder that appeared at the source since is not ours to overwrite.
    if (!utilMovePathToPath(inside, source, env) || !gone(inside, env)) {
      ulog::fatal(
          "Failed to move folder: %s to previous state: %s. Either the backup folder is "
          "not present or we fail to move.",
          inside.c_str(), source.c_str());
      result = kCleanerRestoreFailed;
    }
  }
  if (result != kCleanerDone) {
    // The backup folder holds the only copy of what did not come back.
    ulog::error("Keeping the backup folder '%s' with the folders that were not restored",
                backup.c_str());
    return result;
  }
  if (env.removeTree(backup) != 0) {
    ulog::warn("Failed to remove VQL Backup folder: '%s'", backup.c_str());
  }
  return result;
}

int removeVQLFiles(platform::Env& env) {
  return moveIntoBackup(
      {ProductFolder::kFramework, ProductFolder::kInstallerApp, ProductFolder::kInstallerSupport},
      false, "Failed to get VQL Backup Path.", "Successfully uninstalled Velmo Quillet ..",
      "Failed to remove VQL Backup", env);
}

int removeVCACFiles(platform::Env& env) {
  return moveIntoBackup({ProductFolder::kDesktopApp}, true, "Failed to get VCAC Backup Path.",
                        "Successfully uninstalled Velmo Cirrova ....",
                        "Failed to remove VCAC Backup", env, [&env] { removeVCACMarkers(env); });
}

int removeVHTFiles(platform::Env& env) {
  return moveIntoBackup({ProductFolder::kSharedComponents}, true, "Failed to get VHT Backup Path.",
                        "Successfully removed Velmo Hearth ....", "Failed to remove VHT Backup",
                        env);
}

int uninstallVQLFromVQLCleanerTool(int* out, platform::Env& env) {
  ulog::info("Killing all Non-Deployment workflows");
  if (!utilCloseNonDeploymentWorkflows(env)) {
    ulog::warn("%s", kCloseWorkflowsWarning);
  }
  if (waitForOtherInstallers(env) != kCleanerDone) return kCleanerBusy;
  // The installer application's installation lock, found free above, is held from here to the
  // end, with the lock of its package-set folder.
  RemovalLock lock;
  if (lock.take(kLockTypeVQL, {ruxe::kQuilletUtilitiesFolder}, env) != kCleanerDone) {
    return kCleanerBusy;
  }
  ulog::info("Check and close Velmo Quillet notifiers...");
  if (!utilTerminateVQLNotifierWorkflows(env)) {
    ulog::warn("Failed to close notification workflows");
    return kCleanerBusy;
  }
  if (!utilCloseNonDeploymentWorkflows(env)) {
    ulog::warn("%s", kCloseWorkflowsWarning);
  }
  const KPSStatus modifiers =
      kps_executeInstallModifersForInstalledPackages(true, nullptr, KPS_PATH_TYPE_VQL, env);
  if (modifiers != KPS_STATUS_SUCCESS) {
    ulog::error(
        "Some error occurred while executing modifiers. Error (kps_status) : %d. Ignoring "
        "and continuing uninstallation",
        modifiers);
  }
  const int removed = removeVQLFiles(env);
  if (removed < 0) {
    ulog::error("Failed to remove VQL Files.");
    return removed;
  }
  if (out != nullptr) *out = 0;
  return removed;
}

int uninstallVCACFromVCACCleanerTool(int* out, platform::Env& env) {
  RemovalLock lock;
  if (lock.take(kLockTypeVCA, {ruxe::kCirrovaUtilitiesFolder}, env) != kCleanerDone) {
    return kCleanerBusy;
  }
  std::string folder;
  if (!ruxe::FileUtils::getFolderPath(ruxe::kCirrovaUtilitiesFolder, folder)) {
    ulog::fatal("Failed to get VCAC Install Path");
    return kCleanerNotObtained;
  }
  if (runModifiersOfProduct(folder, KPS_PATH_TYPE_VCA,
                            "Unable to free KPS Library ref in "
                            "kps_uninstallVCACFromVCACCleanerTool api",
                            env) != kCleanerDone) {
    return kCleanerNotObtained;
  }
  const int removed = removeVCACFiles(env);
  // The uninstaller links go whatever became of the folder: they would lead nowhere useful.
  std::string link;
  if (utilGetVQLUninstallerLinkPath(link, false)) (void)env.removePath(link);  // may be absent
  if (utilGetApplicationsUninstallerLinkPath(link)) {
    (void)env.removePath(link);  // may be absent
    std::string parent = link;
    if (ruxe::FileUtils::getParentPath(parent)) (void)env.removeTree(parent);  // may be absent
  }
  if (removed < 0) {
    ulog::error("Failed to remove VCAC Files.");
    return removed;
  }
  if (out != nullptr) *out = 0;
  return kCleanerDone;
}

int uninstallVHTUsingVHTCleanerTool(int* out, platform::Env& env) {
  RemovalLock lock;
  if (lock.take(kLockTypeVCA, {ruxe::kHearthFolder}, env) != kCleanerDone) return kCleanerBusy;
  std::string refs;
  // A missing or unreadable folder does not count as unused.
  if (!ruxe::FileUtils::getFolderPath(ruxe::kVHTRefsFolder, refs) ||
      !ruxe::FileUtils::isFolderEmpty(refs)) {
    ulog::info("There are products using VHT, Ignoring unInstallation");
    return kCleanerStillUsed;
  }
  std::string folder;
  if (!ruxe::FileUtils::getFolderPath(ruxe::kHearthFolder, folder)) {
    ulog::fatal("Failed to get VHT install Path");
    return kCleanerNotObtained;
  }
  if (runModifiersOfProduct(folder, KPS_PATH_TYPE_VHT,
                            "Unable to free KPS Library ref in kps_uninstallVHTUsingVHTCleanerTool "
                            "api",
                            env) != kCleanerDone) {
    return kCleanerNotObtained;
  }
  const int removed = removeVHTFiles(env);
  if (removed < 0) {
    ulog::error("Failed to remove VHT Files.");
    return removed;
  }
  if (out != nullptr) *out = 0;
  if (env.removeTree(refs) != 0) ulog::warn("Failed to remove VHTRefs folder");
  return kCleanerDone;
}

}  // namespace kps

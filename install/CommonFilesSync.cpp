/*
 * Brings a package-database folder into the common-files folder in two stages. The checks that
 * need no lock come first: the source must hold a database, both target paths must resolve and the
 * parent folder must exist. Then the installation lock and the folder lock are taken, in that
 * order, and stay held while notifiers are ended, packages are merged and owners are changed. Once
 * the installation lock has been requested, each way out releases its entry by hand, so a new
 * early return there must do the same.
 */
#include "install/CommonFilesSync.h"

#include <unistd.h>

#include <string>

#include "core/KpsLog.h"
#include "framework/logging/Logger.h"
#include "framework/util/FileUtils.h"
#include "install/CrashPoints.h"
#include "install/FolderLock.h"
#include "install/FolderSync.h"
#include "install/InstallLocks.h"
#include "install/InstallUtils.h"
#include "install/ProcessControl.h"

namespace kps {
namespace {

constexpr const char* kRuxeFolderName = "/RUXE";
constexpr std::uint32_t kInstallerLockType = 0;

void setVerbosity() { Logger::getInstance()->setVerbosity(4, "KPS", nullptr); }

// Ties the pool to the scope, so each early return releases it too.
struct PoolScope {
  PoolScope() : pool(utilCreateAutoreleasePool()) {}
  ~PoolScope() { utilReleaseAutoreleasePool(pool); }
  AutoreleasePool* pool;
};

}  // namespace

KPSStatus syncFromPathToSFZ(const char* fromPath, platform::Env& env) {
  const PoolScope pool;
  // The two functions call each other, but not endlessly: syncMRBToSFZ fails on an empty path and
  // so comes back here only with a non-empty one.
  if (fromPath == nullptr || *fromPath == '\0') return syncMRBToSFZ(env);
  setVerbosity();
  log::info("ENTER ::kps_syncFromPathToSFZ");
  if (isTrustedZQUMarkerPresent()) (void)utilSetDefaultFolderPermissions(env);
  std::string database = fromPath;
  (void)ruxe::FileUtils::appendPathComponent(database, "kps.db");  // always true
  // A source without a database is a success, and it ends here before a folder is made or a lock
  // taken.
  if (!ruxe::FileUtils::exists(database)) {
    log::info("From path is empty ... So nothing to copy from path to sfz.");
    return KPS_STATUS_SUCCESS;
  }
  std::string sfz;
  if (!ruxe::FileUtils::getFolderPath(ruxe::kQuilletUtilitiesFolder, sfz)) {
    log::fatal("Error in constructing sfz path.");
    return KPS_STATUS_ERROR;
  }
  std::string common;
  if (!ruxe::FileUtils::getFolderPath(ruxe::kLocalVelmoFolder, common)) {
    log::fatal("Failed to construct Velmo commmon files path.");
    return KPS_STATUS_ERROR;
  }
  if (!makeDirectoryPath(common.c_str(), kCommonFolderOwner, kCommonFolderGroup, kCommonFolderMode,
                         env)) {
    log::fatal("Error in makeDirectoryPath (%s) with permissions S_IRWXU|S_IRWXG|S_IROTH|S_IXOTH.",
               common.c_str());
    return KPS_STATUS_FOLDER_NOT_CREATED;
  }
  InstallLockEntry entry;
  KPSStatus status = acquireInstallationLock(&entry, kInstallerLockType, nullptr, true);
  if (status != KPS_STATUS_SUCCESS) {
    log::error("Failed to acquire SFZ Lock.");
    releaseInstallationLockEntry(&entry);
    return status;
  }
  // The common-files folder stays locked against other writers up to the owner changes.
  FolderLock folderLock;
  status = folderLock.acquire(sfz);
  if (status != KPS_STATUS_SUCCESS) {
    releaseInstallationLockEntry(&entry);
    return status;
  }
  crashPoint(kCrashCommonSyncAfterLock, "");
  // Read once, so that the privileged sync and the owner changes below follow the same answer.
  const bool root = ::geteuid() == 0;
  if (!utilTerminateVQLNotifierWorkflows(env)) {
    log::fatal("Failed Terminating notification workflows running from SFZ...");
    status = KPS_STATUS_NOTIFIERS_NOT_ENDED;
  } else {
    log::info("Terminated existing notification workflows running from SFZ...");
    SyncOptions options;
    options.privileged = root;
    status = syncFromPathToPath(fromPath, sfz.c_str(), options, env);
  }
  crashPoint(kCrashCommonSyncAfterSync, "");
  // After a failed or partial sync the owners stay as they are.
  if (status == KPS_STATUS_SUCCESS && root) {
    (void)utilChangeOwnerRecursively(common + kRuxeFolderName, env);
    (void)utilChangeOwnerRecursively(sfz, env);
  }
  crashPoint(kCrashCommonSyncAfterOwners, "");
  releaseInstallationLockEntry(&entry);
  return status;
}

KPSStatus syncMRBToSFZ(platform::Env& env) {
  setVerbosity();
  log::info("ENTER ::kps_syncMRBToSFZ \n");
  std::string mrb;
  if (!ruxe::FileUtils::getFolderPath(ruxe::kConsoleUserTKAppFolder, mrb) || mrb.empty()) {
    log::fatal("Error in constructing mrb and sfz.");
    return KPS_STATUS_ERROR;
  }
  return syncFromPathToSFZ(mrb.c_str(), env);
}

}  // namespace kps

#include "install/InstallWorkflow.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/KpsLog.h"
#include "framework/logging/Logger.h"
#include "framework/util/FileUtils.h"
#include "framework/util/ProcessUtils.h"
#include "install/AssetPlacement.h"
#include "install/CrashPoints.h"
#include "install/FolderLock.h"
#include "install/FolderSync.h"
#include "install/InstallRecovery.h"
#include "install/ProcessControl.h"
#include "install/InstallMode.h"
#include "install/InstallTimings.h"
#include "install/InstallUtils.h"
#include "install/InstalledKpsx.h"
#include "install/MergeLocation.h"
#include "install/Modifiers.h"
#include "install/PackagePaths.h"
#include "install/PackageRecords.h"
#include "install/PackageSignatureValidation.h"
#include "install/PostInstall.h"
#include "install/RemovalList.h"
#include "model/PackageSetInstallationInfo.h"
#include "libref/Journal.h"
#include "libref/KPSInstallResult.h"

namespace kps {
namespace {

constexpr std::uint32_t kIpcPhase = static_cast<std::uint32_t>(ProgressPhase::BeforeIpcPackage);

PackageInstallationInfo* installationInfo(const std::unique_ptr<PackageInfo>& entry) {
  return dynamic_cast<PackageInstallationInfo*>(entry.get());
}

// The leading decimal digits of text as a signed 64-bit number; 0 without digits.
std::int64_t leadingNumber(const std::string& text) {
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    if (value > (INT64_MAX - (c - '0')) / 10) return INT64_MAX;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The folder whose packages' installation files an upgrade looks for the old modifier in:
// the installer application's, the desktop application's or the shared components' folder; a
// caller's folder has none.
bool oldPackagesFolder(KPSPathType pathType, std::string& out) {
  switch (pathType) {
    case KPS_PATH_TYPE_VQL:
      return ruxe::FileUtils::getFolderPath(ruxe::kQuilletUtilitiesFolder, out);
    case KPS_PATH_TYPE_VCA:
      return ruxe::FileUtils::getFolderPath(ruxe::kCirrovaUtilitiesFolder, out);
    case KPS_PATH_TYPE_VHT: return ruxe::FileUtils::getFolderPath(ruxe::kHearthFolder, out);
    default: return false;
  }
}

// The installed version's installation file, beside its payload; empty when there is no folder
// for the reference's kind or the row's location leaves it.
std::string oldKpsxPath(const KPSLibraryRef& ref, const PackageInfo& installed) {
  std::string folder;
  std::string packageFolder;
  if (!oldPackagesFolder(ref.pathType, folder) ||
      !packageFolderInSet(folder, installed.targetLocation, "Running the old package's modifier",
                          packageFolder)) {
    return std::string();
  }
  return findInstalledKpsx(packageFolder, installed.name);
}

// One package's installation, steps P3 to P14.
class PackageInstaller {
 public:
  PackageInstaller(KPSLibraryRef* ref, PackageInstallationInfo* package, platform::Env& env)
      : ref_(ref), set_(ref->packageSet), package_(package), env_(env) {}

  // The package's status; *reachedJournal := it got as far as its journal row.
  KPSStatus run(bool& reachedJournal);

 private:
  KPSStatus fail(KPSStatus status, JournalRecord& journal, bool undoPlacement);
  // Writes the package's "try" row and, before anything is moved, the record of the backup the
  // placement will make; false when either was not written (nothing has been changed then).
  bool writeJournalRows(JournalRecord& journal);
  void endProcesses(const KpsaInfo& variant);
  void reinstateOldPackage();

  KPSLibraryRef* const ref_;
  PackageSetInstallationInfo* const set_;
  PackageInstallationInfo* const package_;
  platform::Env& env_;
  PackageInfo installed_;
  std::string oldKpsx_;  // set once the old package's uninstall modifier has run
  std::string backup_;
  JournalRecord backupRecord_{std::string(), std::string(), InstallMode::None, std::string(),
                              std::string()};
};

bool PackageInstaller::writeJournalRows(JournalRecord& journal) {
  (void)journal.commit(&ref_->db, kJournalStatusTry);
  if (!journal.written()) {
    log::fatal("The journal row of %s was not written: the package is not installed",
               package_->name.c_str());
    return false;
  }
  if (backup_.empty()) return true;
  backupRecord_ =
      recordKeptFolder(package_->name, journal.columns().at("uid"), kKeptFolderBackup, backup_);
  (void)backupRecord_.commit(&ref_->db, kJournalStatusTry);
  if (backupRecord_.written()) return true;
  log::fatal("The backup of %s was not recorded: the package is not installed",
             package_->name.c_str());
  (void)journal.commit(&ref_->db, kJournalStatusFail);
  return false;
}

void PackageInstaller::endProcesses(const KpsaInfo& variant) {
  if (variant.appsToBeTerminated.empty()) return;
  std::string folder;
  if (!packageFolderInSet(ref_->folder, package_->targetLocation, "Ending the package's processes",
                          folder)) {
    return;
  }
  for (const std::string& name : variant.appsToBeTerminated) {
    // Only processes that run from inside the package's own folder.
    const int ended = ruxe::ProcessUtils::killMatchingProcesses(name, folder + "/", false, "");
    if (ended > 0) log::info("Process %s killed", name.c_str());
    if (ended < 0) log::error("Some error occured killing process: %s", name.c_str());
  }
}

void PackageInstaller::reinstateOldPackage() {
  if (oldKpsx_.empty() || !ruxe::FileUtils::exists(oldKpsx_)) return;
  log::info("Running the install modifier of the restored package %s again", oldKpsx_.c_str());
  const KPSStatus status = executeModifier(oldKpsx_, false, true, env_);
  if (status != KPS_STATUS_SUCCESS) {
    log::error("installmodifier of the restored package %s failed: %s", oldKpsx_.c_str(),
               statusName(status));
  }
}

KPSStatus PackageInstaller::fail(KPSStatus status, JournalRecord& journal, bool undoPlacement) {
  if (!rollbackIfOpen(ref_->db, kInstallPackageTransactionName)) {
    log::fatal("Error Failed RoleBack transaction");
  }
  if (undoPlacement) {
    (void)undoAssetPlacement(set_, *package_, installed_.targetLocation, backup_, env_);
  }
  (void)journal.commit(&ref_->db, kJournalStatusFail);  // a failed write is logged there
  // The backup is back in its place (or was never made); should the restore have failed, the
  // log names the folder that holds the old version.
  forgetKeptFolder(ref_->db, backupRecord_);
  reinstateOldPackage();
  return status;
}

KPSStatus PackageInstaller::run(bool& reachedJournal) {
  updateInProgress = false;
  log::info("START install Package %s", package_->name.c_str());
  if (isPackageInIBlendMap(set_, *package_)) {
    // A package taken over from the merge location counts as handled for the post-install.
    reachedJournal = true;
    return syncPackageFromIBlendLocation(ref_, package_->name, env_);
  }
  KPSStatus status = KPS_STATUS_SUCCESS;
  const KpsaInfo* variant = selectedKpsaInfo(*package_, status);
  if (variant == nullptr) return status;
  if (package_->name == kIPCPackageName && set_->progressCallback != nullptr) {
    (void)set_->progressCallback(set_, kIpcPhase);  // a report only; the answer is not used
  }

  int mode = kInstallModeNotInstalled;
  (void)getPackageInstallMode(package_->name, package_->version, ref_->installedPackages, mode,
                              installed_);  // always true
  if (!utilDirectoryExists(joinPackageLocation(ref_->folder, package_->targetLocation))) {
    mode = kInstallModeNotInstalled;
  }
  if (mode == kInstallModeSameVersion || mode == kInstallModeOlder) {
    log::info(
        "Package name %s, package version %s is a Old Package, a newer package is "
        "installed in the system.",
        package_->name.c_str(), package_->version.c_str());
    deleteSetAsideFolders(ref_, package_->name, env_);  // the package is in place
    return KPS_STATUS_SUCCESS;
  }
  // Counted only for a package that is installed from its asset, and its processes ended only
  // then: a skipped package changes nothing.
  set_->processedAssetBytes += static_cast<std::uint64_t>(leadingNumber(variant->assetsSize));
  endProcesses(*variant);
  if (mode == kInstallModeUpgrade) {
    updateInProgress = true;
    const std::string oldKpsx = oldKpsxPath(*ref_, installed_);
    if (!oldKpsx.empty() && ruxe::FileUtils::exists(oldKpsx)) {
      status = executeModifier(oldKpsx, true, true, env_);
      if (status != KPS_STATUS_SUCCESS) {
        log::error("uninstallmodifier of Package of file %s. failed during upgrade workflow",
                   package_->kpsxPath.c_str());
        return status;
      }
      oldKpsx_ = oldKpsx;
    }
  }

  reachedJournal = true;
  JournalRecord journal(
      package_->name, package_->packageId,
      mode == kInstallModeUpgrade ? InstallMode::Upgrade : InstallMode::NewInstall, variant->type,
      package_->version);
  // The backup's name is chosen and recorded before the transaction, whose roll-back would
  // take the record with it.
  if (!plannedBackupPath(*set_, *package_, installed_.targetLocation, backup_, env_)) {
    return KPS_STATUS_BACKUP_FAILED;
  }
  if (!writeJournalRows(journal)) return KPS_STATUS_ERROR;
  crashPoint(kCrashAfterJournalRow, package_->name);
  if (!ref_->db.beginTransaction(kInstallPackageTransactionName)) {
    log::fatal("ERROR Failed to beging transaction InsertRecord.");
    return fail(KPS_STATUS_ERROR, journal, false);
  }
  crashPoint(kCrashAfterBegin, package_->name);
  status = deletePackageRecords(ref_->db, installed_.packageId);
  if (status == KPS_STATUS_SUCCESS) status = InsertRecords(ref_->db, *package_);
  if (status == KPS_STATUS_SUCCESS) {
    crashPoint(kCrashAfterRows, package_->name);
    // On failure the placement has put the old files back itself.
    status = copyAssetsToDestination(set_, package_, installed_.targetLocation, &backup_, env_);
  }
  if (status == KPS_STATUS_SUCCESS) crashPoint(kCrashAfterPlacement, package_->name);
  if (status != KPS_STATUS_SUCCESS) return fail(status, journal, false);

  if (set_->legacyInstallation) {
    // Before the commit, so a package whose modifier fails is never recorded as installed.
    std::string folder;
    if (packageFolderInSet(set_->installPath, package_->targetLocation, "Running the modifier",
                           folder) &&
        !installedKpsxPath(folder, package_->name).empty()) {
      status = executeModifier(installedKpsxPath(folder, package_->name), false, true, env_);
    } else {
      status = KPS_STATUS_ERROR;
    }
    if (status != KPS_STATUS_SUCCESS) {
      log::error("installmodifier of Package of file %s. failed during install workflow",
                 package_->kpsxPath.c_str());
      return fail(status, journal, true);
    }
    crashPoint(kCrashAfterModifier, package_->name);
  }
  if (!ref_->db.endTransaction(kInstallPackageTransactionName)) {
    log::fatal("ERROR in Committing transaction InsertRecord.");
    return fail(KPS_STATUS_ERROR, journal, true);
  }
  log::info("SUCCESS installPackage at file '%s'", package_->kpsxPath.c_str());
  log::info("SUCCESS install Package %s", package_->name.c_str());
  crashPoint(kCrashAfterCommit, package_->name);
  if (!backup_.empty()) {
    log::info("Trying to delete back up folder");
    if (env_.removeTreeBelow(normalFolder(set_->installPath), backup_) != 0) {
      log::error("Back up folder %s not deleted", backup_.c_str());  // left as it is
    }
    forgetKeptFolder(ref_->db, backupRecord_);
  }
  crashPoint(kCrashAfterBackupDeleted, package_->name);
  (void)journal.commit(&ref_->db, kJournalStatusSuccess);  // a failed write is logged there
  deleteSetAsideFolders(ref_, package_->name, env_);
  return KPS_STATUS_SUCCESS;
}

void recordFailure(const PackageInstallationInfo& package, KPSStatus status) {
  std::string component;
  if (package.kpsxPath.find('/') != std::string::npos) {
    (void)ruxe::FileUtils::getLastPathComponent(package.kpsxPath, component);  // always true
  }
  KPSInstallResult& result = KPSInstallResult::getInstance();
  result.setParam(kParamSubErrorComponent, component.c_str());
  result.setParamInt(kParamSubErrorCode, status);
  log::fatal("package installation failed and the return code was %d ", status);
}

// Steps 5.1 to 5.4 for one reference.
KPSStatus installSet(KPSLibraryRef* ref, platform::Env& env) {
  if (ref->pathType == KPS_PATH_TYPE_VQL) {
    if (!utilTerminateVQLNotifierWorkflows()) {
      log::fatal("Failed Terminating notification workflows running from SFZ...");
      return KPS_STATUS_NOTIFIERS_NOT_ENDED;
    }
    if (!utilForceKillVQLRelatedProcesses()) {
      log::fatal("utilForceKillVQLRelatedProcesses failed...Trying again after sleep");
      std::this_thread::sleep_for(std::chrono::milliseconds(installTimings().forceKillRetryMs));
      (void)utilForceKillVQLRelatedProcesses();  // whatever it answers, the set goes on
    }
  }
  PackageSetInstallationInfo* set = ref->packageSet;
  bool vcacSeen = false;
  bool anyJournaled = false;
  for (const auto& entry : set->packages) {
    PackageInstallationInfo* package = installationInfo(entry);
    if (package == nullptr) continue;
    if (package->name == kVCACPackageName) vcacSeen = true;
    if (set->stagedTargetPath.empty() && package->kpsxPath.empty()) continue;
    bool reachedJournal = false;
    const KPSStatus status = PackageInstaller(ref, package, env).run(reachedJournal);
    anyJournaled = anyJournaled || reachedJournal;
    if (status != KPS_STATUS_SUCCESS) {
      recordFailure(*package, status);
      return status;
    }
  }
  if (anyJournaled) {
    const KPSStatus status = _kps_postInstallIBlendPackages(ref, vcacSeen, env);
    if (status != KPS_STATUS_SUCCESS) {
      log::fatal("package post installation operation  failed and the return code was %d ", status);
      return status;
    }
  }
  KPSInstallResult::getInstance().addInstalledRef(ref);
  (void)uninstallPackagesOfRemovalList(ref, set->uninstallPackages, env);  // its result is not used
  return KPS_STATUS_SUCCESS;
}

void releaseLocksOfType(std::vector<InstallLockEntry>* locks, KPSPathType pathType) {
  if (locks == nullptr) return;
  for (InstallLockEntry& entry : *locks) {
    if (entry.type == static_cast<std::uint32_t>(pathType)) (void)releaseInstallationLock(&entry);
  }
}

// Empties the install result's lists when the workflow returns, so no reference that the
// drivers free afterwards stays reachable through it.
struct RefListsCleaner {
  ~RefListsCleaner() { KPSInstallResult::getInstance().clearRefs(); }
};

}  // namespace

KPSStatus installPackages(KPSLibraryRef** refs, KPSProgressCallback clientCallback,
                          std::uint64_t* outReqSizeToInstallApplication,
                          std::vector<InstallLockEntry>* locks, platform::Env& env) {
  std::vector<KPSLibraryRef*> list;
  for (KPSLibraryRef** at = refs; at != nullptr && *at != nullptr; ++at) {
    if (!isValidLibraryRef(*at)) return KPS_STATUS_INVALID_LIBRARY_REF;
    list.push_back(*at);
  }
  if (outReqSizeToInstallApplication == nullptr) {
    log::error("Invalid NULL argument 'outReqSizeToInstallApplication'");
    return KPS_STATUS_INVALID_ARGUMENTS;
  }
  // Every set folder stays locked until the workflow returns, its recovery included.
  FolderLockSet folderLocks;
  for (KPSLibraryRef* ref : list) {
    if (ref->packageSet == nullptr) {
      log::error("Library reference on %s has no package set attached", ref->folder.c_str());
      return KPS_STATUS_INVALID_ARGUMENTS;
    }
    for (const std::string* folder : {&ref->folder, &ref->packageSet->installPath}) {
      if (folder->empty()) continue;
      const KPSStatus locked = folderLocks.acquire(*folder);
      if (locked != KPS_STATUS_SUCCESS) return locked;
    }
  }
  for (KPSLibraryRef* ref : list) {
    // What a killed earlier run left is put right before anything is backed up again; a killed
    // sync into the same folder first, as its steps name the folders as they were before.
    KPSStatus recovered = recoverInterruptedSync(ref->folder, env);
    if (recovered == KPS_STATUS_SUCCESS) recovered = recoverInterruptedInstallations(ref, env);
    if (recovered != KPS_STATUS_SUCCESS) return recovered;
  }

  log::info("Checking installation space required for application");
  std::uint64_t total = 0;
  for (KPSLibraryRef* ref : list) {
    std::uint64_t required = 0;
    const KPSStatus status = kps_haveEnoughDiskSpaceToInstallPackages(ref, &required, env);
    if (status != KPS_STATUS_SUCCESS) return status;
    *outReqSizeToInstallApplication += required;
    total += required;
  }
  log::info("Total installation space required for application: %llu",
            static_cast<unsigned long long>(total));

  KPSInstallResult& result = KPSInstallResult::getInstance();
  const RefListsCleaner cleaner;
  result.clientCallback = clientCallback;
  result.clearRefs();
  result.setInstallingRefs(list);
  for (KPSLibraryRef* ref : list) ref->packageSet->progressCallback = onInstallProgress;

  log::info("Executing Velmo Pristine Validation for all the packages");
  for (KPSLibraryRef* ref : list) {
    for (const auto& entry : ref->packageSet->packages) {
      const PackageInstallationInfo* package = installationInfo(entry);
      if (package == nullptr || package->kpsxPath.empty()) continue;
      if (!validatePackageSignature(*package)) {
        log::error("Velmo Pristine Validation FAILED for package: '%s'", package->kpsxPath.c_str());
        return KPS_STATUS_SIGNATURE_VALIDATION_FAILED;
      }
    }
  }
  log::info("Velmo Pristine Validation PASSED for all the packages");
  log::info("Starting installation for all the packages");

  for (KPSLibraryRef* ref : list) {
    const KPSStatus status = installSet(ref, env);
    releaseLocksOfType(locks, ref->pathType);
    if (status != KPS_STATUS_SUCCESS) return status;
  }
  log::info("End installation for all the packages");
  return KPS_STATUS_SUCCESS;
}

}  // namespace kps

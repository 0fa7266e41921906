/*
 * Removes installed packages so that the folders on disk and the database rows change together or
 * are put back together. The public entry point settles which library reference to use and hands
 * over to _kps_uninstall_mapped_packages, which takes the folder locks, repairs what earlier runs
 * left, makes an empty backup root and opens the transaction. For each row it then copies the
 * folder to the backup, deletes the folder and deletes the rows. The folders and backups lists are
 * filled in step and drive the roll-back. The backup root is deleted only after the commit, so a
 * killed run leaves enough behind for restoreInterruptedUninstall to work with.
 */
#include "install/PackageUninstall.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include "core/KpsLog.h"
#include "database/KpsSchema.h"
#include "database/ResultSet.h"
#include "framework/util/FileUtils.h"
#include "install/CrashPoints.h"
#include "install/FolderLock.h"
#include "install/FolderSync.h"
#include "install/InstallUtils.h"
#include "install/PackagePaths.h"
#include "install/PackageRecords.h"
#include "model/PackageSetInstallationInfo.h"
#include "platform/FileOps.h"
#include "libref/KPSInstallResult.h"

namespace kps {
namespace {

constexpr const char* kPackageIdColumn = "packageid";
constexpr const char* kTargetLocationColumn = "target_location";
// The highest number tried as a suffix when a leftover backup root is moved aside.
constexpr int kLeftoverNames = 1000;

bool isFolder(const std::string& path, platform::Env& env) {
  struct stat info {};
  return env.statPath(path, info) == 0 && S_ISDIR(info.st_mode);
}

// A folder that cannot be opened counts as not empty. prepareBackupRoot therefore moves it aside
// and does not delete contents it could not see.
bool folderIsEmpty(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  bool empty = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

// Every entry below folder as "relative path|mode|content or link text".
bool treeEntries(const std::string& folder, const std::string& relative, std::set<std::string>& out,
                 platform::Env& env) {
  // relative is "" at the top and otherwise starts with "/", so a file a.txt with mode 0644 and
  // the text "hi" becomes "/a.txt|33188|hi" (octal 100644 is 33188). The paths leave out the root
  // folder, which is what makes a package folder and its backup comparable. File contents are held
  // in memory whole. On false, out may be partly filled and must not be compared.
  std::vector<std::string> names;
  if (!platform::listFolderNames(folder + relative, names)) return false;
  for (const std::string& name : names) {
    const std::string rel = relative + "/" + name;
    const std::string path = folder + rel;
    struct stat info {};
    if (env.statPath(path, info) != 0) return false;
    std::string line = rel + "|" + std::to_string(info.st_mode) + "|";
    if (S_ISREG(info.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      if (!in) return false;
      line.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else if (S_ISLNK(info.st_mode)) {
      char target[4096];
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      if (n < 0) return false;
      line.append(target, static_cast<std::size_t>(n));
    }
    // A folder gets a line too, with nothing after its mode, so an empty subfolder also counts in
    // the comparison.
    out.insert(line);
    if (S_ISDIR(info.st_mode) && !treeEntries(folder, rel, out, env)) return false;
  }
  return true;
}

// Removes the empty folders below and at path, deepest first (links are not followed).
void removeEmptyFolders(const std::string& path, platform::Env& env) {
  struct stat info {};
  if (env.statPath(path, info) != 0 || !S_ISDIR(info.st_mode)) return;
  std::vector<std::string> names;
  if (!platform::listFolderNames(path, names)) return;
  // The children go first, because a folder can only be removed once it is empty.
  for (const std::string& name : names) removeEmptyFolders(path + "/" + name, env);
  (void)env.removePath(path);  // ENOTEMPTY for a folder that still holds something
}

// A fresh, empty backup root. One that an interrupted run left with contents may hold the only
// copy of deleted package folders: it moves aside to "kps_bkp.<N>" and stays.
bool prepareBackupRoot(const std::string& base, const std::string& backupRoot, platform::Env& env) {
  struct stat info {};
  if (env.statPath(backupRoot, info) == 0) {
    if (S_ISDIR(info.st_mode) && !folderIsEmpty(backupRoot)) {
      bool kept = false;
      for (int n = 1; n <= kLeftoverNames && !kept; ++n) {
        const std::string aside = backupRoot + "." + std::to_string(n);
        // The rename fails when the target name exists, so an older leftover is never overwritten:
        // with kps_bkp.1 and kps_bkp.2 present, the third try gives kps_bkp.3. An error other than
        // a taken name would not be cured by the next number and ends the attempt.
        const int error = env.renameNoReplace(backupRoot, aside);
        if (error == 0) {
          log::warn("A backup folder %s of an interrupted uninstall holds data: kept as %s",
                    backupRoot.c_str(), aside.c_str());
          kept = true;
        } else if (error != EEXIST && error != ENOTEMPTY) {
          return false;
        }
      }
      // All the names are taken. The uninstall stops here, because going on would mean deleting or
      // mixing into the old backups.
      if (!kept) return false;
    } else if (env.removeTreeBelow(base, backupRoot) != 0) {  // empty folder, file or link
      return false;
    }
  }
  return env.makeFolder(backupRoot, 0755) == 0;
}

// Copies every backup back onto its package folder, then removes the backup from base down.
// False at the first copy that fails.
bool _MergeDstFolderBySrcFolder(const std::string& base, const std::vector<std::string>& folders,
                                const std::vector<std::string>& backups, platform::Env& env) {
  // folders[i] and backups[i] belong to the same package. Each backup is deleted as soon as it is
  // copied back, so after a failure the backup root holds the package that failed and those not
  // yet tried.
  for (std::size_t i = 0; i < folders.size() && i < backups.size(); ++i) {
    if (!utilCopySrcFolderToDstFolder(backups[i], folders[i], env)) {
      log::fatal("_MergeDstFolderBySrcFolder: Failed to restore the folder");
      return false;
    }
    (void)env.removeTreeBelow(base, backups[i]);  // the backup root goes as a whole below
  }
  return true;
}

// Undoes a run after the transaction was opened: the rows first, then the folders. It returns the
// status it was given, so the caller sees the failure that started the roll-back and not a later
// one. A failed database roll-back is only logged, and the folders are still restored.
KPSStatus _kps_uninstallRollBack(KPSLibraryRef* ref, const std::vector<std::string>& folders,
                                 const std::vector<std::string>& backups, const std::string& base,
                                 const std::string& backupRoot, KPSStatus status,
                                 platform::Env& env) {
  if (!rollbackIfOpen(ref->db, kUninstallTransactionName)) {
    log::error("_kps_uninstallRollBack: sqlite transaction not rolledback.");
  }
  if (!_MergeDstFolderBySrcFolder(base, folders, backups, env)) {
    // The backup root now holds the only copy of what was not restored: it stays.
    log::error("_kps_uninstallRollBack:Failed to restore the packages");
    log::error("The backups stay in %s", backupRoot.c_str());
    return status;
  }
  if (env.removeTreeBelow(base, backupRoot) != 0) {
    log::error("_kps_uninstallRollBack: Backup folder not deleted.");
  }
  return status;
}

// Removes the package's folder from the set folder base down, never through a link on the way.
KPSStatus _kps_uninstall_package(KPSSqlite& db, const std::string& packageId,
                                 const std::string& base, const std::string& folder,
                                 platform::Env& env) {
  log::debug("_kps_uninstall_package: START uninstallPackage having package id : %s",
             packageId.c_str());
  // A count of 0 means that no row has this id; a negative count means that the query itself
  // failed, which must not be reported as "not installed".
  const int count = getSamePackageInstalledCount(db, packageId);
  if (count == 0) {
    log::info(" _kps_uninstallPackage :package (%s) is not installed on the machine ",
              packageId.c_str());
    return KPS_STATUS_PACKAGE_NOT_INSTALLED;
  }
  if (count < 0) return KPS_STATUS_ERROR;
  // A folder that is already gone is only a warning: the rows are still deleted, so a package
  // whose files were removed by hand can be uninstalled.
  if (!isFolder(folder, env)) {
    log::warn("_kps_uninstall_package: Folder path - %s doesn't exist", folder.c_str());
  } else if (env.removeTreeBelow(base, folder) != 0) {
    log::fatal("_kps_uninstall_package: Failed to delete the folder - %s", folder.c_str());
    return KPS_STATUS_PACKAGE_FOLDER_NOT_DELETED;
  }
  crashPoint(kCrashUninstallAfterFolderRemoved, packageId);
  // The rows go after the folder, inside the caller's open transaction. If the process dies in
  // between, the rows come back with the transaction, and restoreInterruptedUninstall needs them
  // to find the folder and its backup.
  const KPSStatus status = deletePackageRecords(db, packageId);
  if (status == KPS_STATUS_SUCCESS) crashPoint(kCrashUninstallAfterRowsDeleted, packageId);
  return status;
}

}  // namespace

// Call this under the folder lock and before prepareBackupRoot, which moves aside whatever is
// still in the backup root. One package that cannot be restored does not stop the others; it only
// turns the result to false.
bool restoreInterruptedUninstall(KPSLibraryRef* ref, const std::string& installFolder,
                                 platform::Env& env) {
  const std::string backupRoot = installFolder + "/" + kUninstallBackupFolderName;
  if (!isFolder(backupRoot, env) || folderIsEmpty(backupRoot)) return true;
  ResultSet rows(kPackageIdColumn, kTargetLocationColumn, nullptr);
  // The empty map selects every row, since it is not known which packages the killed run was
  // working on.
  if (!ref->db.getResultSetWithMapFromTableUnordered(ColumnMap(), kOperatorEquals, kJoinerOr,
                                                     schema::kPackageInstInfoTable, &rows)) {
    return false;
  }
  bool restored = true;
  // Removals walk down from the install folder, never through a link swapped into the path.
  const std::string base = normalFolder(installFolder);
  for (int row = 0; row < rows.getRowCount(); ++row) {
    std::string location;
    std::string folder;
    std::string backup;
    // The same location is resolved under both roots, so each backup is found at the path the
    // uninstall gave it. Rows without a usable location or without a backup are skipped and do not
    // count as failures.
    if (!rows.getValueByColumnName(kTargetLocationColumn, row, location) ||
        !packageFolderInSet(installFolder, location, "Restoring an interrupted uninstall",
                            folder) ||
        !packageFolderInSet(backupRoot, location, "Restoring an interrupted uninstall", backup) ||
        !isFolder(backup, env)) {
      continue;
    }
    std::set<std::string> inFolder;
    std::set<std::string> inBackup;
    // A missing package folder is read as an empty set, which makes it a folder whose removal had
    // begun as long as the backup has any entry.
    const bool folderRead = !isFolder(folder, env) || treeEntries(folder, "", inFolder, env);
    if (!folderRead || !treeEntries(backup, "", inBackup, env)) {
      log::error("An interrupted uninstall's backup %s cannot be compared: kept", backup.c_str());
      restored = false;
      continue;
    }
    // Both sets are sorted, as std::includes requires. Take a backup of 5 entries: a folder with 3
    // of them was being removed and is restored. With all 5 still there, or with 5 in the folder
    // and only 3 in the backup, the folder is whole. A folder with an entry the backup lacks, such
    // as a changed file, is also kept as it is.
    const bool removalBegun =
        inFolder.size() < inBackup.size() &&
        std::includes(inBackup.begin(), inBackup.end(), inFolder.begin(), inFolder.end());
    if (!removalBegun) {
      log::info("An interrupted uninstall left %s whole: its backup goes", folder.c_str());
      if (env.removeTreeBelow(base, backup) != 0) restored = false;
      continue;
    }
    log::warn("An interrupted uninstall had begun removing %s: restored from %s", folder.c_str(),
              backup.c_str());
    // The remains must go first, because the rename does not replace an existing folder. If either
    // step fails, the backup stays where it is.
    if (env.removeTreeBelow(base, folder) != 0 || env.renameNoReplace(backup, folder) != 0) {
      log::fatal("The folder %s was not restored; its backup stays in %s", folder.c_str(),
                 backup.c_str());
      restored = false;
    }
  }
  // Clears the parent folders of the backups just moved or deleted, and the root itself when
  // nothing is left in it. Backups that were kept hold their folders in place.
  removeEmptyFolders(backupRoot, env);
  return restored;
}

// Uninstalls every package whose row matches ids. The order of the steps matters: locks, sync
// recovery, uninstall recovery, new backup root, query, transaction. Up to the start of the
// transaction a failure simply returns; after it, each failure goes through rollBack.
KPSStatus _kps_uninstall_mapped_packages(KPSLibraryRef* ref, const ColumnMap& ids,
                                         platform::Env& env) {
  log::info("START uninstalling Packages...");
  // A reference made for this call alone has no set: its own folder holds the packages.
  std::string installFolder = ref->packageSet != nullptr && !ref->packageSet->installPath.empty()
                                  ? ref->packageSet->installPath
                                  : ref->folder;
  (void)ruxe::FileUtils::normalizePath(installFolder);
  log::info("Uninstalling At %s", installFolder.c_str());
  const std::string backupRoot = installFolder + "/" + kUninstallBackupFolderName;
  // Removals walk down from the install folder, never through a link swapped into the path.
  const std::string base = normalFolder(installFolder);
  // One writer in the folder from here to the end, its recoveries included.
  FolderLockSet folderLocks;
  // The database folder and the install folder can differ, and both are changed below, so both are
  // locked. A lock that is not obtained returns before anything on disk is touched.
  for (const std::string* folder : {&ref->folder, &installFolder}) {
    if (folder->empty()) continue;
    const KPSStatus locked = folderLocks.acquire(*folder);
    if (locked != KPS_STATUS_SUCCESS) return locked;
  }
  // A killed sync into the folder is finished or undone first: its steps name the folders as the
  // sync found them, and nothing may remove one before its backup is back.
  const KPSStatus synced = recoverInterruptedSync(ref->folder, env);
  if (synced != KPS_STATUS_SUCCESS) {
    log::error("_kps_uninstall_mapped_packages: an interrupted sync was not put right");
    return synced;
  }
  // This failure does not stop the uninstall: backups that could not be restored are still in the
  // backup root, and prepareBackupRoot moves them aside under another name.
  if (!restoreInterruptedUninstall(ref, installFolder, env)) {
    log::error("_kps_uninstall_mapped_packages: an interrupted uninstall was not put right");
  }
  if (!prepareBackupRoot(base, backupRoot, env)) {
    log::error(
        "_kps_uninstall_mapped_packages:Failed to create backup folder in the current "
        "directory");
    return KPS_STATUS_FOLDER_NOT_CREATED;
  }
  crashPoint(kCrashUninstallAfterBackupRoot, installFolder);
  ResultSet rows(kPackageIdColumn, kTargetLocationColumn, nullptr);
  if (!ref->db.getResultSetWithMapFromTableUnordered(ids, " == ", " OR ",
                                                     schema::kPackageInstInfoTable, &rows)) {
    log::fatal(
        "_kps_uninstall_mapped_packages:Failed to get data from the "
        "package_installation_info table");
    return KPS_STATUS_DATABASE_ERROR;
  }
  // With an empty map, no rows means there was nothing to remove, and the run ends as a success
  // with 0 packages. Only a request for particular packages reports "not installed".
  if (rows.getRowCount() == 0 && !ids.empty()) {
    log::info("_kps_uninstall_mapped_packages:No package records Found.");
    return KPS_STATUS_PACKAGE_NOT_INSTALLED;
  }
  if (!ref->db.beginTransaction(kUninstallTransactionName)) {
    log::fatal("ERROR Failed to begin transaction %s.", kUninstallTransactionName);
    return KPS_STATUS_ERROR;
  }
  crashPoint(kCrashUninstallAfterBegin, installFolder);
  std::vector<std::string> folders;
  std::vector<std::string> backups;
  // The lists are captured by reference, so the lambda sees each folder backed up so far at the
  // moment it is called.
  auto rollBack = [&](KPSStatus status) {
    return _kps_uninstallRollBack(ref, folders, backups, base, backupRoot, status, env);
  };
  for (int row = 0; row < rows.getRowCount(); ++row) {
    std::string packageId;
    std::string location;
    if (!rows.getValueByColumnName(kPackageIdColumn, row, packageId)) {
      log::error(
          "_kps_uninstall_mapped_packages:Failed to get packageid field from "
          "package_installation_info table");
      return rollBack(KPS_STATUS_DATABASE_ERROR);
    }
    if (!rows.getValueByColumnName(kTargetLocationColumn, row, location)) {
      log::error(
          "_kps_uninstall_mapped_packages:Failed to get target_location field from "
          "package_installation_info table");
      return rollBack(KPS_STATUS_DATABASE_ERROR);
    }
    log::info("Attempting to uninstall package id- %s - at path- %s", packageId.c_str(),
              location.c_str());
    std::string folder;
    std::string backup;
    // Both paths must be accepted before anything is copied or deleted. A refused location also
    // undoes the packages already removed in this run.
    if (!packageFolderInSet(installFolder, location, "Uninstalling the package", folder) ||
        !packageFolderInSet(backupRoot, location, "Backing up the package", backup)) {
      return rollBack(KPS_STATUS_PACKAGE_FOLDER_NOT_DELETED);
    }
    if (isFolder(folder, env)) {
      // A failed copy is not added to the lists. The package folder is still whole at this point,
      // and the roll-back must not copy an incomplete backup over it.
      if (!utilCopySrcFolderToDstFolder(folder, backup, env)) {
        log::fatal("_kps_uninstall_mapped_packages:Failed to back up the folders");
        log::info(
            "In _kps_uninstall_mapped_packages, utilBackupFolder failed. Empty list is "
            "returned from API.\n");
        KPSInstallResult::getInstance().setParam(kParamLockedFilesEmptyList, "DEFAULT_EMPTY");
        return rollBack(KPS_STATUS_BACKUP_FAILED);
      }
      // Recorded before the deletion starts, so a deletion that fails halfway is also repaired
      // from the backup.
      folders.push_back(folder);
      backups.push_back(backup);
      crashPoint(kCrashUninstallAfterBackup, packageId);
    }
    const KPSStatus status = _kps_uninstall_package(ref->db, packageId, base, folder, env);
    if (status != KPS_STATUS_SUCCESS) {
      log::fatal("_kps_uninstall_mapped_packages:Failed to uninstall the package - %s",
                 packageId.c_str());
      return rollBack(status);
    }
  }
  // A failed commit is handled like a failed package: the folders come back, and rollbackIfOpen
  // copes with a transaction that is no longer open.
  if (!ref->db.endTransaction(kUninstallTransactionName)) {
    log::fatal("ERROR in Committing transaction Failure.");
    return rollBack(KPS_STATUS_DATABASE_ERROR);
  }
  crashPoint(kCrashUninstallAfterCommit, installFolder);
  // Only now are the backups no longer needed. If the process dies before this line, the rows are
  // gone, so the next run restores nothing from these backups and moves them aside. A failure here
  // gets its own status although the packages are uninstalled.
  if (env.removeTreeBelow(base, backupRoot) != 0) {
    log::error("_kps_uninstall_mapped_packages: Backup folder not deleted.");
    return KPS_STATUS_LIBRARY_REF_NOT_FREED;
  }
  crashPoint(kCrashUninstallAfterBackupDeleted, installFolder);
  log::info("_kps_uninstall_mapped_packages: %d Packages successfully uninstalled",
            rows.getRowCount());
  return KPS_STATUS_SUCCESS;
}

// Works on the caller's reference or, when ref is null, on a temporary one made from pathType and
// customPath. With a given ref, those two arguments are not used.
KPSStatus kps_uninstallPackage(KPSPathType pathType, const char* customPath, const char* packageId,
                               KPSLibraryRef* ref, platform::Env& env) {
  if (packageId == nullptr) {
    log::error("kps_uninstallPackage: no package id");
    return KPS_STATUS_INVALID_ARGUMENTS;
  }
  KPSLibraryRef* temporary = nullptr;
  if (ref == nullptr) {
    const KPSStatus created = pathType == KPS_PATH_TYPE_CUSTOM
                                  ? createKPSInstance(&temporary, customPath, false, "")
                                  : kps_createLibraryRefWithType(&temporary, pathType, nullptr, "");
    // A creation that reports success but leaves no reference is turned into an error, so the null
    // pointer is not used below.
    if (created != KPS_STATUS_SUCCESS || temporary == nullptr) {
      log::fatal("kps_uninstallPackage:Failed to obtain kps library reference");
      return created != KPS_STATUS_SUCCESS ? created : KPS_STATUS_ERROR;
    }
    ref = temporary;
  } else if (!isValidLibraryRef(ref)) {
    return KPS_STATUS_INVALID_LIBRARY_REF;
  }
  const KPSStatus status =
      _kps_uninstall_mapped_packages(ref, ColumnMap{{kPackageIdColumn, packageId}}, env);
  // Only the temporary reference is freed; one passed in stays with the caller. A failed free is
  // reported only if the uninstall succeeded, so it never hides the uninstall's own error.
  if (temporary != nullptr && freeLibraryRef(&temporary) != KPS_STATUS_SUCCESS) {
    log::error("kps_uninstallPackage:Failed to Free the library reference...");
    if (status == KPS_STATUS_SUCCESS) return KPS_STATUS_LIBRARY_REF_NOT_FREED;
  }
  return status;
}

}  // namespace kps

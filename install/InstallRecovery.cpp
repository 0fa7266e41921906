#include "install/InstallRecovery.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "core/KpsLog.h"
#include "database/KpsSchema.h"
#include "database/ResultSet.h"
#include "install/InstallUtils.h"
#include "install/PackagePaths.h"
#include "libref/Journal.h"
#include "model/PackageSetInstallationInfo.h"
#include "platform/FileOps.h"

namespace kps {
namespace {

constexpr const char* kInterruptedSuffix = "_interrupted";
constexpr int kAsideNames = 1000;
// Every column of a journal row, so that a row is written back whole.
constexpr const char* kJournalColumns[] = {"pkg_name", "pkg_id",         "time_action", "action",
                                           "pkg_type", "current_status", "info",        "uid"};

bool present(platform::Env& env, const std::string& path) {
  struct stat info {};
  return env.statPath(path, info) == 0;
}

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string lastComponentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Moves a folder nobody's rows describe out of the way, under a name no backup rule deletes.
bool moveAside(const std::string& folder, platform::Env& env) {
  const std::string base = parentOf(folder) + "/." + lastComponentOf(folder) + kInterruptedSuffix;
  for (int n = 1; n <= kAsideNames; ++n) {
    const std::string aside = base + std::to_string(n);
    const int error = env.renameNoReplace(folder, aside);
    if (error == 0) {
      log::warn("The half-placed folder %s of an interrupted installation is kept as %s",
                folder.c_str(), aside.c_str());
      return true;
    }
    if (error != EEXIST && error != ENOTEMPTY) break;
  }
  log::error("The half-placed folder %s could not be moved aside", folder.c_str());
  return false;
}

class Recovery {
 public:
  Recovery(KPSLibraryRef* ref, platform::Env& env)
      : ref_(ref),
        env_(env),
        setFolder_(ref->packageSet != nullptr && !ref->packageSet->installPath.empty()
                       ? ref->packageSet->installPath
                       : ref->folder) {}

  KPSStatus run();

 private:
  KPSStatus recoverOne(ResultSet& journal, int row);
  // The location the set being installed gives the package; empty when it has none.
  std::string setLocation(const std::string& name) const;
  bool folderOf(const std::string& location, std::string& out) const {
    return !location.empty() &&
           packageFolderInSet(setFolder_, location, "Recovering an interrupted installation", out);
  }
  void markJournal(ResultSet& journal, int row, const char* status);

  KPSLibraryRef* const ref_;
  platform::Env& env_;
  const std::string setFolder_;
};

std::string Recovery::setLocation(const std::string& name) const {
  if (ref_->packageSet == nullptr) return std::string();
  for (const auto& entry : ref_->packageSet->packages) {
    if (entry != nullptr && entry->name == name) return entry->targetLocation;
  }
  return std::string();
}

void Recovery::markJournal(ResultSet& journal, int row, const char* status) {
  ColumnMap record;
  std::vector<std::string> columns;
  (void)journal.getColumnNames(columns);  // always true
  for (const std::string& column : columns) {
    std::string value;
    if (journal.getValueByColumnName(column, row, value)) record[column] = value;
  }
  record["current_status"] = status;
  if (!ref_->db.insertOrReplaceRecordWithMapIntoTable(record, schema::kJournalTable)) {
    log::error("The journal row of the interrupted installation of %s was not updated",
               record["pkg_name"].c_str());
  }
}

KPSStatus Recovery::recoverOne(ResultSet& journal, int row) {
  std::string name;
  std::string version;
  (void)journal.getValueByColumnName("pkg_name", row, name);
  (void)journal.getValueByColumnName("info", row, version);
  log::warn("Recovering the interrupted installation of %s %s in %s", name.c_str(), version.c_str(),
            setFolder_.c_str());

  ResultSet rows("version", "target_location", nullptr);
  if (!ref_->db.getResultSetWithMapFromTableUnordered(ColumnMap{{"name", name}}, kOperatorEquals,
                                                      kJoinerAnd, schema::kPackageInstInfoTable,
                                                      &rows)) {
    return KPS_STATUS_DATABASE_ERROR;
  }
  std::string rowVersion;
  std::string rowLocation;
  const bool hasRows = rows.getRowCount() > 0;
  if (hasRows) {
    (void)rows.getValueByColumnName("version", 0, rowVersion);
    (void)rows.getValueByColumnName("target_location", 0, rowLocation);
  }
  std::string oldFolder;
  std::string newFolder;
  const bool hasOld = hasRows && folderOf(rowLocation, oldFolder);
  std::string location = setLocation(name);
  if (location.empty()) location = rowLocation;
  const bool hasNew = folderOf(location, newFolder);

  if (hasRows && rowVersion == version) {
    // Committed: only the deletion of the backup and the last journal write were missing.
    if (hasOld) {
      for (const std::string& backup : utilNumberedBackups(oldFolder).all) {
        if (env_.removeTree(backup) != 0) log::error("Backup %s not deleted", backup.c_str());
      }
    }
    log::info("The installation of %s %s had committed: finished", name.c_str(), version.c_str());
    markJournal(journal, row, kJournalStatusSuccess);
    return KPS_STATUS_SUCCESS;
  }

  // Without a folder to look at nothing can be finished or undone here; the row stays "try" so
  // that a later run whose set locates the package still recovers its half-placed folder.
  if (!hasOld && !hasNew) {
    log::warn(
        "The folder of the interrupted installation of %s %s cannot be located: left for a "
        "later run",
        name.c_str(), version.c_str());
    return KPS_STATUS_SUCCESS;
  }

  // Rolled back: the old version's files go back where its rows say they are. Without rows the
  // placement backed up whatever lay at the new folder.
  const std::string backedUp = hasOld ? oldFolder : (hasNew ? newFolder : std::string());
  const NumberedBackups backups =
      backedUp.empty() ? NumberedBackups() : utilNumberedBackups(backedUp);
  if (!backups.newest.empty()) {
    if (env_.removeTree(backedUp) != 0 || !utilRestoreFolder(backups.newest, backedUp, env_)) {
      log::fatal("The backup %s of the interrupted installation of %s was not restored",
                 backups.newest.c_str(), name.c_str());
      return KPS_STATUS_BACKUP_FAILED;
    }
    log::info("Backup folder '%s' restored to '%s'", backups.newest.c_str(), backedUp.c_str());
  }
  // A new folder that no row describes and that no backup restored was made by the killed run.
  if (hasNew && newFolder != backedUp && present(env_, newFolder)) {
    if (!moveAside(newFolder, env_)) return KPS_STATUS_BACKUP_FAILED;
  } else if (hasNew && newFolder == backedUp && backups.newest.empty() && !hasRows &&
             present(env_, newFolder)) {
    if (!moveAside(newFolder, env_)) return KPS_STATUS_BACKUP_FAILED;
  }
  markJournal(journal, row, kJournalStatusFail);
  return KPS_STATUS_SUCCESS;
}

KPSStatus Recovery::run() {
  ResultSet journal(
      std::vector<std::string>(std::begin(kJournalColumns), std::end(kJournalColumns)));
  if (!ref_->db.getResultSetWithMapFromTableUnordered(
          ColumnMap{{"current_status", kJournalStatusTry}}, kOperatorEquals, kJoinerAnd,
          schema::kJournalTable, &journal)) {
    log::error("The journal of %s could not be read", ref_->folder.c_str());
    return KPS_STATUS_DATABASE_ERROR;
  }
  std::string newInstall;
  std::string upgrade;
  (void)getInstallModeName(InstallMode::NewInstall, newInstall);  // always true
  (void)getInstallModeName(InstallMode::Upgrade, upgrade);
  for (int row = 0; row < journal.getRowCount(); ++row) {
    // Only the package installations of this workflow; other operations recover their own.
    std::string action;
    (void)journal.getValueByColumnName("action", row, action);
    if (action != newInstall && action != upgrade) continue;
    const KPSStatus status = recoverOne(journal, row);
    if (status != KPS_STATUS_SUCCESS) return status;
  }
  return KPS_STATUS_SUCCESS;
}

}  // namespace

KPSStatus recoverInterruptedInstallations(KPSLibraryRef* ref, platform::Env& env) {
  if (ref == nullptr) return KPS_STATUS_INVALID_ARGUMENTS;
  return Recovery(ref, env).run();
}

}  // namespace kps

#include "install/InstallRecovery.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "core/KpsLog.h"
#include "database/KPSSqlite.h"
#include "database/KpsSchema.h"
#include "framework/util/FileUtils.h"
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

bool endsWithDigits(const std::string& text, std::size_t from) {
  if (from >= text.size()) return false;
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// True for a normalised path strictly below folder.
bool inside(const std::string& path, const std::string& folder) {
  const std::string base = normalFolder(folder);
  const std::string prefix = base == "/" ? base : base + "/";
  return normalFolder(path) == path && path.size() > prefix.size() &&
         path.compare(0, prefix.size(), prefix) == 0;
}

// ".<name>_interrupted<N>", whatever the folder it came from.
bool isAsideName(const std::string& path) {
  const std::string name = lastComponentOf(path);
  const std::size_t at = name.rfind(kInterruptedSuffix);
  return name.size() > 1 && name[0] == '.' && at != std::string::npos && at > 1 &&
         endsWithDigits(name, at + std::string(kInterruptedSuffix).size());
}

std::string setFolderOf(const KPSLibraryRef* ref) {
  return normalFolder(ref->packageSet != nullptr && !ref->packageSet->installPath.empty()
                          ? ref->packageSet->installPath
                          : ref->folder);
}

// The journal rows matching condition, whole.
std::vector<ColumnMap> journalRows(KPSSqlite& db, const ColumnMap& condition) {
  std::vector<ColumnMap> out;
  ResultSet rows(std::vector<std::string>(std::begin(kJournalColumns), std::end(kJournalColumns)));
  if (!db.getResultSetWithMapFromTableUnordered(condition, kOperatorEquals, kJoinerAnd,
                                                schema::kJournalTable, &rows)) {
    log::error("The journal could not be read");
    return out;
  }
  for (int i = 0; i < rows.getRowCount(); ++i) {
    ColumnMap row;
    if (rows.getRowAsMap(i, row)) out.push_back(row);
  }
  return out;
}

void forgetRecord(KPSSqlite& db, const ColumnMap& row) {
  const auto uid = row.find("uid");
  if (uid == row.end() || uid->second.empty() ||
      !db.deleteRecordWithMapFromTable(ColumnMap{{"uid", uid->second}}, schema::kJournalTable)) {
    log::error("The record of the folder %s was not removed from the journal",
               row.count("info") != 0 ? row.at("info").c_str() : "");
  }
}

class Recovery {
 public:
  Recovery(KPSLibraryRef* ref, platform::Env& env)
      : ref_(ref), env_(env), setFolder_(setFolderOf(ref)) {}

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
  // The backups the run of the row uid recorded for origin, only those that name a backup of it
  // inside the set folder.
  std::vector<ColumnMap> recordedBackups(const std::string& uid, const std::string& origin);
  bool moveAside(const std::string& name, const std::string& uid, const std::string& folder);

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

std::vector<ColumnMap> Recovery::recordedBackups(const std::string& uid,
                                                 const std::string& origin) {
  std::vector<ColumnMap> out;
  if (uid.empty() || origin.empty()) return out;
  for (ColumnMap& record :
       journalRows(ref_->db, ColumnMap{{"pkg_id", uid}, {"pkg_type", kKeptFolderBackup}})) {
    const std::string& path = record["info"];
    if (!inside(path, setFolder_) || !utilIsNumberedBackupOf(path, origin)) {
      log::error("The recorded backup '%s' is not a backup of %s in %s: not used", path.c_str(),
                 origin.c_str(), setFolder_.c_str());
      continue;
    }
    out.push_back(record);
  }
  return out;
}

// Moves a folder nobody's rows describe out of the way, under a name recorded first, so that
// it is deleted once the package is in place and never taken for anything else.
bool Recovery::moveAside(const std::string& name, const std::string& uid,
                         const std::string& folder) {
  const std::string base = parentOf(folder) + "/." + lastComponentOf(folder) + kInterruptedSuffix;
  JournalRecord record = recordKeptFolder(name, uid, kKeptFolderAside, std::string());
  for (int n = 1; n <= kAsideNames; ++n) {
    const std::string aside = base + std::to_string(n);
    if (present(env_, aside)) continue;
    (void)record.commitWithInfo(&ref_->db, kJournalStatusTry, aside);
    if (!record.written()) break;
    const int error = env_.renameNoReplace(folder, aside);
    if (error == 0) {
      (void)record.commit(&ref_->db, kJournalStatusSuccess);  // found by its kind either way
      log::warn("The half-placed folder %s of an interrupted installation is kept as %s",
                folder.c_str(), aside.c_str());
      return true;
    }
    if (error != EEXIST && error != ENOTEMPTY) break;
  }
  if (record.written()) forgetRecord(ref_->db, record.columns());
  log::error("The half-placed folder %s could not be moved aside", folder.c_str());
  return false;
}

KPSStatus Recovery::recoverOne(ResultSet& journal, int row) {
  std::string name;
  std::string version;
  std::string uid;
  (void)journal.getValueByColumnName("pkg_name", row, name);
  (void)journal.getValueByColumnName("info", row, version);
  (void)journal.getValueByColumnName("uid", row, uid);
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
    // Committed: only the deletion of the backup and the last journal write were missing. The
    // backup was taken of the old folder, or of what occupied the new one.
    for (const std::string* origin : {&oldFolder, &newFolder}) {
      for (const ColumnMap& record : recordedBackups(uid, *origin)) {
        const std::string& backup = record.at("info");
        if (env_.removeTreeBelow(setFolder_, backup) != 0) {
          log::error("Backup %s not deleted", backup.c_str());
          continue;
        }
        forgetRecord(ref_->db, record);
      }
    }
    log::info("The installation of %s %s had committed: finished", name.c_str(), version.c_str());
    markJournal(journal, row, kJournalStatusSuccess);
    deleteSetAsideFolders(ref_, name, env_);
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
  const std::string backedUp = hasOld ? oldFolder : newFolder;
  // A recorded backup that is not there was never made (the kill came first) or is back already:
  // the folder at its origin is then the one from before the run.
  const std::vector<ColumnMap> records = recordedBackups(uid, backedUp);
  bool restored = false;
  for (const ColumnMap& record : records) {
    const std::string& backup = record.at("info");
    if (!restored && present(env_, backup)) {
      if (env_.removeTreeBelow(setFolder_, backedUp) != 0 ||
          !utilRestoreFolder(backup, backedUp, env_)) {
        log::fatal("The backup %s of the interrupted installation of %s was not restored",
                   backup.c_str(), name.c_str());
        return KPS_STATUS_BACKUP_FAILED;
      }
      log::info("Backup folder '%s' restored to '%s'", backup.c_str(), backedUp.c_str());
      restored = true;
    }
    if (!present(env_, backup)) forgetRecord(ref_->db, record);
  }
  // A new folder that no row describes and that no backup restored was made by the killed run.
  if (hasNew && newFolder != backedUp && present(env_, newFolder)) {
    if (!moveAside(name, uid, newFolder)) return KPS_STATUS_BACKUP_FAILED;
  } else if (hasNew && newFolder == backedUp && records.empty() && !hasRows &&
             present(env_, newFolder)) {
    if (!moveAside(name, uid, newFolder)) return KPS_STATUS_BACKUP_FAILED;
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

JournalRecord recordKeptFolder(const std::string& name, const std::string& ownerUid,
                               const char* kind, const std::string& path) {
  return JournalRecord(name, ownerUid, InstallMode::None, kind, path);
}

void forgetKeptFolder(KPSSqlite& db, const JournalRecord& record) {
  if (record.written()) forgetRecord(db, record.columns());
}

void deleteSetAsideFolders(KPSLibraryRef* ref, const std::string& name, platform::Env& env) {
  if (ref == nullptr) return;
  const std::string setFolder = setFolderOf(ref);
  for (const ColumnMap& record :
       journalRows(ref->db, ColumnMap{{"pkg_name", name}, {"pkg_type", kKeptFolderAside}})) {
    const std::string& path = record.at("info");
    if (!inside(path, setFolder) || !isAsideName(path)) {
      log::error("The recorded folder '%s' is not one recovery set aside in %s: kept", path.c_str(),
                 setFolder.c_str());
      continue;
    }
    if (env.removeTreeBelow(setFolder, path) != 0) {
      log::error("The folder %s set aside by an interrupted installation was not deleted",
                 path.c_str());
      continue;
    }
    log::info("Deleted %s, set aside by an interrupted installation of %s", path.c_str(),
              name.c_str());
    forgetRecord(ref->db, record);
  }
}

KPSStatus recoverInterruptedInstallations(KPSLibraryRef* ref, platform::Env& env) {
  if (ref == nullptr) return KPS_STATUS_INVALID_ARGUMENTS;
  return Recovery(ref, env).run();
}

}  // namespace kps

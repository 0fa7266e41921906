/*
 * Finishes or undoes a folder swap that was cut short, using the recorded backup path and the
 * "try" rows in the folder's kps.db. A missing product folder is first moved back from its backup,
 * because the journal is read from the database inside that folder. Each open row then leads to
 * the install modifiers being run and the row being closed. The entry point for both products
 * takes every lock before it recovers anything. The row helpers let the swap write the rows that
 * recovery later reads.
 */
#include "workflows/StagedSwapRecovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "core/KpsLog.h"
#include "database/KPSSqlite.h"
#include "database/KpsSchema.h"
#include "database/ResultSet.h"
#include "framework/util/FileUtils.h"
#include "install/InstallUtils.h"
#include "install/Modifiers.h"
#include "install/RemovalList.h"
#include "platform/Env.h"

namespace kps {
namespace {

// A recovered row is written back whole from these columns, so one left out here would be missing
// from the replacing row.
constexpr const char* kJournalColumns[] = {"pkg_name", "pkg_id",         "time_action", "action",
                                           "pkg_type", "current_status", "info",        "uid"};

// Uses lstat, so a dangling link counts as present; a path that cannot be examined counts as
// absent.
bool present(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::string databaseOf(const std::string& folder) { return folder + "/kps.db"; }

// Runs the install modifiers of the installation at the set's real folder.
void registerInstallation(KPSPathType pathType, bool update) {
  // updateInProgress is shared state: it is changed for this one call and the caller's value is
  // put back.
  const bool saved = updateInProgress;
  updateInProgress = update;
  (void)kps_executeInstallModifersForInstalledPackages(false, nullptr, pathType);
  updateInProgress = saved;
}

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// A folder itself at path (a link is not one).
bool isPlainFolder(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

JournalRecord newSwapRow(const char* info) {
  return JournalRecord(kSwapJournalName, kSwapJournalName, InstallMode::None, kSwapJournalName,
                       info);
}

bool commitSwapRow(JournalRecord& row, const std::string& folder, const char* status) {
  // A folder without a database has no journal to update, which counts as success.
  if (!present(databaseOf(folder))) return true;
  KPSSqlite db;
  if (!db.initWithDBPath(databaseOf(folder).c_str(), false, "")) {
    log::error("The swap row of %s was not written", folder.c_str());
    (void)db.closeDB();
    return false;
  }
  (void)row.commit(&db, status);  // logs its own failure
  return db.closeDB();
}

KPSStatus recoverInterruptedSwap(const std::string& realFolder, KPSPathType pathType) {
  if (realFolder.empty()) return KPS_STATUS_SUCCESS;
  // Only the backup the swap recorded is the old installation; the record goes with it.
  const std::string backup = recordedSwapBackup(realFolder);
  // After this move the old kps.db is readable again, so a "{ replaced }" row still at "try" is
  // handled further down in the same run.
  if (!present(realFolder) && !backup.empty() && isPlainFolder(backup)) {
    log::warn("The product folder %s is missing: an interrupted swap left it in %s",
              realFolder.c_str(), backup.c_str());
    if (!utilRestoreFolder(backup, realFolder)) {
      log::fatal("The backup %s was not moved back to %s", backup.c_str(), realFolder.c_str());
      // Returns without clearing the record, so a later run can find the backup and try again.
      return KPS_STATUS_BACKUP_FAILED;
    }
    log::info("Backup folder '%s' restored to '%s'", backup.c_str(), realFolder.c_str());
  }
  // The backup is looked up when this is called, not when it is defined. While it still exists its
  // record stays; once it was moved back or deleted, the record goes.
  const auto clearRecord = [&] {
    if (backup.empty() || !present(backup)) clearSwapBackupRecord(realFolder);
  };
  if (!present(databaseOf(realFolder))) {
    clearRecord();
    return KPS_STATUS_SUCCESS;
  }

  // Rows are copied out and the read-only connection is closed before modifiers run and the
  // database is reopened for writing.
  std::vector<ColumnMap> unfinished;
  {
    KPSSqlite db;
    ResultSet rows(
        std::vector<std::string>(std::begin(kJournalColumns), std::end(kJournalColumns)));
    // Read-only: the look that nearly every run makes changes nothing.
    if (!db.initWithDBPath(databaseOf(realFolder).c_str(), true, "") ||
        !db.getResultSetWithMapFromTableUnordered(
            ColumnMap{{"pkg_name", kSwapJournalName}, {"current_status", kJournalStatusTry}},
            kOperatorEquals, kJoinerAnd, schema::kJournalTable, &rows)) {
      log::info("No swap rows read in %s", realFolder.c_str());
      (void)db.closeDB();
      clearRecord();
      return KPS_STATUS_SUCCESS;
    }
    for (int i = 0; i < rows.getRowCount(); ++i) {
      ColumnMap row;
      if (rows.getRowAsMap(i, row)) unfinished.push_back(row);
    }
    (void)db.closeDB();
  }
  for (ColumnMap& row : unfinished) {
    // Any info other than "{ staged }" takes the path of the old installation and ends as "fail".
    const bool staged = row["info"] == kSwapInfoStaged;
    log::warn("Finishing the interrupted swap of %s (%s installation in place)", realFolder.c_str(),
              staged ? "new" : "old");
    if (staged) {
      // The staged folder is in place whole (a rename): the old installation is not needed.
      // Removed from the parent down, never through a link.
      if (!backup.empty() && present(backup) &&
          platform::defaultEnv().removeTreeBelow(parentOf(realFolder), backup) != 0) {
        log::error("Backup %s not deleted", backup.c_str());
      }
    }
    // Runs before the row leaves "try": if the process is killed here, the next run finds the row
    // and repeats the step.
    registerInstallation(pathType, staged);
    row["current_status"] = staged ? kJournalStatusSuccess : kJournalStatusFail;
    KPSSqlite db;
    if (!db.initWithDBPath(databaseOf(realFolder).c_str(), false, "") ||
        !db.insertOrReplaceRecordWithMapIntoTable(row, schema::kJournalTable)) {
      log::error("The swap row of %s was not updated", realFolder.c_str());
    }
    (void)db.closeDB();
  }
  clearRecord();
  return KPS_STATUS_SUCCESS;
}

KPSStatus recoverInterruptedSwaps(FolderLockSet& locks) {
  const std::pair<ruxe::FolderId, KPSPathType> sets[] = {
      {ruxe::kCirrovaUtilitiesFolder, KPS_PATH_TYPE_VCA}, {ruxe::kHearthFolder, KPS_PATH_TYPE_VHT}};
  std::vector<std::pair<std::string, KPSPathType>> folders;
  for (const auto& [id, type] : sets) {
    std::string folder;
    if (!ruxe::FileUtils::getFolderPath(id, folder) ||
        !ruxe::FileUtils::removeTrailingSlashes(folder) || folder.empty()) {
      continue;
    }
    // A folder that is not there (and no backup of it) has nothing to recover: not made here.
    const KPSStatus locked = locks.acquire(folder, false);
    // Returns before any recovery starts; locks already taken stay in the caller's set.
    if (locked != KPS_STATUS_SUCCESS) return locked;
    folders.emplace_back(folder, type);
  }
  // A folder that fails does not keep the next one from being recovered.
  for (const auto& [folder, type] : folders) (void)recoverInterruptedSwap(folder, type);
  return KPS_STATUS_SUCCESS;
}

}  // namespace kps

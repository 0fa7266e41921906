#pragma once
// The sync between package-database folders: merges every package that a source folder's
// kps.db records into a destination folder, rows in one transaction of the destination, each
// package folder copied over a backup of the folder it replaces, the replaced copy's uninstall
// modifier before and the new copy's install modifier after; any failure puts every folder back
// (newest step first) and rolls the rows back, and one journal row of mode Sync records the
// outcome. A destination without kps.db gets a copy of the whole source folder, its kps.db
// placed last so an interrupted copy never looks complete.
//
// Safety rules kept here:
//  - source and destination are compared by their resolved paths once the destination exists:
//    the same folder, or one inside the other, is refused (3);
//  - every name and target location, from either database, is checked like the install
//    workflow's before anything is backed up, copied, deleted or run; paths are joined with one
//    separator;
//  - the source kps.db is opened read-only in SQLite's defensive mode;
//  - updateInProgress is false for the whole sync (restored afterwards);
//  - the marker file that makes new folders inherit their owner counts only when root owns it
//    and neither group nor others may write it;
//  - with privileged options (into the common-files folder as root, or as root from a source that
//    is not root's alone) the source is read only through private copies (SourceSnapshot.h): its
//    kps.db, which only names the packages to look at, and per package its installation file,
//    signature file and asset, which must verify before anything of it is copied or run. The
//    package's rows are then written from the verified installation file, its folder made from
//    the verified asset (never from the source's loose files), owned by root, set-user-ID and
//    set-group-ID bits cleared, before any modifier of it runs. A package that cannot be verified
//    fails the whole sync (4), which then puts everything back.
//  - every folder step of a merge is written ahead to a step file in the destination (see
//    SyncStepLog), and the journal row turns "success" inside the transaction itself, so that a
//    merge killed at any point is finished or undone by the next merge into that destination
//    before it changes anything (recoverInterruptedSync).
//  - the destination's folder lock (FolderLock.h) is held from before its journal is repaired or
//    read to the end; the folder lock file is never copied from a source.
// Runs on the caller's thread; takes no installation lock (the common-files sync holds it).

#include <string>
#include <vector>

#include "core/KPSStatus.h"
#include "model/PackageInstallationInfo.h"
#include "platform/Env.h"

namespace kps {

inline constexpr const char* kSyncTransactionName = "SyncTransaction";
inline constexpr const char* kSyncJournalName = "sync";

struct SyncOptions {
  bool privileged = false;
};

// One folder placed by the sync: the new folder, the backup taken of the replaced package's
// folder (empty when nothing was there) and the folder that backup came from, and, when the new
// folder is another folder that held something already, the backup of that.
struct SyncBackupStep {
  std::string newFolder;
  std::string backup;
  std::string oldFolder;
  std::string newFolderBackup;
};
using SyncBackupList = std::vector<SyncBackupStep>;

// The name of the step file a merge keeps in its destination while it runs.
inline constexpr const char* kSyncStepFileName = ".kps_sync_steps";

// The folder steps of one merge, each appended (and flushed) to the step file before or right as
// it happens: the journal uid of the merge, then per package "S" (new folder, old folder, the
// installation file whose uninstall modifier runs, if any), "B" (a folder and the backup it was
// moved to) and "C" (the new folder is about to be made). Fields are tab-separated; a path that
// holds a tab or a line feed cannot be recorded (the step then fails).
class SyncStepLog {
 public:
  SyncStepLog() = default;
  SyncStepLog(const SyncStepLog&) = delete;
  SyncStepLog& operator=(const SyncStepLog&) = delete;
  ~SyncStepLog();

  // A new step file in destination (whatever was at its name is replaced), owner-only.
  [[nodiscard]] bool create(const std::string& destination, const std::string& uid);
  [[nodiscard]] bool step(const std::string& newFolder, const std::string& oldFolder,
                          const std::string& uninstalledKpsx);
  [[nodiscard]] bool backup(const std::string& origin, const std::string& backupPath);
  [[nodiscard]] bool creating(const std::string& newFolder);
  // The merge is over: the file goes.
  void finish();

  // The package the next steps belong to (the crash points' subject).
  std::string subject;

 private:
  [[nodiscard]] bool append(const std::vector<std::string>& fields);
  int fd_ = -1;
  std::string path_;
};

// Finishes or undoes what a killed merge into destination left, as its step file and journal row
// say: a row "success" (the transaction committed) gets its leftover backups deleted; any other
// (the rows were rolled back) gets every recorded step undone newest first, the install modifiers
// of the restored packages run again and the row set to "fail". The step file then goes. A step
// file that is not this user's alone, or that names a path outside destination or a backup that
// is not a backup of its folder, is removed without touching anything. 0 when nothing was left
// or all was recovered; 50 when a backup could not be put back (the step file stays); 62 when
// the destination's kps.db cannot be opened.
[[nodiscard]] KPSStatus recoverInterruptedSync(const std::string& destination,
                                               platform::Env& env = platform::defaultEnv());

// The sync itself. Statuses as the export kps_syncFromPathToPath.
[[nodiscard]] KPSStatus syncFromPathToPath(const char* sourcePath, const char* destinationPath,
                                           const SyncOptions& options = SyncOptions(),
                                           platform::Env& env = platform::defaultEnv());

// Places one package folder: backs oldFolder up (when not empty), creates newFolder and copies
// sourcePackageFolder's contents into it, or, for a verified package, places its verified asset
// and signed files (root's, no set-user-ID or set-group-ID bits); on failure cleans up and puts
// the backup back. On success the step is appended to backups. With steps, every backup and the
// folder's creation are recorded there first (a failed record fails the placement with 50).
// Removals walk down from base, the set folder holding both, and pass no link. 0, 43, 44 or 50.
[[nodiscard]] KPSStatus kpscopy(const std::string& sourcePackageFolder,
                                const std::string& newFolder, const std::string& oldFolder,
                                const std::string& base, SyncBackupList& backups, bool marker,
                                platform::Env& env = platform::defaultEnv(),
                                const PackageInstallationInfo* verified = nullptr,
                                SyncStepLog* steps = nullptr);

// Undoes the steps newest first: deletes each new folder (from the set folder base down, passing
// no link) and moves its backup back.
void rollbackFolders(const std::string& base, const SyncBackupList& backups,
                     platform::Env& env = platform::defaultEnv());

// Deletes every backup of the list from the set folder base down, passing no link; true when all
// went.
bool deleteBackupFolders(const std::string& base, const SyncBackupList& backups,
                         platform::Env& env = platform::defaultEnv());

// The marker that makes the sync's new folders inherit their owner: root's, not writable by group
// or others.
[[nodiscard]] bool isTrustedZQUMarkerPresent();

}  // namespace kps

#pragma once
// The record a staged swap leaves beside a set folder before it moves the folder aside: the file
// ".<name>.kps_swap_backup" in the folder's parent, holding the exact path of the backup
// ("<folder>_bkp<digits>" beside the folder). The swap's recovery restores or deletes that backup
// alone, and while the folder is away the folder lock (FolderLock.h) takes the lock file in that
// backup for the folder's. Other "<folder>_bkp<N>" siblings are nobody's to take. Free functions
// without state; any thread.

#include <string>

namespace kps {

// The file beside realFolder naming the backup its swap moved it to.
std::string swapBackupRecordOf(const std::string& realFolder);

// Writes backup (a "<realFolder>_bkp<digits>" beside it) into the record, atomically. False on
// failure.
[[nodiscard]] bool recordSwapBackup(const std::string& realFolder, const std::string& backup);

// Whose record recordedSwapBackup accepts.
enum class SwapRecordOwner {
  kThisUser,  // the process's own user alone (what may move or delete the backup)
  // Also, for root, the owner of the backup folder the record names: root waits on a user's
  // swap of that user's own folder (the folder lock only takes a lock file there).
  kThisUserOrBackupOwner,
};

// The backup the record names, when the record is a regular file of the owner asked for (opened
// without following a link or blocking) and names "<realFolder>_bkp<digits>" beside realFolder
// that is a folder (no link) or absent; else empty. With kThisUserOrBackupOwner a record of
// another user's counts only while the backup is a folder of that user's.
std::string recordedSwapBackup(const std::string& realFolder,
                               SwapRecordOwner owner = SwapRecordOwner::kThisUser);

// Removes the record (a link at its name is removed, never followed).
void clearSwapBackupRecord(const std::string& realFolder);

}  // namespace kps

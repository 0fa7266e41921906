#pragma once
// The journal rows of the staged swap, and the recovery of a swap that a killed process left
// unfinished. Before a staged set is swapped, its staged kps.db gets a row "swap" with the info
// "{ staged }" and the real folder's kps.db (the installation being replaced) one with the info
// "{ replaced }", both "try". The staged row turns "success" once the staged folder is at the
// real path and its install modifiers ran; the replaced row turns "fail" when the swap stops and
// the old installation stays (its install modifiers run again, since its uninstall modifiers may
// have run). A row still "try" means the process ended in between. At the real folder:
// - nothing there, the backup the swap recorded beside it: the kill came between the backup and
//   the rename: that backup (the old installation) is moved back;
// - a "{ staged }" row "try": the staged folder had been moved in: the recorded backup goes, the
//   install modifiers of the packages now there run, the row becomes "success";
// - a "{ replaced }" row "try": the old installation is (again) in place: its install modifiers
//   run again, the row becomes "fail".
// The swap records its backup's path beside the real folder before it moves the folder
// (SwapBackupRecord.h); other "<folder>_bkp<N>" siblings are never taken for the old installation.
// Run by the workflow drivers before they look at the folders, holding the folders' locks. Runs on
// the caller's thread.

#include <string>

#include "core/KPSStatus.h"
#include "install/FolderLock.h"
#include "install/SwapBackupRecord.h"
#include "libref/Journal.h"
#include "model/KPSPathType.h"

namespace kps {

inline constexpr const char* kSwapJournalName = "swap";
inline constexpr const char* kSwapInfoStaged = "{ staged }";
inline constexpr const char* kSwapInfoReplaced = "{ replaced }";

// A new "try" row of the swap with the info, for commitSwapRow.
JournalRecord newSwapRow(const char* info);

// row := status, written into folder's kps.db when there is one (opened for this write only).
// False when the folder has a kps.db that could not be written.
bool commitSwapRow(JournalRecord& row, const std::string& folder, const char* status);

// The recovery above for the real folder (no trailing separator) of a set of pathType (1 or 2).
// 0 when nothing was left or all was recovered; 50 when the backup could not be moved back.
[[nodiscard]] KPSStatus recoverInterruptedSwap(const std::string& realFolder, KPSPathType pathType);

// The same for the desktop application's and the shared desktop components' folders, each after
// its folder lock (or that of the recorded backup standing for it) is taken into locks, where it
// stays for the caller's whole operation. 0, or 81 when another writer keeps a folder locked
// (nothing was recovered then).
[[nodiscard]] KPSStatus recoverInterruptedSwaps(FolderLockSet& locks);

}  // namespace kps

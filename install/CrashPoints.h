#pragma once
// Named points at the step boundaries of the install workflow, the package uninstall, the sync,
// the staged swap and the repair, where a test stops the process (a real SIGKILL of itself) to
// prove that what is on disk afterwards is always either the old state or the new one, or
// something the next run can restore.
//
// No hook is set in the shipped library: a point then costs one relaxed atomic load. The hook is
// process-wide, set only through setCrashPointHook (not exported), and called on the thread that
// reaches the point, with the point's name and the package it concerns.

#include <atomic>
#include <string>

namespace kps {

// Install workflow, per package.
inline constexpr const char* kCrashAfterJournalRow = "install.afterJournalRow";
inline constexpr const char* kCrashAfterBegin = "install.afterBegin";
inline constexpr const char* kCrashAfterRows = "install.afterRows";
inline constexpr const char* kCrashDuringExtraction = "install.duringExtraction";  // some bytes out
inline constexpr const char* kCrashDuringPlacement = "install.duringPlacement";
inline constexpr const char* kCrashAfterPlacement = "install.afterPlacement";
inline constexpr const char* kCrashAfterModifier = "install.afterModifier";
inline constexpr const char* kCrashAfterCommit = "install.afterCommit";
inline constexpr const char* kCrashAfterBackupDeleted = "install.afterBackupDeleted";
// Package uninstall, per package unless said.
inline constexpr const char* kCrashUninstallAfterBackupRoot = "uninstall.afterBackupRoot";  // once
inline constexpr const char* kCrashUninstallAfterBegin = "uninstall.afterBegin";            // once
inline constexpr const char* kCrashUninstallAfterBackup = "uninstall.afterBackup";
inline constexpr const char* kCrashUninstallAfterFolderRemoved = "uninstall.afterFolderRemoved";
inline constexpr const char* kCrashUninstallAfterRowsDeleted = "uninstall.afterRowsDeleted";
inline constexpr const char* kCrashUninstallAfterCommit = "uninstall.afterCommit";  // once
inline constexpr const char* kCrashUninstallAfterBackupDeleted =
    "uninstall.afterBackupDeleted";  // once
// Sync between package-database folders, per package unless said; the subject is the package id
// (empty for the points of the whole sync).
inline constexpr const char* kCrashSyncAfterJournalRow = "sync.afterJournalRow";  // once
inline constexpr const char* kCrashSyncAfterBegin = "sync.afterBegin";            // once
inline constexpr const char* kCrashSyncAfterRows = "sync.afterRows";
inline constexpr const char* kCrashSyncAfterUninstallModifier = "sync.afterUninstallModifier";
inline constexpr const char* kCrashSyncAfterBackup = "sync.afterBackup";
inline constexpr const char* kCrashSyncAfterFolderCreated = "sync.afterFolderCreated";
inline constexpr const char* kCrashSyncAfterCopy = "sync.afterCopy";
inline constexpr const char* kCrashSyncAfterInstallModifier = "sync.afterInstallModifier";
inline constexpr const char* kCrashSyncAfterCommit = "sync.afterCommit";                  // once
inline constexpr const char* kCrashSyncAfterBackupsDeleted = "sync.afterBackupsDeleted";  // once
inline constexpr const char* kCrashSyncAfterJournalDone = "sync.afterJournalDone";        // once
// The common-files sync around it (once each).
inline constexpr const char* kCrashCommonSyncAfterLock = "commonSync.afterLock";
inline constexpr const char* kCrashCommonSyncAfterSync = "commonSync.afterSync";
inline constexpr const char* kCrashCommonSyncAfterOwners = "commonSync.afterOwners";
// Staged swap of the update driver, per staged set (the subject is its real folder) unless said.
inline constexpr const char* kCrashSwapAfterVersionsWritten = "swap.afterVersionsWritten";  // once
inline constexpr const char* kCrashSwapAfterDatabaseClosed = "swap.afterDatabaseClosed";
inline constexpr const char* kCrashSwapAfterUninstallModifiers = "swap.afterUninstallModifiers";
inline constexpr const char* kCrashSwapAfterBackup = "swap.afterBackup";
inline constexpr const char* kCrashSwapAfterStagingMoved = "swap.afterStagingMoved";
inline constexpr const char* kCrashSwapAfterBackupDeleted = "swap.afterBackupDeleted";
inline constexpr const char* kCrashSwapAfterInstallModifiers = "swap.afterInstallModifiers";
inline constexpr const char* kCrashSwapAfterAll = "swap.afterAll";  // once
// Repair, per product folder (the subject is its path) unless said.
inline constexpr const char* kCrashRepairAfterMovedAside = "repair.afterMovedAside";
inline constexpr const char* kCrashRepairAfterUpdate = "repair.afterUpdate";  // once
inline constexpr const char* kCrashRepairAfterDiscarded = "repair.afterDiscarded";

using CrashPointHook = void (*)(const char* point, const std::string& subject);

namespace detail {
inline std::atomic<CrashPointHook> gCrashPointHook{nullptr};
}  // namespace detail

// For tests: the hook every point calls from now on (null: none).
inline void setCrashPointHook(CrashPointHook hook) {
  detail::gCrashPointHook.store(hook, std::memory_order_release);
}

inline void crashPoint(const char* point, const std::string& subject) {
  const CrashPointHook hook = detail::gCrashPointHook.load(std::memory_order_relaxed);
  if (hook != nullptr) hook(point, subject);
}

}  // namespace kps

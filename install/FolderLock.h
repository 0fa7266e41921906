#pragma once
// One writer per package-set folder. Every writer of a folder (the install workflow, the syncs,
// the package uninstall, the staged swap, the repair and the cleaner tools) holds an exclusive
// flock on the folder's lock file (kFolderLockFileName) for its whole operation, recovery
// included, and takes it before it reads any journal row or step file; so a recovery only ever
// sees runs whose holder has ended (the kernel drops a killed holder's flock). The installation
// locks (InstallLocks.h) stay as they are for the peers that share them; this lock is what keeps
// two writers of this library out of one folder whatever is done to those semaphores.
//
// - The lock file is opened without following links, without blocking (a FIFO cannot hang the
//   open) and only as a regular file; a new one has the folder's owner and group, mode 0660
//   (who may write the folder may lock it; nobody else can hold it against the writers).
// - A missing folder is created first (as the writer would), unless the caller only removes
//   what is there. While a staged swap has moved the folder aside, the backup the swap recorded
//   beside it (SwapBackupRecord.h) stands for it: its lock file is the one the swap holds. No
//   other "<folder>_bkp<N>" is locked, nor anything made in it.
// - After the flock is obtained, the lock file must still be the one at the folder's name (a
//   folder removed, moved or swapped meanwhile makes the waiter try again on what is there now).
// - A second writer waits at most InstallTimings::folderLockWaitMs, then gets 81 and has changed
//   nothing.
// - Within one process the lock is held once per folder: a nested writer on the same thread
//   (a workflow that syncs or uninstalls inside) shares it; another thread waits like another
//   process. A forked child does not inherit its parent's holds: it waits like another process.
// Thread rule: a FolderLock object belongs to one thread.

#include <string>
#include <utility>
#include <vector>

#include "core/KPSStatus.h"

namespace kps {

class FolderLock {
 public:
  FolderLock() = default;
  ~FolderLock() { release(); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  FolderLock(FolderLock&& other) noexcept : key_(std::exchange(other.key_, {})) {}
  FolderLock& operator=(FolderLock&& other) noexcept;

  // Takes the lock of folder. create: a missing folder is made first (owner and mode as the
  // process makes folders); otherwise a missing folder (without a recorded backup standing for
  // it) is answered 0 without a lock, as there is nothing to guard. 0 held (or nothing to hold);
  // 81 another writer held it for the whole wait; 1 the lock file cannot be used (not a regular
  // file, a link, not readable) or the folder not made.
  [[nodiscard]] KPSStatus acquire(const std::string& folder, bool create = true);
  [[nodiscard]] bool held() const { return key_.first != 0 || key_.second != 0; }
  // Gives the lock back (the last holder in the process closes the file); nothing when not held.
  void release();

 private:
  std::pair<unsigned long long, unsigned long long> key_{};  // device and inode of the lock file
};

// Several folder locks held together, given back in reverse order.
class FolderLockSet {
 public:
  FolderLockSet() = default;
  ~FolderLockSet() { releaseAll(); }
  FolderLockSet(const FolderLockSet&) = delete;
  FolderLockSet& operator=(const FolderLockSet&) = delete;

  // As FolderLock::acquire; a lock taken is kept in the set.
  [[nodiscard]] KPSStatus acquire(const std::string& folder, bool create = true);
  void releaseAll();

 private:
  std::vector<FolderLock> locks_;
};

}  // namespace kps

#include "install/FolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "core/KpsLog.h"
#include "framework/util/FileUtils.h"
#include "framework/util/PathText.h"
#include "install/InstallTimings.h"
#include "install/SwapBackupRecord.h"
#include "libref/FolderUtils.h"

namespace kps {
namespace {

using Key = std::pair<unsigned long long, unsigned long long>;
constexpr mode_t kLockFileMode = 0660;
using Clock = std::chrono::steady_clock;

Key keyOf(const struct stat& info) {
  return {static_cast<unsigned long long>(info.st_dev),
          static_cast<unsigned long long>(info.st_ino)};
}

// The locks this process holds, by lock file. fd is -1 while the owner still waits for the flock.
struct Held {
  int fd = -1;
  int count = 0;
  std::thread::id owner;
};

struct Registry {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<Key, Held> held;
  pid_t process = ::getpid();

  // A forked child starts with its parent's table: those locks are the parent's, not its own
  // (its copies of their descriptors are closed; the parent's hold stays).
  void forgetParentsLocks() {
    if (process == ::getpid()) return;
    for (const auto& entry : held) {
      if (entry.second.fd >= 0) (void)::close(entry.second.fd);
    }
    held.clear();
    process = ::getpid();
  }
};

Registry& registry() {
  static Registry* instance = new Registry();  // never destroyed: used until the process ends
  return *instance;
}

bool isFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A folder itself at path (a link is not one).
bool isPlainFolder(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The folder whose lock file stands for folder now: folder itself, else (moved aside by a swap)
// the backup the swap recorded beside it; empty when neither is there. Other numbered backups
// beside it are nobody's to lock.
std::string standIn(const std::string& folder) {
  if (isFolder(folder)) return folder;
  const std::string recorded = recordedSwapBackup(folder, SwapRecordOwner::kThisUserOrBackupOwner);
  return !recorded.empty() && isPlainFolder(recorded) ? recorded : std::string();
}

enum class Opened { kOk, kGone, kRefused };

// Opens (making it when missing) the lock file of folder: no link followed, no blocking, a
// regular file only.
Opened openLockFile(const std::string& folder, int& out, struct stat& info) {
  out = -1;
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno == ENOENT || errno == ENOTDIR ? Opened::kGone : Opened::kRefused;
  struct stat dirInfo {};
  if (::fstat(dir, &dirInfo) != 0) {
    (void)::close(dir);
    return Opened::kRefused;
  }
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::openat(dir, kFolderLockFileName, kFlags | O_CREAT | O_EXCL, kLockFileMode);
  if (fd >= 0) {
    // Whoever may write the folder may lock it: the file gets the folder's owner (when root makes
    // it) and group, and is readable by them alone.
    const bool root = ::geteuid() == 0;
    if (::fchown(fd, root ? dirInfo.st_uid : static_cast<uid_t>(-1), dirInfo.st_gid) != 0 && root) {
      log::warn("Lock file in %s keeps its owner: %s", folder.c_str(), std::strerror(errno));
    }
    (void)::fchmod(fd, kLockFileMode);  // the umask may have taken the group's bits
  } else if (errno == EEXIST) {
    fd = ::openat(dir, kFolderLockFileName, kFlags);
  }
  const int openError = errno;
  (void)::close(dir);
  if (fd < 0) {
    if (openError == ENOENT) return Opened::kGone;  // removed between the two opens
    log::error("The lock file of %s cannot be opened: %s", folder.c_str(),
               std::strerror(openError));
    return Opened::kRefused;
  }
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    log::error("The lock file of %s is not a regular file", folder.c_str());
    (void)::close(fd);
    return Opened::kRefused;
  }
  out = fd;
  return Opened::kOk;
}

// Whether the lock file at folder's name (or its stand-in's) is still the file of key.
bool stillCurrent(const std::string& folder, const Key& key) {
  const std::string at = standIn(folder);
  if (at.empty()) return false;
  struct stat info {};
  const std::string path = at + "/" + kFolderLockFileName;
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && keyOf(info) == key;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms > 0 ? ms : 1)); }

}  // namespace

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    release();
    key_ = std::exchange(other.key_, {});
  }
  return *this;
}

KPSStatus FolderLock::acquire(const std::string& folderPath, bool create) {
  release();
  const std::string folder = ruxe::pathtext::withoutTrailingSlashes(folderPath);
  if (folder.empty()) return KPS_STATUS_INVALID_ARGUMENTS;
  const InstallTimings timings = installTimings();
  const auto deadline = Clock::now() + std::chrono::milliseconds(timings.folderLockWaitMs);
  const auto busy = [&folder]() {
    log::fatal("Another installation running.");
    log::error("The folder %s stays locked by another writer", folder.c_str());
    return KPS_STATUS_ANOTHER_INSTALLATION_RUNNING;
  };
  Registry& table = registry();
  const std::thread::id self = std::this_thread::get_id();
  for (;;) {
    std::string at = standIn(folder);
    if (at.empty()) {
      if (!create) return KPS_STATUS_SUCCESS;  // nothing there to guard
      if (!ruxe::FileUtils::createFolder(folder, false) || !isFolder(folder)) {
        log::error("The folder %s cannot be made to lock it", folder.c_str());
        return KPS_STATUS_ERROR;
      }
      at = folder;
    }
    int fd = -1;
    struct stat info {};
    const Opened opened = openLockFile(at, fd, info);
    if (opened == Opened::kRefused) return KPS_STATUS_ERROR;
    if (opened == Opened::kGone) {
      if (Clock::now() >= deadline) return busy();
      continue;  // moved or removed meanwhile: look again
    }
    const Key key = keyOf(info);
    {
      std::unique_lock<std::mutex> guard(table.mutex);
      table.forgetParentsLocks();
      auto found = table.held.find(key);
      if (found != table.held.end() && found->second.owner == self && found->second.fd >= 0) {
        ++found->second.count;  // a nested writer on this thread shares the lock
        (void)::close(fd);
        key_ = key;
        return KPS_STATUS_SUCCESS;
      }
      if (found != table.held.end()) {
        // Another thread of this process holds it or waits for it.
        (void)::close(fd);
        if (table.changed.wait_until(guard, deadline) == std::cv_status::timeout) return busy();
        continue;
      }
      table.held[key] = Held{-1, 0, self};
    }
    bool locked = false;
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        locked = true;
        break;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) {
        log::error("The lock file of %s cannot be locked: %s", folder.c_str(),
                   std::strerror(errno));
        break;
      }
      if (Clock::now() >= deadline) break;
      sleepMs(timings.folderLockPollMs);
    }
    const bool current = locked && stillCurrent(folder, key);
    {
      std::lock_guard<std::mutex> guard(table.mutex);
      if (current) {
        table.held[key] = Held{fd, 1, self};
        key_ = key;
        return KPS_STATUS_SUCCESS;
      }
      table.held.erase(key);
      table.changed.notify_all();
    }
    (void)::close(fd);
    if (locked) continue;  // the file was replaced while we waited: lock what is there now
    if (Clock::now() >= deadline) return busy();
    return KPS_STATUS_ERROR;
  }
}

void FolderLock::release() {
  if (!held()) return;
  Registry& table = registry();
  std::lock_guard<std::mutex> guard(table.mutex);
  table.forgetParentsLocks();
  auto found = table.held.find(key_);
  key_ = {};
  if (found == table.held.end() || --found->second.count > 0) return;
  (void)::close(found->second.fd);  // gives the flock back
  table.held.erase(found);
  table.changed.notify_all();
}

KPSStatus FolderLockSet::acquire(const std::string& folder, bool create) {
  FolderLock lock;
  const KPSStatus status = lock.acquire(folder, create);
  if (status == KPS_STATUS_SUCCESS && lock.held()) locks_.push_back(std::move(lock));
  return status;
}

void FolderLockSet::releaseAll() {
  while (!locks_.empty()) {
    locks_.back().release();
    locks_.pop_back();
  }
}

}  // namespace kps

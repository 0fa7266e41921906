#include "install/SwapBackupRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/KpsLog.h"
#include "framework/util/PathText.h"
#include "install/InstallUtils.h"
#include "platform/FileOps.h"

namespace kps {
namespace {

constexpr off_t kMaxRecordBytes = 4096;

std::string nameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The bytes and the owner of the record, when it is a regular file, read without following a
// link or blocking on a FIFO; false otherwise.
bool readRecord(const std::string& record, std::string& out, uid_t& owner) {
  const int fd = ::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaxRecordBytes;
  owner = info.st_uid;
  char buffer[kMaxRecordBytes + 1];
  std::size_t total = 0;
  while (ok && total < sizeof buffer) {
    const ssize_t got = ::read(fd, buffer + total, sizeof buffer - total);
    if (got < 0) ok = false;
    if (got <= 0) break;
    total += static_cast<std::size_t>(got);
  }
  (void)::close(fd);
  if (!ok || total > static_cast<std::size_t>(kMaxRecordBytes)) return false;
  out.assign(buffer, total);
  return true;
}

}  // namespace

std::string swapBackupRecordOf(const std::string& realFolder) {
  return ruxe::pathtext::dirName(realFolder) + "/." + nameOf(realFolder) + ".kps_swap_backup";
}

bool recordSwapBackup(const std::string& realFolder, const std::string& backup) {
  if (!utilIsNumberedBackupOf(backup, realFolder)) return false;
  platform::FileOpError err;
  platform::AtomicWriteMode mode;
  mode.mode = 0600;
  mode.keepReplaced = false;
  if (!platform::writeFileAtomic(swapBackupRecordOf(realFolder), backup, err, mode)) {
    log::error("The backup of %s was not recorded", realFolder.c_str());
    return false;
  }
  return true;
}

std::string recordedSwapBackup(const std::string& realFolder, SwapRecordOwner owner) {
  std::string backup;
  uid_t recordOwner = 0;
  if (!readRecord(swapBackupRecordOf(realFolder), backup, recordOwner) ||
      !utilIsNumberedBackupOf(backup, realFolder)) {
    return std::string();
  }
  struct stat info {};
  const bool present = ::lstat(backup.c_str(), &info) == 0;
  if (present && !S_ISDIR(info.st_mode)) return std::string();
  if (recordOwner == ::geteuid()) return backup;
  const bool backupOwners = owner == SwapRecordOwner::kThisUserOrBackupOwner && ::geteuid() == 0 &&
                            present && info.st_uid == recordOwner;
  return backupOwners ? backup : std::string();
}

void clearSwapBackupRecord(const std::string& realFolder) {
  (void)::unlink(swapBackupRecordOf(realFolder).c_str());
}

}  // namespace kps

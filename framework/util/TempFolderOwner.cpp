/*
 * Marks a folder as in use by holding a lock on a file inside it, and sweeps away sibling folders
 * whose marker lock can be taken. Both sides use a non-blocking flock, so neither waits for the
 * other.
 */
#include "framework/util/TempFolderOwner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "framework/util/FileUtils.h"

namespace ruxe {

bool TempFolderOwner::claim(const std::string& folder) {
  // An earlier claim is dropped first, so a failed call leaves the object unclaimed.
  release();
  const std::string marker = folder + "/" + kTempFolderOwnerMarker;
  const std::string staging = marker + ".new";
  const int fd = ::open(staging.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The lock belongs to the open file, not its name, so it survives the rename.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(staging.c_str(), marker.c_str()) != 0) {
    (void)::unlink(staging.c_str());
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void TempFolderOwner::release() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

int removeAbandonedTempFolders(const std::string& parent) {
  DIR* dir = ::opendir(parent.c_str());
  if (dir == nullptr) return 0;
  // Names are gathered first so that the directory is not changed while it is being read.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  int removed = 0;
  for (const std::string& name : names) {
    const std::string folder = parent + "/" + name;
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid()) {
      continue;
    }
    // O_NONBLOCK keeps the open from hanging if the marker is a FIFO without a writer.
    const int fd = ::open((folder + "/" + kTempFolderOwnerMarker).c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat marker {};
    // Held while the folder goes, so that two sweepers never both delete it.
    const bool abandoned = ::fstat(fd, &marker) == 0 && S_ISREG(marker.st_mode) &&
                           marker.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (abandoned && FileUtils::deleteFolder(folder, true)) ++removed;
    ::close(fd);
  }
  return removed;
}

}  // namespace ruxe

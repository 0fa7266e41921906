#include "install/SourceSnapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/KpsLog.h"
#include "libref/FolderUtils.h"

namespace kps {
namespace {

constexpr mode_t kPrivateMode = 0700;
constexpr mode_t kCopyMode = 0644;  // closed to others by the private folder
constexpr int kMaxDepth = 64;
constexpr std::size_t kChunk = 1 << 16;

bool othersMayWrite(const struct stat& info) { return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Every item below the open folder fd belongs to owner and, links aside, nobody else may write it.
bool treeBelowIsOwners(int fd, uid_t owner, int depth) {
  if (depth > kMaxDepth) return false;
  const int listFd = ::dup(fd);
  if (listFd < 0) return false;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    (void)::close(listFd);
    return false;
  }
  std::vector<std::string> folders;
  bool alone = true;
  errno = 0;
  while (alone) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      alone = errno == 0;
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The writer lock of the folder is shared with its group and never read as content.
    if (depth == 0 && name == kFolderLockFileName) continue;
    struct stat info {};
    if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || info.st_uid != owner ||
        (!S_ISLNK(info.st_mode) && othersMayWrite(info))) {
      alone = false;
    } else if (S_ISDIR(info.st_mode)) {
      folders.push_back(name);
    }
  }
  (void)::closedir(dir);
  for (const std::string& name : folders) {
    if (!alone) break;
    const platform::UniqueFd child(
        ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    alone = child.valid() && treeBelowIsOwners(child.get(), owner, depth + 1);
  }
  return alone;
}

}  // namespace

bool isPathOwnersAlone(const std::string& folder, uid_t owner) {
  if (folder.empty() || folder[0] != '/') return false;
  std::vector<std::string> prefixes{"/"};
  for (std::size_t i = 1; i <= folder.size(); ++i) {
    if ((i == folder.size() || folder[i] == '/') && folder[i - 1] != '/') {
      prefixes.push_back(folder.substr(0, i));
    }
  }
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    struct stat info {};
    if (::lstat(prefixes[i].c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        (info.st_uid != owner && info.st_uid != 0)) {
      return false;
    }
    // A sticky folder lets nobody but the owner rename what lies in it.
    const bool last = i + 1 == prefixes.size();
    if (othersMayWrite(info) && (last || (info.st_mode & S_ISVTX) == 0)) return false;
  }
  return true;
}

bool isTreeOwnersAlone(const std::string& folder, uid_t owner) {
  if (!isPathOwnersAlone(folder, owner)) return false;
  const platform::UniqueFd fd(
      ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  return fd.valid() && ::fstat(fd.get(), &info) == 0 && info.st_uid == owner &&
         treeBelowIsOwners(fd.get(), owner, 0);
}

SourceSnapshot::~SourceSnapshot() {
  if (!path_.empty()) (void)env_.removeTree(path_);
}

bool SourceSnapshot::open(const std::string& source, const std::string& parent) {
  source_.reset(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!source_.valid()) {
    log::error("The folder %s cannot be opened: %s", source.c_str(), std::strerror(errno));
    return false;
  }
  if (!isPathOwnersAlone(parent, env_.effectiveUserId())) {
    log::error("No private folder is made in %s: others may change it", parent.c_str());
    return false;
  }
  std::string pattern = parent + "/" + kPrefix + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    log::error("No private folder in %s: %s", parent.c_str(), std::strerror(errno));
    return false;
  }
  path_ = pattern;
  return true;
}

std::string SourceSnapshot::newFolder() {
  if (path_.empty()) return std::string();
  const std::string folder = path_ + "/" + std::to_string(++count_);
  return env_.makeFolder(folder, kPrivateMode) == 0 ? folder : std::string();
}

int SourceSnapshot::copy(const std::string& relPath, const std::string& destination,
                         std::uint64_t maxBytes) {
  if (!source_.valid()) return EBADF;
  std::string relative = relPath;
  while (!relative.empty() && relative[0] == '/') relative.erase(0, 1);
  int opened = -1;
  const int error =
      env_.openBeneath(source_.get(), relative, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, opened);
  if (error != 0) return error;
  const platform::UniqueFd in(opened);
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) return errno;
  if (!S_ISREG(info.st_mode)) return EINVAL;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > maxBytes) return EFBIG;
  const platform::UniqueFd out(
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCopyMode));
  if (!out.valid()) return errno;
  std::vector<char> buffer(kChunk);
  std::uint64_t done = 0;
  while (done < size) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - done));
    const ssize_t got = ::read(in.get(), buffer.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) break;  // cut short while read: the check of the copy tells
    const int wrote = env_.writeAll(out.get(), buffer.data(), static_cast<std::size_t>(got));
    if (wrote != 0) return wrote;
    done += static_cast<std::uint64_t>(got);
  }
  return 0;
}

}  // namespace kps

/*
 * Brings a folder tree on disk in line with the asset rules and judges from a link's text alone
 * whether it stays inside. applyAssetRulesToTree opens the top folder, clears its extra mode bits
 * and starts walk at depth 0; walk recurses through descriptors and asks assetLinkStaysInside
 * about each link. The first failure ends the walk and its path reaches the caller through fail(),
 * while modes changed until then stay changed.
 */
#include "framework/unzip/AssetRules.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace ruxe {
namespace {

// Empty and "." components are dropped, so "a//./b/" gives "a" and "b"; ".." is kept for the
// caller to judge.
std::vector<std::string> splitComponents(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t slash = text.find('/', start);
    const std::size_t end = slash == std::string::npos ? text.size() : slash;
    const std::string part = text.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

bool fail(std::string* refused, const std::string& path) {
  if (refused != nullptr) *refused = path;
  return false;
}

// Clears the bits beyond kAssetModeBits of the item fd refers to (not a link).
bool clearExtraBits(int fd, const struct stat& info) {
  // The file type bits are masked out first: mode 0104755 leaves 04000 and becomes 0755, while
  // 0100644 leaves nothing and needs no call.
  if ((info.st_mode & ~S_IFMT & ~kAssetModeBits) == 0) return true;
  return ::fchmod(fd, info.st_mode & kAssetModeBits) == 0;
}

bool walk(int folderFd, const std::string& path, std::size_t depth, std::string* refused) {
  // A second descriptor is opened because fdopendir takes over the one it gets and closedir closes
  // it; folderFd remains the caller's.
  const int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return fail(refused, path);
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return fail(refused, path);
  }
  // The names are gathered before any item is changed. dir stays open, as its descriptor is the
  // base for the lookups below.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  bool ok = true;
  for (const std::string& name : names) {
    // Failures further down only set ok, so the item's descriptor is closed before the loop ends
    // here.
    if (!ok) break;
    const std::string itemPath = path + "/" + name;
    struct stat info {};
    if (::fstatat(::dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = fail(refused, itemPath);
      break;
    }
    if (S_ISLNK(info.st_mode)) {
      // Two spare bytes reveal a target that grew: for a size of 10 the buffer holds 12, and a
      // read that fills all 12 may be cut and is refused.
      std::vector<char> target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 0) + 2);
      const ssize_t got = ::readlinkat(::dirfd(dir), name.c_str(), target.data(), target.size());
      if (got < 0 || static_cast<std::size_t>(got) >= target.size() ||
          !assetLinkStaysInside(std::string(target.data(), static_cast<std::size_t>(got)), depth)) {
        ok = fail(refused, itemPath);
      }
      continue;
    }
    if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) continue;  // no mode bits to keep
    // O_NOFOLLOW: an item swapped for a link after the listing is not acted on.
    const int fd = ::openat(
        ::dirfd(dir), name.c_str(),
        (S_ISDIR(info.st_mode) ? O_RDONLY | O_DIRECTORY : O_PATH) | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      ok = fail(refused, itemPath);
      break;
    }
    struct stat opened {};
    // The same inode and device prove that the opened item is the one judged above.
    if (::fstat(fd, &opened) != 0 || opened.st_ino != info.st_ino || opened.st_dev != info.st_dev) {
      ok = fail(refused, itemPath);
    } else if (S_ISDIR(opened.st_mode)) {
      // Links directly in the top folder have depth 0, those one folder down depth 1.
      ok = (clearExtraBits(fd, opened) || fail(refused, itemPath)) &&
           walk(fd, itemPath, depth + 1, refused);
    } else if ((opened.st_mode & ~S_IFMT & ~kAssetModeBits) != 0) {
      // fchmod does not act on an O_PATH descriptor: the name is changed below its folder,
      // without following a link (the item was checked to be this regular file).
      ok = ::fchmodat(::dirfd(dir), name.c_str(), opened.st_mode & kAssetModeBits, 0) == 0 ||
           fail(refused, itemPath);
    }
    ::close(fd);
  }
  ::closedir(dir);
  return ok;
}

}  // namespace

bool assetLinkStaysInside(const std::string& target, std::size_t depth) {
  if (target.empty() || target[0] == '/') return false;
  std::size_t ups = 0;
  bool descended = false;
  // At depth 1, "../x" passes with one step up and "../../x" fails with two. "a/../b" fails at any
  // depth, because "a" may itself be a link and ".." would then start from its target.
  for (const std::string& part : splitComponents(target)) {
    if (part == "..") {
      if (descended) return false;
      ++ups;
    } else {
      descended = true;
    }
  }
  return ups <= depth;
}

bool applyAssetRulesToTree(const std::string& folder, std::string* refused) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(refused, folder);
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && clearExtraBits(fd, info);
  if (!ok) (void)fail(refused, folder);
  if (ok) ok = walk(fd, folder, 0, refused);
  ::close(fd);
  return ok;
}

}  // namespace ruxe

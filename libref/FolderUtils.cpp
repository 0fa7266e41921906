#include "libref/FolderUtils.h"

#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "core/KpsLog.h"
#include "framework/util/FileUtils.h"
#include "framework/util/FolderId.h"

namespace kps {
namespace {

constexpr const char* kRuxeSuffix = "/RUXE";
constexpr const char* kTkAppSuffix = "/RUXE/TKApp";

bool pathExists(const char* path) {
  struct stat info {};
  return ::lstat(path, &info) == 0;
}

// The system's dirname of a path, without changing the caller's text.
std::string parentOf(const char* path) {
  std::vector<char> copy(path, path + std::char_traits<char>::length(path) + 1);
  return ::dirname(copy.data());
}

bool setMode(const std::string& folder) {
  if (::chmod(folder.c_str(), kDefaultFolderMode) != 0) {
    log::warn("Failed to set default permission to folder: %s", folder.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool utilDirectoryExists(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool makeDirectoryPath(const char* path, std::uint32_t owner, std::uint32_t group, mode_t mode) {
  if (path == nullptr || *path == '\0') {
    return false;
  }
  const std::string parent = parentOf(path);
  if (parent != path && !pathExists(parent.c_str())) {
    // The folder's own mkdir below reports whether the chain could be made.
    (void)makeDirectoryPath(parent.c_str(), owner, group, mode);
  }
  bool ok = true;
  if (!pathExists(path)) {
    ok = ::mkdir(path, mode) == 0;
  }
  if (ok && owner != kKeepOwnerOrGroup && group != kKeepOwnerOrGroup) {
    ok = ::chown(path, static_cast<uid_t>(owner), static_cast<gid_t>(group)) == 0;
    if (ok) {
      ok = ::chmod(path, mode) == 0;
    }
  }
  return ok;
}

bool utilSetDefaultFolderPermissions() {
  std::string installerFolder;
  if (!ruxe::FileUtils::getFolderPath(ruxe::kQuilletUtilitiesFolder, installerFolder)) {
    log::error("Failed to construct VQL install path to correct the folder permissions");
    return false;
  }
  (void)setMode(installerFolder);  // only the last folder decides the result
  std::string commonFolder;
  if (!ruxe::FileUtils::getFolderPath(ruxe::kLocalVelmoFolder, commonFolder)) {
    log::error("Failed to construct SFZ Path to correct the folder permissions");
    return false;
  }
  (void)setMode(commonFolder + kRuxeSuffix);
  return setMode(commonFolder + kTkAppSuffix);
}

}  // namespace kps

/*
 * Tests for folders, creates them with their parents, and resets the modes of three fixed folders.
 * Creation recurses upwards until it meets an existing parent, then makes the folders on the way
 * back down. Creation and reset both strip trailing slashes and set modes through a descriptor
 * opened without following links. The existence test does follow links, so it can accept a path
 * that creation refuses.
 */
#include "libref/FolderUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/KpsLog.h"
#include "framework/util/FileUtils.h"
#include "framework/util/FolderId.h"
#include "framework/util/PathText.h"
#include "platform/FileOps.h"
#include "platform/UniqueFd.h"

namespace kps {
namespace {

using platform::Env;
using platform::UniqueFd;
using ruxe::pathtext::dirName;
using ruxe::pathtext::withoutTrailingSlashes;

constexpr const char* kRuxeSuffix = "/RUXE";
constexpr const char* kTkAppSuffix = "/RUXE/TKApp";

std::string errorText(int error) { return platform::errorText(error); }

// Mode of the folder itself, opened without following a link.
bool setFolderMode(Env& env, const std::string& folder, mode_t mode) {
  // With a trailing slash the system can resolve a link at the end of the path before the
  // no-follow rule applies, so the slashes go first.
  const std::string path = withoutTrailingSlashes(folder);
  UniqueFd fd;
  int error = env.openNoFollow(AT_FDCWD, path, true, *fd.out());
  if (error == 0) error = env.changeModeAt(fd.get(), "", mode);
  if (error != 0) {
    log::warn("Failed to set default permission to folder: %s", folder.c_str());
    return false;
  }
  return true;
}

}  // namespace

bool utilDirectoryExists(const std::string& path) {
  return platform::pathExists(path, platform::LinkRule::kFollow, platform::PathKind::kFolder);
}

bool makeDirectoryPath(const char* path, std::uint32_t owner, std::uint32_t group, mode_t mode,
                       Env& env) {
  if (path == nullptr || *path == '\0') return false;
  const std::string folder = withoutTrailingSlashes(path);
  const std::string parent = dirName(folder);
  struct stat info {};
  // The first test ends the recursion where a path is its own parent. With only /a present, a call
  // for /a/b/c finds /a/b missing and calls itself for it; that call finds /a, makes /a/b and
  // returns, and then c is made.
  if (parent != folder && env.statPath(parent, info) == ENOENT) {
    // The folder's own mkdir below reports whether the chain could be made.
    (void)makeDirectoryPath(parent.c_str(), owner, group, mode, env);
  }
  int error = env.statPath(folder, info);
  // After a successful creation the type is set by hand, since the failed stat gave no usable data
  // for the check below.
  if (error == ENOENT) {
    error = env.makeFolder(folder, mode);
    // Made by someone else in the meantime: judged as an existing path below.
    if (error == EEXIST)
      error = env.statPath(folder, info);
    else if (error == 0)
      info.st_mode = S_IFDIR;
  }
  if (error != 0) return false;
  if (!S_ISDIR(info.st_mode)) {
    log::error("makeDirectoryPath: %s is %s, not a folder", folder.c_str(),
               S_ISLNK(info.st_mode) ? "a symbolic link" : "a file");
    return false;
  }
  // One keep value is enough to skip both steps: owner 0 with the group kept changes neither, and
  // an existing folder then keeps its mode as well.
  if (owner == kKeepOwnerOrGroup || group == kKeepOwnerOrGroup) return true;
  // By descriptor: a link swapped in after the checks above is refused, never followed.
  UniqueFd fd;
  error = env.openNoFollow(AT_FDCWD, folder, true, *fd.out());
  if (error == 0) error = env.changeOwnerAt(fd.get(), "", owner, group);
  // Sets the exact mode, undoing the umask: a folder made with 0775 under 022 is 0755 until here.
  // Coming after the owner change, it opens an existing folder to group writing only once the
  // wanted group is in place.
  if (error == 0) error = env.changeModeAt(fd.get(), "", mode);
  if (error != 0) {
    log::error("makeDirectoryPath: owner %u:%u and mode %o not set on %s: %s", owner, group,
               static_cast<unsigned>(mode), folder.c_str(), errorText(error).c_str());
    return false;
  }
  return true;
}

bool utilSetDefaultFolderPermissions(Env& env) {
  std::string installerFolder;
  if (!ruxe::FileUtils::getFolderPath(ruxe::kQuilletUtilitiesFolder, installerFolder)) {
    log::error("Failed to construct VQL install path to correct the folder permissions");
    return false;
  }
  (void)setFolderMode(env, installerFolder, kDefaultFolderMode);  // only the last one decides
  std::string commonFolder;
  // A failure here does not undo the mode already set on the installer folder.
  if (!ruxe::FileUtils::getFolderPath(ruxe::kLocalVelmoFolder, commonFolder)) {
    log::error("Failed to construct SFZ Path to correct the folder permissions");
    return false;
  }
  (void)setFolderMode(env, commonFolder + kRuxeSuffix, kDefaultFolderMode);
  return setFolderMode(env, commonFolder + kTkAppSuffix, kDefaultFolderMode);
}

}  // namespace kps

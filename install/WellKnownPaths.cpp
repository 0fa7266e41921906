/*
 * Builds install paths by adding fixed suffixes to folders the framework resolves, and works on
 * disk for a few of them. The getters built on lookUp assign their out argument only after the
 * lookup has succeeded. Two getters feed other functions: the Utilities path leads to the
 * uninstaller link path, and the LaunchAgents path to the property list copy. The link functions
 * only compute where a link goes; they never create it.
 */
#include "install/WellKnownPaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/KpsLog.h"
#include "framework/util/FileUtils.h"
#include "framework/util/FolderId.h"
#include "install/InstallUtils.h"
#include "platform/FileOps.h"
#include "platform/Users.h"

namespace kps {
namespace {

using ruxe::FileUtils::findFolder;
using ruxe::FileUtils::kApplicationSupportFolderType;
using ruxe::FileUtils::kLocalDomain;
using ruxe::FileUtils::kUtilitiesFolderType;

// Longest path the platform's folder lookup hands back.
constexpr std::size_t kFolderPathLimit = 1024;

// Resolves into a local string, so a failed or overlong lookup leaves out alone. A path of 1023
// characters passes and one of 1024 is refused; suffixes that callers add later are not measured.
bool lookUp(std::uint32_t type, std::string& out) {
  std::string folder;
  if (!findFolder(kLocalDomain, type, folder) || folder.size() >= kFolderPathLimit) return false;
  out = folder;
  return true;
}

// The size test must come first because the subtraction is unsigned: for "a" and ".vqlref", 1 - 7
// would wrap to a huge position and compare would throw. A name that is exactly ".vqlref" matches.
bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

bool utilGetTKAppSFZPath(std::string& out) {
  std::string folder;
  if (!lookUp(kApplicationSupportFolderType, folder)) {
    // The code logged is a fixed -1, since lookUp reports only success or failure.
    log::fatal("Error creating TKAppSFZ install path for TKApp, Error Code: %d", -1);
    return false;
  }
  out = folder + kTKAppSFZSuffix;
  return true;
}

bool utilGetApplicationUtilitiesPath(std::string& out) {
  std::string folder;
  if (!lookUp(kUtilitiesFolderType, folder)) {
    log::fatal("Error creating Application-Utilities install path for TKApp, Error Code: %d", -1);
    return false;
  }
  out = folder;
  return true;
}

bool utilGetVQLUninstallerLinkPath(std::string& out, bool createFolder) {
  std::string path;
  if (!utilGetApplicationUtilitiesPath(path)) {
    log::fatal("Failed to get Application-Utilities path. ");
    return false;
  }
  path += kInstallersFolderName;
  // Without createFolder the path is only computed. The keep values make makeDirectoryPath stop
  // before its owner and mode step, so 0775 is just the creation mode: under a umask of 022 the
  // folder gets 0755.
  if (createFolder && !utilDirectoryExists(path)) {
    // Its result is not used: the link's own creation reports a missing folder.
    (void)makeDirectoryPath(path.c_str(), kKeepOwnerOrGroup, kKeepOwnerOrGroup, kCommonFolderMode);
  }
  out = path + kUninstallerLinkName;
  return true;
}

bool utilGetApplicationsUninstallerLinkPath(std::string& out) {
  std::string folder;
  if (!ruxe::FileUtils::getFolderPath(ruxe::kLocalApplicationsFolder, folder)) {
    log::fatal("Failed to get Applications path. ");
    return false;
  }
  out = folder + kCirrovaFolderName + kUninstallerLinkName;
  return true;
}

bool utilGetLaunchAgentsPath(std::string& out) {
  std::string folder;
  if (!lookUp(kApplicationSupportFolderType, folder)) return false;
  out = folder + kLaunchAgentsSuffix;
  return true;
}

bool utilCopyLaunchAgentPlist(const std::string& source, platform::Env& env) {
  std::string folder;
  // The LaunchAgents folder is a precondition and is not created here.
  if (!utilGetLaunchAgentsPath(folder) || !utilDirectoryExists(folder)) return false;
  struct stat info {};
  // Tested before the target is touched, so an unsuitable source leaves an earlier copy in place.
  if (env.statPath(source, info) != 0 || !S_ISREG(info.st_mode)) return false;
  const std::string target = folder + kLaunchAgentPlistName;
  // A link or an older copy at the name is removed, never written through.
  int error = env.statPath(target, info) == 0 ? env.removePath(target) : 0;
  if (error == 0) error = env.copyTree(source, target);
  if (error != 0) return false;
  log::info("Successfully copied plist file to LaunchAgent folder %s", source.c_str());
  int fd = -1;
  // From here on the copy counts as made: a failed open, owner or mode change only logs a warning.
  // Both changes go through one descriptor, so they reach the same file even if the name is
  // replaced meanwhile.
  error = env.openNoFollow(AT_FDCWD, target, false, fd);
  if (error == 0) {
    error = env.changeModeAt(fd, "", kLaunchAgentPlistMode);
    // Kept apart from error so that neither result hides the other; the owner change is tried even
    // when the mode change failed.
    const int ownerError = env.changeOwnerAt(fd, "", 0, 0);
    if (ownerError != 0) {
      log::warn("Launch agent %s not given to root: %s", target.c_str(),
                platform::errorText(ownerError).c_str());
    }
    ::close(fd);
  }
  if (error != 0) {
    log::warn("Launch agent %s keeps its copied mode: %s", target.c_str(),
              platform::errorText(error).c_str());
  }
  return true;
}

bool utilGetUserTrashPath(std::string& out) {
  platform::UserInfo user;
  // This is the real user id, not the effective one, so a process running with a raised effective
  // id still gets the Trash of the user who started it.
  if (!platform::lookupUserById(::getuid(), user)) return false;
  out = platform::userTrash(user.name);
  return !out.empty();
}

bool utilGetConsoleUserHome(std::string& out) {
  platform::UserInfo user;
  // The second lookup runs only when the first finds nobody.
  if (!platform::consoleUser(user) && !platform::lookupUserById(::getuid(), user)) return false;
  if (user.home.empty()) return false;
  out = user.home;
  return true;
}

// The result is a yes or no despite the name: the scan stops at the first match, so three
// reference files still give 1.
bool utilGetVQLRefFileCount(const std::string& folder, std::uint32_t& flag) {
  if (folder.empty()) {
    log::error("Invalid path, empty string passed as arguement.");
    return false;
  }
  if (!utilDirectoryExists(folder)) {
    log::info("RefFileCount is 0. Folder does not exits at path %s.", folder.c_str());
    flag = 0;
    return true;
  }
  std::vector<std::string> names;
  if (!platform::listFolderNames(folder, names)) {
    // Saved before logging, because the log calls may change errno.
    const int error = errno;
    log::error("Error while fetching the directory contents at path %s.", folder.c_str());
    log::error("Error while fetching the directory contents %s.",
               platform::errorText(error).c_str());
    return false;
  }
  flag = 0;
  for (const std::string& name : names) {
    if (endsWith(name, kVQLRefExtension)) {
      flag = 1;
      break;
    }
  }
  return true;
}

}  // namespace kps

#include "install/ManagerRelocation.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "core/KpsLog.h"
#include "framework/util/FileUtils.h"
#include "install/InstallUtils.h"
#include "install/WellKnownPaths.h"

namespace kps {
namespace {

// Beside the old place while a relocation is under way: set before the move, cleared once the
// link is made.
constexpr const char* kRelocationMarkerName = ".TKApp.relocating";

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string markerPath(const std::string& oldPlace) {
  const std::size_t slash = oldPlace.find_last_of('/');
  return (slash == std::string::npos ? std::string() : oldPlace.substr(0, slash + 1)) +
         kRelocationMarkerName;
}

// Only a regular file of that name counts (a link or folder planted there does not).
bool markerPresent(const std::string& marker, platform::Env& env) {
  struct stat info {};
  return env.statPath(marker, info) == 0 && S_ISREG(info.st_mode);
}

void clearMarker(const std::string& marker, platform::Env& env) {
  struct stat info {};
  if (env.statPath(marker, info) == ENOENT) return;
  if (env.removePath(marker) != 0) {
    log::warn("Failed to remove the relocation marker '%s'", marker.c_str());
  }
}

// The old place is empty but the application is in its new place: an earlier call moved it and
// failed to leave the link. Making it now mends that call.
int linkOldPlace(const std::string& oldPlace, const std::string& newPlace, platform::Env& env) {
  log::debug("Creating symbolic link of path '%s' to '%s'", newPlace.c_str(), oldPlace.c_str());
  if (!utilCreateSymbolicLink(newPlace, oldPlace, env)) {
    log::error("Failed to create symbolic link of path '%s' to '%s'", newPlace.c_str(),
               oldPlace.c_str());
    return kRelocationFailed;
  }
  return kRelocationDone;
}

// The move's own report is not taken alone: a source it could not examine counts there as
// missing, hence as moved. The application must be gone from the old place and be a folder at
// the new one.
bool movedAway(const std::string& oldPlace, const std::string& newPlace, platform::Env& env) {
  struct stat info {};
  if (env.statPath(oldPlace, info) != ENOENT) return false;
  return env.statPath(newPlace, info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

int moveVQLFromOldLocationToAppUtilitiesIfRequired(platform::Env& env) {
  std::string newPlace;
  if (!ruxe::FileUtils::getFolderPath(ruxe::kQuilletUtilitiesFolder, newPlace)) {
    log::error("Failed to construct VQL install path in /Applications/Utilities");
    return kRelocationFailed;
  }
  newPlace = withoutTrailingSlashes(newPlace);
  std::string oldPlace;
  if (!utilGetTKAppSFZPath(oldPlace)) {
    log::error("Failed to construct TKApp SFZ Path");
    return kRelocationFailed;
  }
  oldPlace = withoutTrailingSlashes(oldPlace);

  const std::string marker = markerPath(oldPlace);

  // The item itself: a link at the old place (even one whose target is gone) is the done state.
  struct stat info {};
  const int statError = env.statPath(oldPlace, info);
  if (statError == ENOENT) {
    const bool interrupted = markerPresent(marker, env);
    if (interrupted && utilDirectoryExists(newPlace)) {
      log::info("Path '%s' was moved to '%s' without its link: linking the old place",
                oldPlace.c_str(), newPlace.c_str());
      const int linked = linkOldPlace(oldPlace, newPlace, env);
      if (linked == kRelocationDone) clearMarker(marker, env);
      return linked;
    }
    log::info("Path '%s' doesn't exists. So can't move it to '%s'. So success", oldPlace.c_str(),
              newPlace.c_str());
    if (interrupted) clearMarker(marker, env);
    return kRelocationDone;
  }
  if (statError != 0) {
    log::error("Failed to determine if '%s' is symlink", oldPlace.c_str());
    return kRelocationFailed;
  }
  if (S_ISLNK(info.st_mode)) {
    log::info("File '%s' is a symlink. No need to it move to '%s'. So success", oldPlace.c_str(),
              newPlace.c_str());
    if (markerPresent(marker, env)) clearMarker(marker, env);
    return kRelocationDone;
  }

  if (env.writeFile(marker, "") != 0) {
    log::error("Failed to write the relocation marker '%s'", marker.c_str());
    return kRelocationFailed;
  }
  std::string backup;
  if (!utilBackupFolder(newPlace, backup, false, false, env)) {
    log::error("Failed to backup path '%s'", newPlace.c_str());
    clearMarker(marker, env);
    return kRelocationFailed;
  }
  log::debug("Moving path '%s' to '%s'", oldPlace.c_str(), newPlace.c_str());
  if (!utilMovePathToPath(oldPlace, newPlace, env) || !movedAway(oldPlace, newPlace, env)) {
    log::error("Failed to move path '%s' to '%s'", oldPlace.c_str(), newPlace.c_str());
    // The new place's former content must not stay hidden in its backup (unless the
    // application did reach the new place after all: the backup then stays, as after success).
    struct stat info {};
    if (!backup.empty() && env.statPath(newPlace, info) == ENOENT &&
        !utilRestoreFolder(backup, newPlace, env)) {
      log::error("Failed to restore '%s' from its backup '%s'", newPlace.c_str(), backup.c_str());
    }
    // The application still at the old place: the next call starts over.
    if (env.statPath(oldPlace, info) == 0) clearMarker(marker, env);
    return kRelocationFailed;
  }
  log::info("Path '%s' moved to '%s'", oldPlace.c_str(), newPlace.c_str());
  // Only an empty backup goes; one with contents stays where it is, reported.
  if (!backup.empty() && env.removePath(backup) != 0) {
    log::warn("Failed to remove backedup path : '%s'", backup.c_str());
  }
  const int linked = linkOldPlace(oldPlace, newPlace, env);
  if (linked == kRelocationDone) clearMarker(marker, env);
  return linked;
}

}  // namespace kps

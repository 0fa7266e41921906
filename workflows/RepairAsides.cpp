#include "workflows/RepairAsides.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/KpsLog.h"
#include "framework/util/FileUtils.h"
#include "install/CrashPoints.h"
#include "install/FolderLock.h"
#include "install/InstallUtils.h"
#include "install/Modifiers.h"
#include "install/RemovalList.h"
#include "model/KPSPathType.h"

namespace kps {
namespace {

bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The folder at path opened without following a link and flocked exclusively: its descriptor;
// -1 when it is no folder of its own or cannot be opened; -2 when another open holds the flock.
int lockFolder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    ::close(fd);
    return held ? -2 : -1;
  }
  return fd;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Deletes what is at the discard name of path (nothing there is fine).
bool deleteDiscard(const std::string& path) {
  const std::string discard = repairSibling(path, kRepairDiscardSuffix);
  if (!present(discard)) return true;
  if (!ruxe::FileUtils::deleteFolder(discard, true)) {
    log::error("Repair: '%s' not deleted", discard.c_str());
    return false;
  }
  return true;
}

// Renames from to the discard name of path, then deletes it. False leaves from in place.
bool renameAndDelete(const std::string& from, const std::string& path) {
  const std::string discard = repairSibling(path, kRepairDiscardSuffix);
  if (!deleteDiscard(path)) return false;
  if (::rename(from.c_str(), discard.c_str()) != 0) {
    log::error("Repair: '%s' not moved to '%s' (errno %d)", from.c_str(), discard.c_str(), errno);
    return false;
  }
  return deleteDiscard(path);
}

void registerAgain(int pathType) {
  if (pathType < 0) return;
  (void)kps_executeInstallModifersForInstalledPackages(false, nullptr,
                                                       static_cast<KPSPathType>(pathType));
}

// Puts the aside of path back at path: what is at path goes first. False (logged) leaves the
// aside where it is, for a later run.
bool bringBack(const std::string& path) {
  const std::string aside = repairSibling(path, kRepairAsideSuffix);
  if (present(path) && !renameAndDelete(path, path)) return false;
  if (::rename(aside.c_str(), path.c_str()) != 0) {
    log::fatal("Repair: '%s' not moved back to '%s' (errno %d)", aside.c_str(), path.c_str(),
               errno);
    return false;
  }
  log::info("Repair: '%s' is back in place", path.c_str());
  return true;
}

}  // namespace

std::string repairSibling(const std::string& path, const char* suffix) {
  const std::size_t slash = path.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return parent + "/." + name + suffix;
}

RepairAsides::~RepairAsides() {
  for (Entry& entry : entries_) close(entry);
}

void RepairAsides::close(Entry& entry) { closeFd(entry.fd); }

bool RepairAsides::moveAside(const std::string& path, int pathType) {
  // Locked before it moves, so no other run's recovery takes it for a killed repair's.
  Entry entry{path, pathType, lockFolder(path)};
  if (entry.fd < 0) {
    log::error("Repair: '%s' is no folder that can be moved aside", path.c_str());
    return false;
  }
  const std::string aside = repairSibling(path, kRepairAsideSuffix);
  if (present(aside) || ::rename(path.c_str(), aside.c_str()) != 0) {
    log::error("Repair: '%s' not moved aside to '%s'", path.c_str(), aside.c_str());
    close(entry);
    return false;
  }
  log::info("Repair: '%s' moved aside to '%s'", path.c_str(), aside.c_str());
  entries_.push_back(entry);
  crashPoint(kCrashRepairAfterMovedAside, path);
  return true;
}

void RepairAsides::restore() {
  for (Entry& entry : entries_) {
    if (bringBack(entry.path)) registerAgain(entry.pathType);
    close(entry);
  }
  entries_.clear();
}

void RepairAsides::discard() {
  for (Entry& entry : entries_) {
    const std::string aside = repairSibling(entry.path, kRepairAsideSuffix);
    (void)renameAndDelete(aside, entry.path);
    crashPoint(kCrashRepairAfterDiscarded, entry.path);
    close(entry);
  }
  entries_.clear();
}

std::vector<RepairFolder> repairFolders() {
  std::vector<RepairFolder> folders;
  const struct {
    ruxe::FolderId id;
    int pathType;
  } products[] = {{ruxe::kCirrovaUtilitiesFolder, KPS_PATH_TYPE_VCA},
                  {ruxe::kHearthFolder, KPS_PATH_TYPE_VHT},
                  {ruxe::kQuilletUtilitiesFolder, KPS_PATH_TYPE_VQL}};
  for (const auto& product : products) {
    std::string path;
    if (ruxe::FileUtils::getFolderPath(product.id, path) &&
        ruxe::FileUtils::removeTrailingSlashes(path) && !path.empty()) {
      folders.push_back({path, product.pathType});
    }
  }
  const struct {
    ruxe::FolderId id;
    const char* entry;
  } refs[] = {{ruxe::kVQLRefsFolder, "VCAC.vqlref"},
              {ruxe::kVQLRefsFolder, "VCA.vqlref"},
              {ruxe::kVHTRefsFolder, "VCA.vhtref"}};
  for (const auto& ref : refs) {
    std::string path;
    if (ruxe::FileUtils::getFolderPath(ref.id, path) &&
        ruxe::FileUtils::removeTrailingSlashes(path) && !path.empty()) {
      folders.push_back({path + "/" + ref.entry, -1});
    }
  }
  return folders;
}

void recoverInterruptedRepair() {
  for (const RepairFolder& folder : repairFolders()) {
    const std::string aside = repairSibling(folder.path, kRepairAsideSuffix);
    const std::string discard = repairSibling(folder.path, kRepairDiscardSuffix);
    if (!present(aside) && !present(discard)) continue;
    int fd = lockFolder(discard);
    if (fd == -2) continue;  // a live repair is deleting it
    if (fd >= 0 || present(discard)) {
      log::warn("Repair: removing '%s' that an interrupted repair left", discard.c_str());
      (void)deleteDiscard(folder.path);
    }
    closeFd(fd);
    if (!present(aside)) continue;
    fd = lockFolder(aside);
    if (fd == -2) continue;  // a live repair's
    if (fd < 0) {
      log::error("Repair: '%s' is no folder of its own; left alone", aside.c_str());
      continue;
    }
    // What a live writer has put at the product's place meanwhile is not taken from it.
    FolderLock placeLock;
    if (placeLock.acquire(folder.path, false) != KPS_STATUS_SUCCESS) {
      log::warn("Repair: '%s' is in use; '%s' stays aside for now", folder.path.c_str(),
                aside.c_str());
      closeFd(fd);
      continue;
    }
    log::warn("Repair: an interrupted repair left '%s'; bringing it back", aside.c_str());
    if (bringBack(folder.path)) registerAgain(folder.pathType);
    closeFd(fd);
  }
}

}  // namespace kps

/*
 * Copies, backs up, moves and links package folders, and sets the owners, modes and quarantine
 * marks of their contents. Backups are renames within the parent folder, to a hidden name or to
 * the next free numbered one, so undoing one is a rename back. The asynchronous copy works item by
 * item: its callback writes flags and byte counts into the set, and the waiting loop reads them
 * between slices. The recursive owner and quarantine changes share one walker that works from open
 * folder descriptors and doesn't enter links.
 */
#include "install/InstallUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "core/KpsLog.h"
#include "framework/util/FileUtils.h"
#include "framework/util/FolderId.h"
#include "framework/util/PathText.h"
#include "install/DiskSpaceUtils.h"
#include "install/InstallTimings.h"
#include "model/PackageSetInstallationInfo.h"
#include "platform/FileOps.h"
#include "platform/Tools.h"
#include "platform/UniqueFd.h"
#include "platform/Xattr.h"

namespace kps {
namespace {

using platform::Env;
using platform::UniqueFd;
using ruxe::pathtext::dirName;
using ruxe::pathtext::withoutTrailingSlashes;

// Tells ditto not to carry quarantine information over to the copy.
constexpr const char* kCopyToolNoQuarantine = "--noqtn";
constexpr const char* kRecursiveFlag = "-R";
// The part of st_mode that chmod accepts: permissions, set-id and sticky bits, without the file
// type.
constexpr mode_t kPermissionBits = 07777;
constexpr mode_t kSetIdBits = S_ISUID | S_ISGID;
// Hidden backups with contents already there: how many free names beside them are tried.
constexpr int kHiddenBackupNameAttempts = 1000;

std::string errorText(int error) { return platform::errorText(error); }

// Anything at path, a dangling link included.
bool present(Env& env, const std::string& path) {
  struct stat info {};
  // Any error counts as absent, not just a missing item. Where that difference matters,
  // utilBackupFolder and utilMovePathToPath look at the error themselves.
  return env.statPath(path, info) == 0;
}

// Trailing slashes go first, so "/a/b/" gives "b" and not an empty string.
std::string lastComponentOf(const std::string& path) {
  const std::string trimmed = withoutTrailingSlashes(path);
  const std::size_t slash = trimmed.find_last_of('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string joined(const std::string& folder, const std::string& name) {
  std::string path = folder;
  if (!ruxe::FileUtils::appendPathComponent(path, name)) return folder + name;
  return path;
}

// Starts a tool and waits for its exit. False when it cannot be started or waited for.
bool runTool(Env& env, const std::string& tool, const std::vector<std::string>& args,
             std::int64_t& exitStatus, int& error) {
  platform::StartRequest request;
  request.path = tool;
  request.args = args;
  platform::StartResult started;
  if (!env.startProcess(request, started)) {
    // utilCopySrcFolderToDstFolder logs a cause only for a non-zero error, so a start that failed
    // without an errno is given ECHILD.
    error = started.error != 0 ? started.error : ECHILD;
    return false;
  }
  bool ended = false;
  std::int64_t status = 0;
  error = env.pollExit(started.pid, true, ended, status);
  // exitStatus is written only once the tool has ended; on failure the caller's initial value
  // stays.
  if (error != 0 || !ended) return false;
  exitStatus = status;
  return true;
}

// statPath examines the path itself, so a link to a program is refused: it must be a regular file
// that this process may execute.
bool isProgram(Env& env, const std::string& path) {
  struct stat info {};
  return env.statPath(path, info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// Calls visit(dirFd, name, path, info) for every item below the open folder folderFd, folders
// before their contents. Links are visited, never entered; folders on another device than
// device are visited, not entered. A folder that cannot be opened or listed is skipped, reported
// through unreadable(path, errno).
using ItemVisitor =
    std::function<void(int, const std::string&, const std::string&, const struct stat&)>;
void walkBelow(int folderFd, const std::string& folderPath, dev_t device, const ItemVisitor& visit,
               const std::function<void(const std::string&, int)>& unreadable) {
  // Reopened through "." so that the listing has a descriptor of its own: closedir closes listFd,
  // while folderFd stays open for its owner.
  const int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) {
    unreadable(folderPath, errno);
    return;
  }
  DIR* dir = ::fdopendir(listFd);
  // fdopendir takes over the descriptor only when it succeeds, so this path has to close listFd
  // itself.
  if (dir == nullptr) {
    unreadable(folderPath, errno);
    ::close(listFd);
    return;
  }
  // The names are collected before the first visit, so that changes made by visit can't disturb
  // the readdir loop.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  for (const std::string& name : names) {
    struct stat info {};
    const std::string path = joined(folderPath, name);
    // The link itself is examined, so visit sees a link as a link. An item gone since the listing
    // is passed over.
    if (::fstatat(::dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    visit(::dirfd(dir), name, path, info);
    if (!S_ISDIR(info.st_mode) || info.st_dev != device) continue;
    // O_NOFOLLOW: a folder swapped for a link after the listing is not entered.
    UniqueFd child(
        ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.valid()) {
      unreadable(path, errno);
      continue;
    }
    // The listing and the child descriptor stay open during the recursion, so two descriptors are
    // in use for each level of depth.
    walkBelow(child.get(), path, device, visit, unreadable);
  }
  ::closedir(dir);
}

// Owner 0:0 of one item (the item itself), then its set-id bits cleared.
void ownByRoot(Env& env, int dirFd, const std::string& name, const std::string& path,
               const struct stat& info) {
  // The owner comes first: when it can't be changed, the item has not been handed to root and its
  // set-id bits are left as they are.
  const int error = env.changeOwnerAt(dirFd, name, 0, 0);
  if (error != 0) {
    log::warn("Failed to change owner and group. Errorno (%d) error msg(%s) for ptah %s.", error,
              errorText(error).c_str(), path.c_str());
    return;
  }
  // info dates from before the owner change, so the test sees the bits the item arrived with. For
  // example, 0104755 is masked to 0755 below: the file type and the set-user-id bit go, the
  // permissions stay.
  if (S_ISLNK(info.st_mode) || (info.st_mode & kSetIdBits) == 0) return;
  // A root-owned set-id program would hand root to whoever runs it.
  const int modeError = env.changeModeAt(dirFd, name, info.st_mode & kPermissionBits & ~kSetIdBits);
  if (modeError != 0) {
    log::warn("Failed to clear the set-id bits of %s: %s", path.c_str(),
              errorText(modeError).c_str());
  }
}

// A free hidden backup name beside a stale one that still holds contents.
std::string freeHiddenBackupName(Env& env, const std::string& stale) {
  // Starts at 2, the stale backup counting as the first: beside "/p/.app_bkp" the names
  // "/p/.app_bkp2" to "/p/.app_bkp999" are tried. When all are taken the result is empty, and
  // utilBackupFolder then fails.
  for (int n = 2; n < kHiddenBackupNameAttempts; ++n) {
    const std::string candidate = stale + std::to_string(n);
    if (!present(env, candidate)) return candidate;
  }
  return std::string();
}

}  // namespace

// ---- Copies ----

void utilCopyStatusCallback(platform::FileOperation* operation, const char* currentItem,
                            platform::FileOperationStage stage, int error,
                            const platform::FileOperationStatus& status, void* context) {
  // context is the set handed to begin; when it is null, errors are only logged and nothing is
  // counted.
  auto* set = static_cast<PackageSetInstallationInfo*>(context);
  if (error != 0) {
    log::error("Copy of %s failed: %s", currentItem != nullptr ? currentItem : "",
               errorText(error).c_str());
    if (set != nullptr) {
      set->copyFailed = true;
      // An error ends the wait as well: no complete stage may follow it.
      set->copyInProgress = false;
    }
  }
  if (stage != platform::FileOperationStage::kComplete || set == nullptr) return;
  // An unknown or negative total counts as 0, because converting a negative double to an unsigned
  // integer is undefined.
  const double total = status.hasTotalBytes && status.totalBytes > 0 ? status.totalBytes : 0;
  set->copyInProgress = false;
  set->doneBytes += static_cast<std::uint64_t>(total);
  // A non-zero answer from the progress callback cancels the installation's copy: copyFailed makes
  // utilCopyFolderAsync return false, although the bytes of this item have already been counted.
  if (set->progressCallback != nullptr && set->progressCallback(set, kCopyProgressPhase) != 0) {
    if (operation != nullptr) operation->cancel();
    set->copyFailed = true;
  }
}

// Copies the children of src into dst one after the other, each with its own FileOperation, and
// stops at the first failure. Items copied before that stay in dst; nothing is cleaned up here.
// Both src and dst must already be folders.
bool utilCopyFolderAsync(const std::string& src, const std::string& dst,
                         PackageSetInstallationInfo* set, Env& env) {
  if (!utilDirectoryExists(src)) {
    log::fatal(
        "Error Failed to copy the contents of the dmg. Invalid KPS asssets file. 'assets' folder "
        "does not exists %s.",
        src.c_str());
    return false;
  }
  struct stat info {};
  int error = env.statPath(dst, info);
  // statPath doesn't follow links, so a destination that is a link to a folder is refused here
  // too.
  if (error == 0 && !S_ISDIR(info.st_mode)) error = ENOTDIR;
  if (error != 0) {
    log::fatal("Failed to create FSPathMakeRef. ErrorString (%s:%s) for destination %s",
               errorText(error).c_str(), "the destination is not an existing folder", dst.c_str());
    return false;
  }
  std::vector<std::string> items;
  if (!platform::listFolderNames(src, items)) {
    // Saved at once, before a later call can overwrite errno.
    error = errno;
    log::fatal("Failed to create FSPathMakeRef. ErrorString (%s:%s). For source %s",
               errorText(error).c_str(), "the source folder cannot be listed", src.c_str());
    return false;
  }
  // The callbacks need a set to report to; without one, a local one keeps the flags.
  PackageSetInstallationInfo scratch;
  PackageSetInstallationInfo* target = set != nullptr ? set : &scratch;
  // One snapshot serves the whole copy; timings changed meanwhile count from the next call.
  const InstallTimings timings = installTimings();
  const std::chrono::milliseconds slice(timings.copySliceMs);
  for (const std::string& item : items) {
    const std::string itemPath = joined(src, item);
    error = env.statPath(itemPath, info);
    if (error != 0) {
      log::fatal("Failed to create FSPathMakeRef. ErrorString (%s:%s). For source %s",
                 errorText(error).c_str(), "the item cannot be read", itemPath.c_str());
      return false;
    }
    platform::FileOperation operation(env);
    error = operation.begin(itemPath, dst, &utilCopyStatusCallback, target);
    if (error != 0) {
      log::fatal("Failed to begin asynchronous object copy. ErrorString (%s:%s).",
                 errorText(error).c_str(), itemPath.c_str());
      target->copyFailed = true;
      return false;
    }
    // Set anew for each item before the first runFor, so that the loop doesn't act on flags left
    // by the previous item.
    target->copyInProgress = true;
    target->copyFailed = false;
    const auto deadline = env.now() + std::chrono::milliseconds(timings.copyItemLimitMs);
    // The loop ends when the callback reports completion or an error, or at the deadline. The
    // deadline is tested between slices, so with the default values an item is cancelled up to
    // about 200 ms after its hour has passed.
    while (target->copyInProgress && !target->copyFailed) {
      if (env.now() >= deadline) {
        log::error("Copy of %s did not end within %d ms; cancelled", itemPath.c_str(),
                   timings.copyItemLimitMs);
        operation.cancel();
        target->copyFailed = true;
        break;
      }
      operation.runFor(slice);
    }
    // An error reported before the end: the copy of this item must not go on behind our back.
    operation.cancel();
    if (target->copyFailed) {
      // After a timeout no callback has cleared this flag, and the set outlives the operation.
      target->copyInProgress = false;
      log::fatal("Error in copy.");
      return false;
    }
    (void)ruxe::FileUtils::afterWriteHook(joined(dst, item));  // nothing to do here
  }
  return true;
}

void logNullLibraryRef(const std::string& src) {
  log::error("utilCopyFolderAsyncWithPaths: no library reference for the copy of %s", src.c_str());
}

// Leaves the whole copy to one run of ditto and blocks until it exits. ditto puts the contents of
// src directly into dst, without a folder level for src. In contrast to utilCopyFolderAsync there
// are no progress reports and no byte counts.
bool utilCopySrcFolderToDstFolder(const std::string& src, const std::string& dst, Env& env) {
  const std::string tool = platform::resolveTool(platform::kCopyToolPath);
  if (!isProgram(env, tool)) {
    log::fatal("Error Failed to copy. ditto does not exits.");
    return false;
  }
  if (!utilDirectoryExists(src)) {
    log::fatal(
        "Error Failed to copy the contents of the dmg. Invalid KPS asssets file. 'assets' folder "
        "does not exists(%s).",
        src.c_str());
    return false;
  }
  std::int64_t status = -1;
  int error = 0;
  if (!runTool(env, tool, {kCopyToolNoQuarantine, src, dst}, status, error) || status != 0) {
    // error is still 0 when the tool ran and exited with a failure, so a cause is logged only when
    // starting or waiting failed.
    if (error != 0) log::error("Could not run %s: %s", tool.c_str(), errorText(error).c_str());
    log::fatal("Error Failed to copy the contents of the dmg.");
    return false;
  }
  (void)ruxe::FileUtils::afterWriteHook(dst);  // nothing to do here
  return true;
}

// True even after a failed copy, whose only trace is then the log.
bool utilCopySrcFolderToDstFolderNoStatus(const std::string& src, const std::string& dst,
                                          Env& env) {
  (void)utilCopySrcFolderToDstFolder(src, dst, env);  // callers go on whatever it gives
  return true;
}

// Only looks for the copied file: for "/s/a.txt" and the folder "/d" it tests "/d/a.txt". A
// dangling link passes, because links aren't followed.
bool utilUnlockCopiedFileToFolder(const std::string& filePath, const std::string& folder) {
  // No locked flag exists here; the file must be there all the same.
  return platform::pathExists(joined(folder, lastComponentOf(filePath)),
                              platform::LinkRule::kNoFollow);
}

// ---- Backups and moves ----

bool utilRenameReplacingPath(const std::string& src, const std::string& dst, Env& env) {
  if (present(env, dst)) {
    log::info("NOTE trying to backup ... backup already exists. trying to remove...");
    // If dst can't be removed, src is not touched. Once dst is removed it is gone for good, even
    // if the rename below fails; src then still lies at its old path.
    if (env.removePath(dst) != 0) {
      log::error("Failed to delete the backup file: %s", dst.c_str());
      return false;
    }
  }
  const int error = env.renamePath(src, dst);
  if (error != 0) {
    log::fatal("Failed to rename Error code (%d:%s) the directory from %s to %s.", error,
               errorText(error).c_str(), src.c_str(), dst.c_str());
    return false;
  }
  return true;
}

// The backup comes first in the arguments. Whatever stands at formerPath has to be removable by
// utilRenameReplacingPath, otherwise the restore fails and the backup stays where it is; recovery
// therefore deletes the half-placed folder with removeTreeBelow beforehand.
bool utilRestoreFolder(const std::string& backupPath, const std::string& formerPath, Env& env) {
  return utilRenameReplacingPath(backupPath, formerPath, env);
}

namespace {

// The N of child when it is named exactly "<base><N>" (base being "<name>_bkp").
bool backupNumber(const std::string& child, const std::string& base, std::uint64_t& number) {
  // With the base "app_bkp", "app_bkp12" gives 12, while "myapp_bkp12" fails the prefix test.
  // UINT64_MAX is refused because utilNextNumberedBackup adds 1 to the highest number, which would
  // wrap to 0.
  return child.compare(0, base.size(), base) == 0 &&
         utilDigitsToUInt64(child.substr(base.size()), number) && number != UINT64_MAX;
}

}  // namespace

// Decides from the text of the two paths, without looking at the disk: "/p/app_bkp3" is a backup
// of "/p/app/", "/q/app_bkp3" is not. Recovery deletes or moves back a recorded backup only after
// this test, so loosening it widens what may be deleted.
bool utilIsNumberedBackupOf(const std::string& path, const std::string& folder) {
  const std::string origin = withoutTrailingSlashes(folder);
  std::uint64_t number = 0;
  return !origin.empty() && dirName(path) == dirName(origin) &&
         backupNumber(lastComponentOf(path), lastComponentOf(origin) + kBackupSuffix, number);
}

// Leaves all in the order of the listing and tracks the largest number separately. Numbers are
// compared, not text: of "app_bkp2" and "app_bkp10" the second is newest.
NumberedBackups utilNumberedBackups(const std::string& folder) {
  NumberedBackups out;
  const std::string path = withoutTrailingSlashes(folder);
  const std::string parent = dirName(path);
  const std::string base = lastComponentOf(path) + kBackupSuffix;
  // Only the parent's own children named exactly "<name>_bkp<digits>" are our backups.
  std::vector<std::string> children;
  (void)platform::listFolderNames(parent, children);  // an unlistable parent has none
  for (const std::string& child : children) {
    std::uint64_t number = 0;
    if (!backupNumber(child, base, number)) continue;
    out.all.push_back(joined(parent, child));
    // The empty test accepts the first match whatever its number, 0 included.
    if (out.newest.empty() || number > out.highest) {
      out.highest = number;
      out.newest = out.all.back();
    }
  }
  return out;
}

// Moves the folder aside by a rename. deleteOtherBackupFolders picks the name: for "/p/app", false
// gives the hidden "/p/.app_bkp" and true the next free "/p/app_bkp<N>". On failure outBackupPath
// keeps its former value.
bool utilBackupFolder(const std::string& pathToBkp, std::string& outBackupPath, bool flag,
                      bool deleteOtherBackupFolders, Env& env) {
  log::info("utilBackupFolder pathToBkp %s, deleteOtherBackupFolders %d", pathToBkp.c_str(),
            deleteOtherBackupFolders ? 1 : 0);
  struct stat info {};
  // An empty path is treated like a missing one: a success with nothing backed up.
  const int statError = pathToBkp.empty() ? ENOENT : env.statPath(pathToBkp, info);
  if (statError == ENOENT) {
    // The empty path is how a caller tells "nothing was there" from a real backup;
    // utilCreateSymbolicLink uses it to decide whether there is something to put back or delete.
    outBackupPath.clear();
    log::info("NOTE trying to backup ... Source path does not exits. So Success.");
    return true;
  }
  if (statError != 0) {
    // Not knowing whether it is there is not "nothing to back up".
    log::fatal("Error Failed to rename the directory.");
    log::error("Cannot read %s: %s", pathToBkp.c_str(), errorText(statError).c_str());
    return false;
  }
  const std::string path = withoutTrailingSlashes(pathToBkp);
  const std::string parent = dirName(path);
  const std::string name = lastComponentOf(path);
  const std::string base = name + kBackupSuffix;
  std::string backupPath;
  if (!deleteOtherBackupFolders) {
    backupPath = joined(parent, "." + base);
  } else if (!utilDirectoryExists(parent)) {
    log::info("Backup parent folder path '%s' is not present", parent.c_str());
  } else {
    backupPath = utilNextNumberedBackup(path, env);
    log::info("Backup folder path '%s'", backupPath.c_str());
  }
  // This matters for the hidden name, which is the same on each run; utilNextNumberedBackup has
  // just found its name to be free.
  if (!backupPath.empty() && present(env, backupPath)) {
    log::warn(
        "Tring to backup folder, old backup folder already exits, trying to delete folder %s.",
        backupPath.c_str());
    if (env.removePath(backupPath) != 0) {
      log::warn("Failed to delete backup folder %s.", backupPath.c_str());
      // A stale backup with contents may hold the only copy of a folder: keep it, use a free name.
      const std::string stale = backupPath;
      backupPath = freeHiddenBackupName(env, stale);
      log::warn("Keeping the earlier backup %s; backing up to '%s'", stale.c_str(),
                backupPath.c_str());
    }
  }
  // The name is empty when the parent is not a folder or no free name was found. The test comes
  // first so that the rename isn't tried and the folder stays in place.
  if (backupPath.empty() || !utilRenameReplacingPath(path, backupPath, env)) {
    log::fatal("Error Failed to rename the directory.");
    return false;
  }
  outBackupPath = backupPath;
  return true;
}

// Counts on from the highest number instead of filling gaps, so that newer backups get higher
// numbers: beside "app_bkp1" and "app_bkp4" the result is "app_bkp5", not "app_bkp2".
std::string utilNextNumberedBackup(const std::string& folder, Env& env) {
  const std::string path = withoutTrailingSlashes(folder);
  const NumberedBackups older = utilNumberedBackups(path);
  const std::string base = joined(dirName(path), lastComponentOf(path) + kBackupSuffix);
  // When the highest number is UINT64_MAX - 1, n starts at UINT64_MAX and the loop doesn't run;
  // the empty result then says that no number is left.
  for (std::uint64_t n = older.highest + 1; n != 0 && n < UINT64_MAX; ++n) {
    const std::string candidate = base + std::to_string(n);
    // Tested on the disk as well, because utilNumberedBackups finds nothing when the parent can't
    // be listed.
    if (!present(env, candidate)) return candidate;
  }
  return std::string();
}

// Backs up to a name chosen beforehand, which lets a caller record the path before the folder
// moves. In contrast to utilBackupFolder, an item at backupPath is not replaced, and a missing
// source is a failure.
bool utilBackupFolderAt(const std::string& pathToBkp, const std::string& backupPath, Env& env) {
  log::info("utilBackupFolder pathToBkp %s, backup %s", pathToBkp.c_str(), backupPath.c_str());
  const int error = backupPath.empty() ? EINVAL : env.renameNoReplace(pathToBkp, backupPath);
  if (error != 0) {
    log::fatal("Failed to rename Error code (%d:%s) the directory from %s to %s.", error,
               errorText(error).c_str(), pathToBkp.c_str(), backupPath.c_str());
    return false;
  }
  return true;
}

// True means that src was moved or was not there, so repeating a finished move succeeds. An
// existing dst is not replaced.
bool utilMovePathToPath(const std::string& src, const std::string& dst, Env& env) {
  if (src.empty() || dst.empty()) {
    log::info("Failed to convert strings in move path to path");
    return false;
  }
  struct stat info {};
  int error = env.statPath(src, info);
  if (error == ENOENT) {
    log::info("src File:%s does not exists in utilMovePathToPath", src.c_str());
    return true;
  }
  // A source that cannot be examined is not "already moved": its callers would then drop the
  // only copy of what it holds.
  if (error != 0) {
    log::error("utilMovePathToPath: cannot examine %s: %s", src.c_str(), errorText(error).c_str());
    return false;
  }
  error = env.renameNoReplace(src, dst);
  // A rename can't cross volumes. The presence test below keeps the rule that dst isn't replaced,
  // which renameNoReplace enforces on a single volume.
  if (error == EXDEV) {
    // Another volume: copy, then remove the source. A failed copy removes its partial result.
    error = present(env, dst) ? EEXIST : env.copyTree(src, dst);
    // The source goes only after a complete copy. If its removal fails the result is false
    // although dst is complete, so false doesn't prove that dst is absent.
    if (error == 0) error = env.removeTree(src);
  }
  if (error != 0) {
    log::info("NOTE Could not remove existing backup path. Error %s.", errorText(error).c_str());
    return false;
  }
  return true;
}

// ---- Links and tests ----

bool utilCreateSymbolicLink(const std::string& target, const std::string& linkPath, Env& env) {
  // The order protects what already lies at the link's path: it is renamed to a backup, the link
  // is created at the freed path, and the backup is deleted last. If the link can't be created,
  // the backup is moved back.
  const std::string folder = dirName(linkPath);
  if (!utilDirectoryExists(folder) && !makeDirectoryPath(folder.c_str(), kLinkFolderOwner,
                                                         kLinkFolderGroup, kLinkFolderMode, env)) {
    log::error("Error creating directory %s", folder.c_str());
    return false;
  }
  std::string link = withoutTrailingSlashes(linkPath);
  const std::size_t slash = link.find_last_of('/');
  // The link is created without its last extension: "/p/Tool.app" becomes "/p/Tool", while
  // "/p/.tool" stays whole. A dot in a folder name, as in "/p.d/tool", lies before nameStart and
  // is ignored.
  const std::size_t dot = link.find_last_of('.');
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  // A leading "." is part of the name, not an extension.
  if (dot != std::string::npos && dot > nameStart) link.erase(dot);
  std::string backup;
  // The first false picks nothing here; the second asks for the hidden name, which
  // utilNumberedBackups doesn't count among the numbered backups.
  if (!utilBackupFolder(link, backup, false, false, env)) {
    log::error("Failed in backing up folder %s to folder %s", link.c_str(), backup.c_str());
    return false;
  }
  log::info("Creating symbolic link of %s to folder %s", target.c_str(), link.c_str());
  const int error = env.createSymbolicLink(target, link);
  if (error != 0) {
    log::error(
        "Error Creating symbolic link for path (%s) to path (%s), Errorno: %d, error msg: %s",
        target.c_str(), link.c_str(), error, errorText(error).c_str());
    // Without a backup nothing of ours was moved; whatever now sits at the link's path belongs to
    // someone else and stays.
    if (backup.empty() || !utilRenameReplacingPath(backup, link, env)) {
      log::error("Error in restoring backedup folder %s to %s", backup.c_str(), link.c_str());
    }
    return false;
  }
  // The link is in place by now, so a backup that can't be deleted is logged and the result stays
  // true.
  if (!backup.empty() && env.removePath(backup) != 0) {
    log::error("Could not delete the backedup folder %s", backup.c_str());
  }
  return true;
}

// The return value says whether the path could be examined, isLink what was found; isLink is false
// after a failure. A dangling link is still reported as a link.
bool utilIsSymbolicLink(const std::string& path, bool& isLink) {
  isLink = false;
  struct stat info {};
  if (path.empty() || ::lstat(path.c_str(), &info) != 0) {
    log::error("File '%s' is not present", path.c_str());
    return false;
  }
  isLink = S_ISLNK(info.st_mode);
  return true;
}

// ---- Folders, modes and owners ----

bool utilSetDefaultPermissionsToFolderContents(const std::string& folder, Env& env) {
  const std::string tool = platform::resolveTool(kChmodToolPath);
  if (!isProgram(env, tool)) {
    log::error("Could not find /bin/chmod ");
    return false;
  }
  struct stat info {};
  // The trailing slashes have to go first: with one, the system resolves the link, and the path
  // would pass as a plain folder.
  if (env.statPath(withoutTrailingSlashes(folder), info) == 0 && S_ISLNK(info.st_mode)) {
    // chmod follows a link given to it: the modes would land on the link's target.
    log::error("Not changing modes through the symbolic link %s", folder.c_str());
    return false;
  }
  std::int64_t status = -1;
  int error = 0;
  // With -R, chmod changes the folder itself as well as everything below it.
  if (!runTool(env, tool, {kRecursiveFlag, kDefaultContentsMode, folder}, status, error)) {
    log::error("Could not run %s: %s", tool.c_str(), errorText(error).c_str());
    return false;
  }
  log::trace("chmodTask Return stauts %d", static_cast<int>(status));
  // runTool succeeds as soon as the tool has run to its end. chmod exits with a failure when some
  // item couldn't be changed, though others may have been.
  return status == 0;
}

// Best effort: false means only that the path is empty or can't be examined. Failed removals are
// ignored, so true doesn't prove that the attribute is gone.
bool utilRemoveQuarantineInfoAtPath(const std::string& path) {
  if (path.empty()) {
    log::warn("utilRemoveQuarantineInfoAtPath error.");
    return false;
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    log::warn("utilRemoveQuarantineInfoAtPath fromPath does not exits.");
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    log::warn("RemoveQuarantineInfo from File %s .", path.c_str());
    (void)platform::removeExtendedAttributeAt(AT_FDCWD, path, kQuarantineAttribute);  // may lack it
    return true;
  }
  UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return true;  // swapped for a link: nothing of ours below it
  // The device number keeps the walk on the folder's own volume, and folders that can't be opened
  // are passed over without a message.
  walkBelow(
      folder.get(), path, info.st_dev,
      [](int dirFd, const std::string& name, const std::string&, const struct stat& item) {
        if (S_ISLNK(item.st_mode)) return;
        (void)platform::removeExtendedAttributeAt(dirFd, name, kQuarantineAttribute);  // ignored
      },
      [](const std::string&, int) {});
  return true;
}

// False means that the top item couldn't be opened, examined or listed. Failures further down are
// logged and the walk goes on, so true doesn't mean that each owner was changed.
bool utilChangeOwnerRecursively(const std::string& path, Env& env) {
  const std::string top = withoutTrailingSlashes(path);
  UniqueFd item;
  // The item is held open from here on: its examination, the owner change and the walk go through
  // this descriptor and concern the same item, even if the path is replaced meanwhile.
  int error = path.empty() ? ENOENT : env.openNoFollow(AT_FDCWD, top, false, *item.out());
  struct stat info {};
  if (error == 0 && ::fstat(item.get(), &info) != 0) error = errno;
  if (error != 0) {
    log::warn("Failed to open fts stream. %s.", errorText(error).c_str());
    return false;
  }
  // The empty name addresses the open item itself instead of an entry in it.
  ownByRoot(env, item.get(), "", top, info);
  if (!S_ISDIR(info.st_mode)) return true;
  UniqueFd folder(::openat(item.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    log::warn("Failed to open fts stream. %s.", errorText(errno).c_str());
    return false;
  }
  walkBelow(
      folder.get(), top, info.st_dev,
      [&env](int dirFd, const std::string& name, const std::string& itemPath,
             const struct stat& itemInfo) { ownByRoot(env, dirFd, name, itemPath, itemInfo); },
      [](const std::string& folderPath, int folderError) {
        log::warn("Failed to change owner and group. Errorno (%d) error msg(%s) for ptah %s.",
                  folderError, errorText(folderError).c_str(), folderPath.c_str());
      });
  return true;
}

// newExtension has to bring its own dot: "a.txt" with ".md" gives "a.md". A path without a dot
// just gets it appended, and the result is true either way.
bool utilReplaceExtension(std::string& path, const std::string& newExtension) {
  const std::size_t dot = path.find_last_of('.');
  if (dot != std::string::npos) path.erase(dot);
  path += newExtension;
  return true;
}

}  // namespace kps

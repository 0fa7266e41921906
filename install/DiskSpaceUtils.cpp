/*
 * Decides whether a volume can take an installation's bytes, measures folders, reads sizes from
 * decimal text and finds the volume that holds a path. The space check asks the user's quota first
 * and the volume's free space second, and both must allow the request. The sum, margin and text
 * helpers saturate or answer false on overflow, so a huge size cannot wrap into a small one that
 * would pass the check. Folder measuring descends through open descriptors instead of rebuilt
 * paths. No state is kept between calls.
 */
#include "install/DiskSpaceUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "core/KpsLog.h"
#include "framework/util/PathText.h"
#include "install/InstallUtils.h"
#include "platform/Root.h"
#include "platform/Volumes.h"

namespace kps {
namespace {

constexpr const char* kApplicationsFolder = "/Applications";

// The size attributes of every item below the open folder fd, links not followed.
std::uint64_t sizeBelow(int fd) {
  // Reopening "." gives the listing its own descriptor: closedir closes that one, while fd stays
  // open and remains the caller's to close.
  const int listFd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return 0;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return 0;
  }
  // Names are copied out before the walk, because a dirent may be overwritten by the next readdir.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  std::uint64_t total = 0;
  for (const std::string& name : names) {
    struct stat info {};
    // An item that vanished or cannot be examined adds nothing and does not stop the walk, so the
    // total is a best effort. A file with two hard links below the folder counts twice.
    if (::fstatat(::dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    total += static_cast<std::uint64_t>(info.st_size);
    if (!S_ISDIR(info.st_mode)) continue;
    // O_NOFOLLOW covers the moment since fstatat: a folder replaced by a link is skipped, though
    // the size already read for it stays in the total.
    const int child =
        ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    total += sizeBelow(child);
    ::close(child);
  }
  ::closedir(dir);
  return total;
}

}  // namespace

bool utilHaveEnoughDiskSpace(const std::string& path, std::uint64_t required, platform::Env& env) {
  log::trace("utilHaveEnoughDiskSpace (%llu) ?", static_cast<unsigned long long>(required));
  KPSQuotaStatus status = KPSQuotaStatus::kNone;
  std::uint64_t available = 0;
  const uid_t euid = env.effectiveUserId();
  // With either id 0 the quota is not read, status stays kNone and free space alone decides.
  if (euid != 0 && env.realUserId() != 0) {
    platform::QuotaFigures figures;
    const platform::QuotaQuery query = env.queryUserQuota(path, euid, figures);
    // Saved at once, since the logging calls below may change errno before it is reported.
    const int error = errno;
    switch (query) {
      case platform::QuotaQuery::kOff: break;
      case platform::QuotaQuery::kStatusError:
        log::fatal(
            "Error util_GetQuotaSize got (%d) while querying isQutoaEnabled. Errorno (%d). error "
            "msg -- %s",
            -1, error, std::strerror(error));
        status = KPSQuotaStatus::kUnreadable;
        break;
      case platform::QuotaQuery::kReadError:
        log::trace("isQutoaEnabled %d userID %d ", 1, static_cast<int>(euid));
        log::fatal(
            "Error util_GetQuotaSize got error (%d) while querying quota information. Errorno "
            "(%d). error msg -- %s",
            -1, error, std::strerror(error));
        status = KPSQuotaStatus::kUnreadable;
        break;
      case platform::QuotaQuery::kOn:
        log::trace("isQutoaEnabled %d userID %d ", 1, static_cast<int>(euid));
        log::trace("dqb_bsoftlimit (%llu) ?",
                   static_cast<unsigned long long>(figures.softLimitBytes));
        log::trace("dqb_bhardlimit (%llu) ?",
                   static_cast<unsigned long long>(figures.hardLimitBytes));
        log::trace("dqb_curbytes (%llu) ?", static_cast<unsigned long long>(figures.usedBytes));
        // Without a usable limit the status stays kNone, so this user is treated like one on a
        // volume with quotas off.
        if (!platform::remainingQuota(figures, available)) {
          log::info(
              "Note there is Quota on system and not configured or zero quotaLimit specified for "
              "this user. Treating as quota not enabled.");
          break;
        }
        log::trace("outAvailableQuotaSize (%llu) ?", static_cast<unsigned long long>(available));
        status = KPSQuotaStatus::kKnown;
        break;
    }
  }
  log::trace("KPSQuotaStatus ... %d", static_cast<int>(status));
  if (status == KPSQuotaStatus::kKnown) {
    log::info("availableQuotaSize ... %llu", static_cast<unsigned long long>(available));
    // The quota must exceed the request while free space may equal it: for 100 bytes, a remaining
    // quota of 100 fails but 100 free bytes pass.
    if (available <= required) return false;
  }
  if (status == KPSQuotaStatus::kUnreadable) {
    log::fatal("Error util_GetQuotaSize got error.");
    return false;
  }
  std::uint64_t free = 0;
  // With free at 0, only a request of 0 bytes still passes.
  if (!env.freeBytes(path, free)) free = 0;  // unreadable counts as full
  log::info("freeDiskSpace ... %llu", static_cast<unsigned long long>(free));
  return free >= required;
}

std::uint64_t addBytesSaturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

std::uint64_t bytesWithMargin(std::uint64_t bytes, double margin) {
  // For example, 10 bytes with margin 0.25 give 12.5, returned as 12. Above 2^53 a double cannot
  // hold every integer, so large results are approximate.
  const double value = static_cast<double>(bytes) + static_cast<double>(bytes) * margin;
  // 2^64: the first value a u64 cannot hold (converting it or more is undefined).
  constexpr double kBeyondU64 = 18446744073709551616.0;
  // Written as a negated "less than" so that NaN, which fails every comparison, also ends at the
  // largest value instead of reaching the cast.
  if (!(value < kBeyondU64)) return std::numeric_limits<std::uint64_t>::max();
  // A margin of -1 or less lands here as 0; casting a negative double of -1 or below to unsigned
  // would be undefined.
  return value <= 0 ? 0 : static_cast<std::uint64_t>(value);
}

bool utilGetFolderSize(const std::string& path, std::uint64_t& size) {
  size = 0;
  struct stat info {};
  // The last component may itself be a link to a folder; only links found below it are not
  // followed.
  const int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    if (fd >= 0) ::close(fd);
    log::fatal("Error : utilGetFolderSize %s. Path does not exists or path is not a folder",
               path.c_str());
    return false;
  }
  size = static_cast<std::uint64_t>(info.st_size) + sizeBelow(fd);
  ::close(fd);
  return true;
}

// Failures are only logged. If measuring fails after the folder was found, size is 0, because
// utilGetFolderSize clears it first.
void getInstalledPackageSize(const std::string& folder, std::uint64_t& size) {
  if (!utilDirectoryExists(folder)) {
    log::error("getInstalledPackageSize: Package folder does not exist on the system.");
    return;
  }
  if (!utilGetFolderSize(folder, size)) {
    log::error("getInstalledPackageSize: Failed to get size of old package on the system.");
  }
}

bool utilStringToUInt64(const std::string& text, std::uint64_t& value) {
  std::uint64_t result = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so nothing wraps. After 1844674407370955161, a digit 5 still fits
    // and gives exactly the largest u64, while a 6 makes the bound 1844674407370955160 and
    // saturates.
    if (result > (UINT64_MAX - digit) / 10) {
      result = UINT64_MAX;
      break;
    }
    result = result * 10 + digit;
  }
  value = result;
  // The largest value written out in full is also answered false here, whereas utilDigitsToUInt64
  // accepts it. "12ab" gives 12 and true.
  return result != UINT64_MAX;
}

bool utilDigitsToUInt64(const std::string& text, std::uint64_t& value) {
  value = 0;
  if (text.empty()) return false;
  // Built apart from value, so a text refused halfway, such as "12ab", leaves 0 there and not 12.
  std::uint64_t result = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (result > (UINT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  value = result;
  return true;
}

bool util_getVolumePath(const std::string& path, std::string& volume) {
  if (!path.empty() && path[0] == '/') {
    std::string mountPoint;
    const int error = platform::volumeMountPoint(path, mountPoint);
    if (error == 0) {
      volume = mountPoint;
      return true;
    }
    // Only a missing or overlong path is retried with its parent: if "/a/b/c" and "/a/b" do not
    // exist, "/a" decides. Other errors end the search, and "/" is not retried because it has no
    // parent to move to.
    if ((error == ENOENT || error == ENAMETOOLONG) && path != "/") {
      return util_getVolumePath(ruxe::pathtext::dirName(path), volume);
    }
  }
  log::error("Error in getting ... util_getVolumePath");
  return false;
}

bool utilGetVolumePath(const std::string& path, std::string& volume) {
  return util_getVolumePath(path, volume);
}

bool utilGetApplicationsVolumePath(std::string& volume) {
  return util_getVolumePath(platform::hostPath(kApplicationsFolder), volume);
}

}  // namespace kps

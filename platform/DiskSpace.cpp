/*
 * Answers how many bytes are free on a volume and how much of a user's quota is left. Both
 * questions accept a path that does not exist yet, because existingAncestor first climbs to
 * something that does. For quotas, the path is turned into a block device through the mount table,
 * the device is asked for its quota format and then for the user's record; remainingQuota does the
 * arithmetic on those figures without system calls.
 */
#include "platform/DiskSpace.h"

#include <mntent.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/Settings.h"

namespace kps::platform {
namespace {

constexpr const char* kMountTable = "/proc/self/mounts";
constexpr std::uint64_t kQuotaBlockBytes = 1024;  // dqblk limits count 1 KiB blocks
constexpr std::size_t kMountEntryBytes = 4096;    // room for one line of the mount table

// The nearest existing path at or above `path` ("." for a relative path without folders).
std::string existingAncestor(const std::string& path) {
  std::string current = path.empty() ? std::string(".") : path;
  struct stat info {};
  // Any stat failure climbs one level, not just a missing name. With only /data present,
  // /data/new/sub becomes /data/new and then /data.
  while (::stat(current.c_str(), &info) != 0) {
    const std::size_t slash = current.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    current.resize(slash);
  }
  return current;
}

// Block device of the mount that holds `path`; empty when none is found.
std::string deviceOf(const std::string& path) {
  struct stat target {};
  if (::stat(existingAncestor(path).c_str(), &target) != 0) return std::string();
  std::unique_ptr<FILE, int (*)(FILE*)> table(::setmntent(kMountTable, "re"), ::endmntent);
  if (!table) return std::string();
  std::string device;
  mntent entry{};
  char buffer[kMountEntryBytes];
  while (::getmntent_r(table.get(), &entry, buffer, sizeof(buffer)) != nullptr) {
    struct stat mount {};
    // A mount holds the path when both report the same device number; mount points that cannot be
    // read are passed over.
    if (::stat(entry.mnt_dir, &mount) != 0 || mount.st_dev != target.st_dev) continue;
    device = entry.mnt_fsname;  // the last match is the mount on top
  }
  return device;
}

bool quotaUnsupported(int error) {
  // These errors count as "no quotas here"; others, such as EPERM, become kStatusError in
  // queryUserQuota.
  return error == ESRCH || error == ENOSYS || error == EOPNOTSUPP || error == ENOTBLK ||
         error == ENODEV || error == EINVAL || error == ENOENT || error == ENOTTY;
}

}  // namespace

bool freeBytes(const std::string& path, std::uint64_t& out) {
  if (const std::optional<std::uint64_t> override = freeBytesOverride()) {
    out = *override;
    return true;
  }
  struct statvfs info {};
  if (::statvfs(existingAncestor(path).c_str(), &info) != 0) return false;
  // f_bavail counts units of f_frsize, not f_bsize: 1000 units of 4096 give 4096000 bytes.
  out = static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
  return true;
}

QuotaQuery queryUserQuota(const std::string& path, uid_t uid, QuotaFigures& out) {
  const std::string device = deviceOf(path);
  if (device.empty()) return QuotaQuery::kOff;
  std::uint32_t format = 0;
  if (::quotactl(QCMD(Q_GETFMT, USRQUOTA), device.c_str(), 0, reinterpret_cast<caddr_t>(&format)) !=
      0) {
    return quotaUnsupported(errno) ? QuotaQuery::kOff : QuotaQuery::kStatusError;
  }
  dqblk record{};
  if (::quotactl(QCMD(Q_GETQUOTA, USRQUOTA), device.c_str(), static_cast<int>(uid),
                 reinterpret_cast<caddr_t>(&record)) != 0) {
    if (errno == ESRCH) return QuotaQuery::kOff;  // quotas switched off meanwhile
    return QuotaQuery::kReadError;
  }
  out.softLimitBytes = static_cast<std::uint64_t>(record.dqb_bsoftlimit) * kQuotaBlockBytes;
  out.hardLimitBytes = static_cast<std::uint64_t>(record.dqb_bhardlimit) * kQuotaBlockBytes;
  // Already in bytes, unlike the two limits, so it is not scaled.
  out.usedBytes = static_cast<std::uint64_t>(record.dqb_curspace);
  return QuotaQuery::kOn;
}

bool remainingQuota(const QuotaFigures& figures, std::uint64_t& remaining) {
  const std::uint64_t limit =
      figures.softLimitBytes != 0 ? figures.softLimitBytes : figures.hardLimitBytes;
  if (limit == 0) return false;
  // The comparison keeps the unsigned subtraction from wrapping: limit 1000 with 400 used leaves
  // 600, with 1200 used it leaves 0.
  remaining = limit > figures.usedBytes ? limit - figures.usedBytes : 0;
  return true;
}

}  // namespace kps::platform

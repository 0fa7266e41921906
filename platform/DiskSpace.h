#pragma once
// Free space and disk quota of the volume that holds a path.
//
// freeBytes reads statvfs on the real folder (the bytes an unprivileged user may still use);
// KPS_FREE_BYTES (platform/Settings.h) replaces the answer for every volume so tests can reach
// "not enough disk space". userQuota reads the effective user's quota through quotactl.
// Any thread may call these functions; they do not block beyond the system calls.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace kps::platform {

// Free bytes of the volume of `path` (the nearest existing folder above it when the path does
// not exist yet). False, *out untouched, when nothing can be read; errno is then set.
[[nodiscard]] bool freeBytes(const std::string& path, std::uint64_t& out);

// Answers of queryUserQuota.
enum class QuotaQuery : int {
  kOff = 0,           // quotas are off or not supported on the volume
  kOn = 1,            // quotas are on; the figures are filled
  kStatusError = -1,  // asking whether quotas are on failed (errno set)
  kReadError = -2,    // reading the user's quota record failed (errno set)
};

// Limits and use of one user's quota, in bytes.
struct QuotaFigures {
  std::uint64_t softLimitBytes = 0;
  std::uint64_t hardLimitBytes = 0;
  std::uint64_t usedBytes = 0;
};

// Asks the volume of `path` whether quotas are on and, when they are, reads the quota record of
// user `uid` (quotactl on the volume's block device). Figures untouched unless kOn.
[[nodiscard]] QuotaQuery queryUserQuota(const std::string& path, uid_t uid, QuotaFigures& out);

// Remaining bytes by the quota rule: the limit is the soft limit, or the hard one when the soft
// one is 0; both 0 means no quota (false, remaining untouched); otherwise remaining = limit - used
// when the limit is larger, else 0, and true.
[[nodiscard]] bool remainingQuota(const QuotaFigures& figures, std::uint64_t& remaining);

}  // namespace kps::platform

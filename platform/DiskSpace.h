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

// Answers of userQuota.
enum class QuotaStatus : int {
  kNone = 0,    // no quota applies (superuser, quotas off or unsupported, or no limit set)
  kLimited = 1, // *remaining holds the bytes the user may still use
  kError = -1,  // the query failed (errno set)
};

// Limits and use of one user's quota, in bytes.
struct QuotaFigures {
  std::uint64_t softLimitBytes = 0;
  std::uint64_t hardLimitBytes = 0;
  std::uint64_t usedBytes = 0;
};

// Remaining bytes by the quota rule: the soft limit, or the hard one when the soft one is 0;
// both 0 means no quota; remaining = limit - used when the limit is larger, else 0.
[[nodiscard]] QuotaStatus remainingQuota(const QuotaFigures& figures, std::uint64_t& remaining);

// The effective user's remaining quota on the volume of `path`.
[[nodiscard]] QuotaStatus userQuota(const std::string& path, std::uint64_t& remaining);

}  // namespace kps::platform

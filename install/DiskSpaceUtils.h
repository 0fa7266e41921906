#pragma once
// Disk space, volumes and folder sizes for the installation engine: whether a volume (and the
// user's disk quota) can take the bytes an installation needs, the size of an installed package
// folder, sizes written as decimal texts, and the volume that holds a folder or
// "/Applications". Nothing here changes anything on disk.
//
// Free functions; logs through the library's Logger (category "KPS"). Free space, quotas and the
// process's user ids come through the platform Env given last, so tests can reach every branch of
// the quota rule. Thread rule: the caller's thread; calls block on the file system only.

#include <cstdint>
#include <string>

#include "platform/Env.h"

namespace kps {

// Quota states inside utilHaveEnoughDiskSpace.
enum class KPSQuotaStatus : int {
  kUnreadable = -1,
  kNone = 0,
  kKnown = 1,
};

// True when the user's disk quota (read only when neither the effective nor the real user id is
// 0) leaves more than required bytes, and the free space of path's volume (measured at the
// nearest existing folder of path) is at least required. A quota that cannot be read answers
// false.
[[nodiscard]] bool utilHaveEnoughDiskSpace(const std::string& path, std::uint64_t required,
                                           platform::Env& env = platform::defaultEnv());

// a + b, or the largest u64 when the sum does not fit: sizes that overflow need more bytes than
// any volume has, so the check that follows fails.
[[nodiscard]] std::uint64_t addBytesSaturating(std::uint64_t a, std::uint64_t b);

// bytes plus bytes x margin, computed in double precision and truncated; the largest u64 when
// the result does not fit.
[[nodiscard]] std::uint64_t bytesWithMargin(std::uint64_t bytes, double margin);

// size := the size attribute of the folder itself plus that of every item below it (files,
// folders and links each with their own size; links never followed). size := 0 first; false when
// path is not an existing folder.
[[nodiscard]] bool utilGetFolderSize(const std::string& path, std::uint64_t& size);

// utilGetFolderSize of an installed package's folder with its own messages; size is left as the
// caller had it when the folder is missing.
void getInstalledPackageSize(const std::string& folder, std::uint64_t& size);

// The leading decimal digits of text as a u64 (0 when it starts with none: a sign, white space,
// a letter or nothing); what follows them is not read. An overflow saturates at the largest u64
// value, and that value is the one false result.
[[nodiscard]] bool utilStringToUInt64(const std::string& text, std::uint64_t& value);

// The whole text as a decimal u64: digits only, at least one, no overflow. False otherwise,
// value := 0.
[[nodiscard]] bool utilDigitsToUInt64(const std::string& text, std::uint64_t& value);

// The mount point of the volume that holds path, or that would hold it (the nearest existing
// ancestor decides for a path that does not exist yet). False for an empty or relative path and
// for other errors; volume untouched then.
[[nodiscard]] bool util_getVolumePath(const std::string& path, std::string& volume);
// The same.
[[nodiscard]] bool utilGetVolumePath(const std::string& path, std::string& volume);
// util_getVolumePath of "/Applications" (under the simulated root).
[[nodiscard]] bool utilGetApplicationsVolumePath(std::string& volume);

}  // namespace kps

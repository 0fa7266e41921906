/*
 * Wraps POSIX and platform file calls so that the engine gets a plain true or false, with the
 * error number passed out on request. Creating and sizing a file are separate steps:
 * util_TruncateFile opens only an existing file, so creation has to come first. The space check
 * asks util_GetQuotaSize before it looks at the volume, and both must leave room. The decimal
 * readers share util_ReadDecimal and differ in what they accept after the digits and in how they
 * report overflow.
 */
#include "download_engine/DleFileUtils.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include "download_engine/DleLog.h"
#include "download_engine/DownloadErrorHandler.h"
#include "platform/DiskSpace.h"
#include "platform/FileOps.h"
#include "platform/Users.h"

namespace hfq {
namespace {

constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kNewFolderMode = 0755;
constexpr std::uint64_t kDecimalBase = 10;
constexpr const char* kPosixDomain = "POSIX";

// A null err means the caller does not want the code. Negative codes wrap to unsigned, so -80 is
// stored as 18446744073709551536 and has to be cast back to a signed type before it is compared.
void setErr(std::uint64_t* err, std::int64_t value) {
  if (err != nullptr) *err = static_cast<std::uint64_t>(value);
}

// Moves without replacing: the kernel refuses an existing target atomically. File systems
// without that flag fall back to link + unlink, which also refuses an existing target.
int moveNoReplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  // Only these two errors lead to the fallback, as they mean the flag or the call is not
  // supported. Others, such as EEXIST for a taken target, are the real answer and go back to the
  // caller.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from, to) != 0) return errno;
  if (::unlink(from) != 0) {
    // Saved first because the unlink that undoes the new name may overwrite errno.
    const int error = errno;
    (void)::unlink(to);  // undo the new name so that only the old one remains
    return error;
  }
  return 0;
}

}  // namespace

bool util_CreateFile(const std::string& path, std::uint64_t* err) {
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, kNewFileMode);
  if (fd < 0) {
    const int error = errno;
    dleError("Error creating local file. Error code: %d - message: %s", error,
             std::strerror(error));
    setErr(err, error);
    return false;
  }
  (void)::close(fd);  // nothing was written
  return true;
}

bool util_TruncateFile(const std::string& path, std::uint64_t* err, std::uint64_t length) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return true;  // the following open of the same path reports the failure
  if (::ftruncate(fd, static_cast<off_t>(length)) == 0) {
    (void)::close(fd);
    return true;
  }
  // errno is copied before close, the error mapping and the deletion, each of which may change it.
  const int error = errno;
  (void)::close(fd);
  setErr(err, DownloadErrorHandler::exceptionToError(path, error, length));
  dleError("failed to set the length of %s to %llu: %s", path.c_str(),
           static_cast<unsigned long long>(length), std::strerror(error));
  // The deletion gets its own error variable so that a failure there cannot replace the resize
  // error already stored in *err.
  std::uint64_t ignored = 0;
  (void)deleteFile(path.c_str(), &ignored);  // a half-sized file must not be mistaken for output
  return false;
}

bool deleteFile(const char* path, std::uint64_t* err) {
  if (path == nullptr || *path == '\0') {
    dleWarn("deleteFile : invalid filePath to delete");
    setErr(err, kClientCodeInvalidPath);
    return false;
  }
  dleTrace("deleteFile : going to delete filePath - %s", path);
  if (::unlink(path) == 0) return true;
  const int error = errno;
  // The wanted end state is already reached, so repeated deletion succeeds and *err keeps whatever
  // the caller had in it.
  if (error == ENOENT) {
    dleTrace("File does not exist!");
    return true;
  }
  setErr(err, error);
  dleError("deleteFile : failed to delete %s - %s", path, std::strerror(error));
  return false;
}

// The target comes first here, the reverse of moveNoReplace and of rename(2); swapped arguments
// would compile without complaint.
bool renameFile(const char* to, const char* from, std::uint64_t* err) {
  if (to == nullptr || from == nullptr || *to == '\0' || *from == '\0') {
    dleWarn("invalid params for renameFile");
    return false;
  }
  const int error = moveNoReplace(from, to);
  if (error == 0) return true;
  setErr(err, error);
  dleError("Failed to rename the file from %s to %s. Error is %d and error domain is %s", from, to,
           error, kPosixDomain);
  return false;
}

bool util_WriteDataToFile(const std::string& path, const std::string& bytes) {
  if (path.empty()) return false;
  // The engine's files are always 0644, whatever a replaced file had.
  kps::platform::FileOpError err;
  if (kps::platform::writeFileAtomic(path, bytes, err, {kNewFileMode, false})) return true;
  dleError("cannot write %s: %s", path.c_str(), kps::platform::errorText(err.error).c_str());
  return false;
}

bool util_FileExists(const std::string& path) {
  if (kps::platform::pathExists(path, kps::platform::LinkRule::kFollow)) return true;
  dleTrace("File does not exist at %s", path.c_str());
  return false;
}

// Makes the same test as util_FileExists, with links followed; only the log line differs. A true
// answer therefore does not prove that the path is a folder.
bool util_DirectoryExists(const std::string& path) {
  if (kps::platform::pathExists(path, kps::platform::LinkRule::kFollow)) return true;
  dleTrace("Unable to detect directory existence for %s", path.c_str());
  return false;
}

bool util_CreateDirectory(const std::string& path, std::uint64_t* err) {
  if (path.empty()) {
    setErr(err, ENOENT);
    return false;
  }
  std::size_t position = 0;
  while (position != std::string::npos) {
    // Searching from position + 1 skips a leading slash, so the root is never created on its own.
    // For "/a/b" the parts are "/a", then "/a/b" when no further slash is found, which also ends
    // the loop.
    position = path.find('/', position + 1);
    const std::string part = path.substr(0, position);
    if (part.empty()) continue;
    if (::mkdir(part.c_str(), kNewFolderMode) == 0) continue;
    const int error = errno;
    struct stat info {};
    // An existing folder is fine, also one that another process made a moment ago. stat follows
    // links, so a link to a folder passes too.
    if (error == EEXIST && ::stat(part.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    // EEXIST here means that something other than a folder is in the way, reported as ENOTDIR.
    // Folders made in earlier rounds stay in place.
    setErr(err, error == EEXIST ? ENOTDIR : error);
    return false;
  }
  return true;
}

bool util_RemoveDirectory(const std::string& path, std::uint64_t* err) {
  // The error_code overload reports failure without throwing. A folder that does not exist is no
  // error, so the answer is then true.
  std::error_code ec;
  // remove_all removes symbolic links themselves and never descends through them.
  std::filesystem::remove_all(path, ec);
  if (!ec) return true;
  setErr(err, ec.value());
  dleError("failed to remove the folder %s. Error is %d, error domain is %s - %s", path.c_str(),
           ec.value(), kPosixDomain, ec.message().c_str());
  return false;
}

int util_GetQuotaSize(const std::string& path, std::uint64_t* remaining) {
  // A process with root as its real or effective user counts as having no quota. This return comes
  // before *remaining is cleared, so the caller may read that value only after kQuotaActive.
  if (::getuid() == 0 || ::geteuid() == 0) return kQuotaNone;
  if (remaining != nullptr) *remaining = 0;
  kps::platform::QuotaFigures figures;
  const kps::platform::QuotaQuery query = kps::platform::queryUserQuota(path, ::geteuid(), figures);
  switch (query) {
    case kps::platform::QuotaQuery::kOff: return kQuotaNone;
    case kps::platform::QuotaQuery::kStatusError: {
      // errno is taken before the logging call, which could change it while the message is being
      // built.
      const int error = errno;
      dleError(
          "Error util_GetQuotaSize got (%d) while querying isQutoaEnabled. Errorno (%d). "
          "error msg -- %s",
          static_cast<int>(query), error, std::strerror(error));
      return kQuotaError;
    }
    case kps::platform::QuotaQuery::kReadError: {
      const int error = errno;
      dleError(
          "Error util_GetQuotaSize got error (%d) while querying quota information. "
          "Errorno (%d). error msg -- %s",
          static_cast<int>(query), error, std::strerror(error));
      return kQuotaError;
    }
    case kps::platform::QuotaQuery::kOn: break;
  }
  dleTrace("isQutoaEnabled %d userID %d ", 1, static_cast<int>(::geteuid()));
  dleTrace("dqb_bsoftlimit (%llu) ?", static_cast<unsigned long long>(figures.softLimitBytes));
  dleTrace("dqb_bhardlimit (%llu) ?", static_cast<unsigned long long>(figures.hardLimitBytes));
  dleTrace("dqb_curbytes (%llu) ?", static_cast<unsigned long long>(figures.usedBytes));
  std::uint64_t left = 0;
  if (!kps::platform::remainingQuota(figures, left)) {
    dleTrace(
        "Note there is Quota on system and not configured or zero quotaLimit specified for "
        "this user. Treating as quota not enabled.");
    return kQuotaNone;
  }
  if (remaining != nullptr) *remaining = left;
  dleTrace("outAvailableQuotaSize (%llu) ?", static_cast<unsigned long long>(left));
  return kQuotaActive;
}

bool util_CheckAvailableDiskSpace(const std::string& path, std::uint64_t needed,
                                  std::uint64_t* out) {
  if (out != nullptr) *out = 0;
  std::uint64_t remaining = 0;
  const int quota = util_GetQuotaSize(path, &remaining);
  if (quota == kQuotaActive) {
    dleTrace("availableQuotaSize ... %llu", static_cast<unsigned long long>(remaining));
    // Equality is refused, as in the volume test below: with 100 bytes needed, 100 left is too
    // little and 101 is enough. A quota with room does not settle the matter, since the volume may
    // still be full.
    if (remaining <= needed) return false;
  } else if (quota == kQuotaError) {
    dleError("Error util_GetQuotaSize got error.");
    return false;
  }
  std::uint64_t free = 0;
  if (!kps::platform::freeBytes(path, free)) {
    dleError("cannot read the free space of %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  dleTrace("freeDiskSpace ... %llu", static_cast<unsigned long long>(free));
  return needed < free;
}

bool util_GetHomeFolder(std::string* out) {
  if (out != nullptr) *out = kps::platform::processHome();
  return true;
}

bool util_GetConsoleUserHomeFolder(std::string* out) {
  if (out == nullptr) return true;
  // The passwd entry gives the home: no change of the process's user ids, which would affect
  // every thread of the process.
  kps::platform::UserInfo user;
  *out = kps::platform::consoleUser(user) ? user.home : std::string();
  return true;
}

bool util_ReadDecimal(const std::string& text, std::size_t* pos, std::uint64_t* value) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t result = 0;
  bool fits = true;
  std::size_t at = *pos;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    const auto digit = static_cast<std::uint64_t>(text[at] - '0');
    // Tests before multiplying, so the product cannot wrap. With 1844674407370955161 read so far,
    // a next digit of 5 still fits and gives the 64-bit maximum, while a 6 does not.
    if (!fits || result > (kMax - digit) / kDecimalBase) {
      fits = false;
      result = kMax;
      // Keeps walking after an overflow so that *pos ends behind the whole number and the caller
      // does not take its remaining digits for a new one.
      continue;
    }
    result = result * kDecimalBase + digit;
  }
  *pos = at;
  *value = result;
  return fits;
}

// Text after the digits is ignored, so "12ab" gives 12. An overflow gives 0 here, not the maximum
// that util_ReadDecimal stores.
void util_StringToInteger(const std::string& text, std::uint64_t* out) {
  if (out == nullptr) return;
  std::size_t pos = 0;
  std::uint64_t value = 0;
  *out = util_ReadDecimal(text, &pos, &value) ? value : 0;
}

void util_ParseDecimal(const std::string& text, std::uint64_t length, std::uint64_t* out) {
  if (out == nullptr) return;
  *out = 0;
  if (length == 0 || length > text.size()) return;
  // Cutting the text first keeps digits beyond the field out of the number: "12345" with length 3
  // gives 123.
  const std::string digits = text.substr(0, static_cast<std::size_t>(length));
  std::size_t pos = 0;
  std::uint64_t value = 0;
  // The position test rejects a field with any other character in it, so "12a4" gives 0 and not
  // 12. Callers cannot tell such a 0 from a field that really holds zero.
  if (!util_ReadDecimal(digits, &pos, &value) || pos != digits.size()) return;
  *out = value;
}

bool util_ULongLongToString(std::uint64_t value, std::string* out) {
  if (out != nullptr) *out = std::to_string(value);
  return true;
}

}  // namespace hfq

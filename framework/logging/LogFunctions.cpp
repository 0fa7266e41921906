#include "framework/logging/LogFunctions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <vector>

#include "framework/logging/LogTargetBase.h"
#include "framework/util/SystemUtils.h"
#include "platform/FileOps.h"
#include "platform/Users.h"

namespace ruxe {

using kps::platform::UniqueFd;
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::size_t kCopyChunkBytes = 4096;
constexpr std::size_t kTimeTextBytes = 64;
constexpr mode_t kHomeFolderMode = 0755;
constexpr const char* kLibraryFolder = "Library";
constexpr const char* kLogsFolder = "Library/Logs";

// The local date, with the time after it when asked; the formats stay literals so that the
// compiler checks them.
bool formatLocalTime(std::time_t when, bool withTime, std::string& out) {
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) return false;
  char text[kTimeTextBytes];
  const std::size_t n = withTime ? std::strftime(text, sizeof text, "%Y-%m-%d %H-%M-%S", &local)
                                 : std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  if (n == 0) return false;
  out.assign(text, n);
  return true;
}

// Position of the last path component's first character.
std::size_t lastComponentStart(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

// Position of the "." of the last component's extension, or npos.
std::size_t extensionDot(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot < lastComponentStart(path)) return std::string::npos;
  return dot;
}

bool isAllZero(const char* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] != 0) return false;
  }
  return true;
}

// Creates the missing folders leading to path (not path itself), as the process is.
bool createParents(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return true;
  std::filesystem::create_directories(parent, ec);
  return !ec;
}

}  // namespace

void logGetTimeOfDay(timeval& out) { ::gettimeofday(&out, nullptr); }

bool logGetDateText(std::string& out, int dayOffset) {
  const std::time_t when =
      std::time(nullptr) + static_cast<std::time_t>(dayOffset) * kSecondsPerDay;
  return formatLocalTime(when, false, out);
}

bool logGetStampText(std::string& out) { return formatLocalTime(std::time(nullptr), true, out); }

// These two format with a caller's format and arguments (every caller passes on its own
// checked format), so the format is not a literal here.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
#endif
int logFormatMessage(char* buffer, std::size_t size, const char* format, va_list* args) {
  if (buffer == nullptr || size < 2 || format == nullptr || args == nullptr) return 0;
  va_list copy;
  va_copy(copy, *args);
  const int n = std::vsnprintf(buffer, size - 1, format, copy);
  va_end(copy);
  if (n < 0) {
    buffer[0] = '\0';
    return 0;
  }
  const std::size_t written = static_cast<std::size_t>(n) < size - 2 ? n : size - 2;
  return static_cast<int>(written);
}

std::string logFormatText(const char* format, va_list* args) {
  if (format == nullptr || args == nullptr) return std::string();
  va_list measure;
  va_copy(measure, *args);
  const int n = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (n <= 0) return std::string();
  std::vector<char> text(static_cast<std::size_t>(n) + 1);
  va_list fill;
  va_copy(fill, *args);
  std::vsnprintf(text.data(), text.size(), format, fill);
  va_end(fill);
  return std::string(text.data(), static_cast<std::size_t>(n));
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

namespace {

// Walks relative below base one component at a time, never following a link, creating missing
// components when asked; the descriptor of the last folder, or -1.
int walkBelow(const std::string& base, const std::string& relative, bool create, mode_t mode,
              uid_t owner, gid_t group) {
  UniqueFd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return -1;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string component = relative.substr(start, end - start);
    start = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") return -1;
    bool created = false;
    if (create) {
      created = ::mkdirat(dir.get(), component.c_str(), mode) == 0;
      if (!created && errno != EEXIST) return -1;
    }
    // O_NOFOLLOW: a link planted in place of a folder is refused, never followed.
    UniqueFd next(
        ::openat(dir.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return -1;
    if (created) {
      // The mode is set outright (not reduced by the umask); a failure keeps the umask's mode.
      (void)::fchmod(next.get(), mode);
      // Giving the folder away only works as root; otherwise it stays the creator's.
      if (owner != static_cast<uid_t>(-1)) (void)::fchown(next.get(), owner, group);
    }
    dir = std::move(next);
  }
  return dir.release();
}

// Copies in to out (both open), leaving runs of zero bytes as holes; checks every step and that
// the copy has the source's size.
bool copyDescriptor(int in, int out) {
  std::uint64_t copied = 0;
  char chunk[kCopyChunkBytes];
  for (;;) {
    const ssize_t n = ::read(in, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    const std::size_t size = static_cast<std::size_t>(n);
    if (isAllZero(chunk, size)) {
      // Leave a hole; the final size is set below.
      if (::lseek(out, static_cast<off_t>(size), SEEK_CUR) < 0) return false;
    } else if (!kps::platform::writeAll(out, chunk, size)) {
      return false;
    }
    copied += size;
  }
  struct stat sourceInfo {};
  struct stat copyInfo {};
  return ::ftruncate(out, static_cast<off_t>(copied)) == 0 && ::fsync(out) == 0 &&
         ::fstat(in, &sourceInfo) == 0 && ::fstat(out, &copyInfo) == 0 &&
         static_cast<std::uint64_t>(sourceInfo.st_size) == copied &&
         static_cast<std::uint64_t>(copyInfo.st_size) == copied;
}

}  // namespace

bool logListFolder(int folder, std::vector<std::string>& names) {
  const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return false;
  }
  std::vector<std::string> found;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") found.push_back(name);
  }
  const bool ok = errno == 0;
  ::closedir(dir);
  if (!ok) return false;
  std::sort(found.begin(), found.end());
  names.insert(names.end(), found.begin(), found.end());
  return true;
}

bool logCreateFolderBelow(const std::string& base, const std::string& relative, mode_t mode,
                          uid_t owner, gid_t group) {
  UniqueFd dir(walkBelow(base, relative, true, mode, owner, group));
  return dir.valid();
}

int logOpenFolderBelow(const std::string& base, const std::string& relative) {
  return walkBelow(base, relative, false, 0, static_cast<uid_t>(-1), static_cast<gid_t>(-1));
}

bool logGetHomeFolder(std::string& out) {
  const std::string home = kps::platform::processHome();
  if (home.empty()) return false;
  if (!logFolderExists(home) && !logCreateFolder(home)) return false;
  out = home;
  return true;
}

bool logGetConsoleUserHome(std::string& out) {
  kps::platform::UserInfo user;
  if (!kps::platform::consoleUser(user) || user.home.empty()) return false;
  // The user's identity comes from the passwd database; the effective user id is never
  // switched, so other threads of the process keep running as they are.
  if (!logFolderExists(user.home)) {
    std::string parent = user.home;
    std::string name;
    if (!logGetBaseName(user.home, name) || !logDeleteLastPathComponent(parent)) return false;
    if (!logFolderExists(parent) && !logCreateFolder(parent)) return false;
    if (!logCreateFolderBelow(parent, name, kHomeFolderMode, user.uid, user.gid)) return false;
  }
  out = user.home;
  return true;
}

bool logGetLogsFolder(std::string& out) {
  kps::platform::UserInfo user;
  if (!kps::platform::consoleUser(user)) return false;
  std::string home;
  if (!logGetConsoleUserHome(home)) return false;
  // Created as the console user's own, so the installer running as root leaves no folders in
  // the user's home that the user cannot use.
  if (!logCreateFolderBelow(home, kLibraryFolder, kLogsFolderMode, user.uid, user.gid)) {
    return false;
  }
  if (!logCreateFolderBelow(home, kLogsFolder, kLogsFolderMode, user.uid, user.gid)) return false;
  out = home + "/" + kLogsFolder;
  return true;
}

bool logReplacePathExtension(std::string& path, const std::string& extension) {
  std::string result = path;
  if (!logDeletePathExtension(result)) return false;
  if (!logAppendPathExtension(result, extension)) return false;
  path = result;
  return true;
}

bool logAppendPathComponent(std::string& path, const std::string& component) {
  std::string result = path;
  while (!result.empty() && result.back() == '/') result.pop_back();
  std::size_t skip = 0;
  while (skip < component.size() && component[skip] == '/') ++skip;
  result += "/";
  result += component.substr(skip);
  path = result;
  return true;
}

bool logDeleteLastPathComponent(std::string& path) {
  if (path.empty()) return false;
  std::string result = path;
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  const std::size_t slash = result.rfind('/');
  if (slash == std::string::npos) {
    result.clear();
  } else if (slash == 0) {
    result = "/";
  } else {
    result.erase(slash);
  }
  path = result;
  return true;
}

bool logCreateFolder(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return !ec && logFolderExists(path);
}

bool logFileExists(const std::string& path) {
  return kps::platform::pathExists(path, kps::platform::LinkRule::kNoFollow,
                                   kps::platform::PathKind::kFile);
}

bool logFolderExists(const std::string& path) {
  return kps::platform::pathExists(path, kps::platform::LinkRule::kNoFollow,
                                   kps::platform::PathKind::kFolder);
}

bool logIsPlainFileName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos;
}

bool logGetFileSize(const std::string& path, std::uint64_t& out) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  out = static_cast<std::uint64_t>(info.st_size);
  return true;
}

bool logAppendPathExtension(std::string& path, const std::string& extension) {
  path += ".";
  path += extension;
  return true;
}

void logGetPathExtension(const std::string& path, std::string& out) {
  const std::size_t dot = extensionDot(path);
  if (dot == std::string::npos) return;
  out = path.substr(dot + 1);
}

bool logDeletePathExtension(std::string& path) {
  const std::size_t dot = extensionDot(path);
  if (dot != std::string::npos) path.erase(dot);
  return true;
}

bool logGetOSVersion(int& major, int& minor, int& patch) {
  VersionTriple version;
  // An unreadable version stays 0.0.0, which the callers treat as an old system.
  (void)SystemUtils::getOSVersion(&version);
  major = static_cast<int>(version.major);
  minor = static_cast<int>(version.minor);
  patch = static_cast<int>(version.patch);
  return true;
}

bool logGetBaseName(const std::string& path, std::string& out) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  out = trimmed.substr(lastComponentStart(trimmed));
  return true;
}

bool logCopyFileAt(int folder, const std::string& source, const std::string& destination) {
  // Without blocking: a FIFO at the source's name is refused below, not waited on.
  UniqueFd in(::openat(folder, source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return false;
  struct stat sourceInfo {};
  if (::fstat(in.get(), &sourceInfo) != 0 || !S_ISREG(sourceInfo.st_mode)) return false;
  // Exclusive: an existing file or a planted link at the backup's name is never written through.
  UniqueFd out(::openat(folder, destination.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLogFileMode));
  if (!out.valid()) return false;
  const bool ok = copyDescriptor(in.get(), out.get());
  out.reset();
  // A copy that did not complete is no backup: remove it so that nothing half-written stays.
  if (!ok) ::unlinkat(folder, destination.c_str(), 0);
  return ok;
}

bool logCopyFile(const std::string& source, const std::string& destination) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return false;
  struct stat sourceInfo {};
  if (::fstat(in.get(), &sourceInfo) != 0 || !S_ISREG(sourceInfo.st_mode)) return false;
  if (!createParents(destination)) return false;
  UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      kLogFileMode));
  if (!out.valid()) return false;
  const bool ok = copyDescriptor(in.get(), out.get());
  out.reset();
  if (!ok) ::unlink(destination.c_str());
  return ok;
}

bool logMakeBackupName(std::string& path) {
  std::string extension;
  logGetPathExtension(path, extension);
  std::string stamp;
  if (!logGetStampText(stamp)) stamp.clear();
  std::string result = path;
  (void)logDeletePathExtension(result);  // always true
  result += " " + stamp;
  (void)logAppendPathExtension(result, extension);  // always true
  path = result;
  return true;
}

}  // namespace ruxe

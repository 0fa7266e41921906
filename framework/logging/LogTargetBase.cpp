#include "framework/logging/LogTargetBase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "framework/logging/LogFunctions.h"
#include "platform/Users.h"

namespace ruxe {

using kps::platform::UniqueFd;

LogTargetBase::LogTargetBase() { setLevel(kLogLevelInfo); }

LogTargetBase::~LogTargetBase() { refCount_.store(0); }

void LogTargetBase::setName(const char* name) {
  if (name != nullptr) name_ = name;
}

void LogTargetBase::setLevel(int asked) {
  level_.store(asked);
  std::string folder;
  if (!logGetLogsFolder(folder)) return;
  const std::string markers[] = {kLogTraceMarkerExtension, kLogDebugMarkerExtension};
  std::string own[2];
  for (int i = 0; i < 2; ++i) {
    own[i] = folder;
    if (!logAppendPathComponent(own[i], fileName_)) return;
    if (!logReplacePathExtension(own[i], markers[i])) return;
  }
  if (logFileExists(own[0])) {
    level_.store(kLogLevelTrace);
    return;
  }
  if (logFileExists(own[1])) {
    // The file's own debug marker ends the search whether or not it lowers the level.
    if (asked > kLogLevelDebug) level_.store(kLogLevelDebug);
    return;
  }
  std::string globalTrace = folder;
  std::string globalDebug = folder;
  if (!logAppendPathComponent(globalTrace, kLogGlobalTraceMarker)) return;
  if (logFileExists(globalTrace)) {
    level_.store(kLogLevelTrace);
    return;
  }
  if (!logAppendPathComponent(globalDebug, kLogGlobalDebugMarker)) return;
  if (logFileExists(globalDebug) && asked > kLogLevelDebug) level_.store(kLogLevelDebug);
}

bool LogTargetBase::setLogFile(const char* fileName, const char* folder) {
  const bool nameGiven = fileName != nullptr && fileName[0] != '\0';
  const std::string name = nameGiven ? std::string(fileName) : fileName_;
  std::string path;
  if (folder == nullptr || folder[0] == '\0') {
    std::string logs;
    if (!logGetLogsFolder(logs)) {
      enabled_ = false;
      return false;
    }
    kps::platform::UserInfo user;
    const bool haveUser = kps::platform::consoleUser(user);
    const uid_t owner = haveUser ? user.uid : static_cast<uid_t>(-1);
    const gid_t group = haveUser ? user.gid : static_cast<gid_t>(-1);
    const std::string relative = std::string(kLogVendorFolder) + "/" + kLogProductFolder;
    // The console user's own folders, not writable by others, created without following links.
    if (!logCreateFolderBelow(logs, relative, kLogFolderMode, owner, group)) {
      enabled_ = false;
      return false;
    }
    path = logs + "/" + relative;
  } else {
    path = folder;
  }
  if (nameGiven && !logIsPlainFileName(name)) {
    enabled_ = false;
    return false;
  }
  setPathIn(path, name);
  fileName_ = name;
  if (opened_) {
    enabled_ = open();
    return enabled_;
  }
  UniqueFd probe;
  enabled_ = openAppend(probe);
  return enabled_;
}

void LogTargetBase::addRef() {
  std::lock_guard<std::mutex> guard(refMutex_);
  refCount_.store(refCount_.load() + 1);
}

void LogTargetBase::release() {
  std::lock_guard<std::mutex> guard(refMutex_);
  refCount_.store(refCount_.load() - 1);
}

void LogTargetBase::setPathIn(const std::string& folder, const std::string& name) {
  std::string path = folder;
  (void)logAppendPathComponent(path, name);  // always true
  path_ = path;
  std::string trimmed = folder;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  trustedBase_ = trimmed;
  folderBelow_.clear();
  // Below the console user's home every component is the user's to replace, so none of them is
  // followed if it has become a link.
  kps::platform::UserInfo user;
  if (kps::platform::consoleUser(user) && !user.home.empty() &&
      trimmed.compare(0, user.home.size() + 1, user.home + "/") == 0) {
    trustedBase_ = user.home;
    folderBelow_ = trimmed.substr(user.home.size() + 1);
  }
}

int LogTargetBase::openFolder() const {
  if (trustedBase_.empty()) return -1;
  return logOpenFolderBelow(trustedBase_, folderBelow_);
}

bool LogTargetBase::openAppend(UniqueFd& handle) {
  if (path_.empty()) return false;
  UniqueFd folder(openFolder());
  if (!folder.valid()) return false;
  struct stat before {};
  const bool existed =
      ::fstatat(folder.get(), fileName_.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0;
  // O_NOFOLLOW: a link planted at the log's name is refused, never written through.
  // O_NONBLOCK: a FIFO there would block the open for ever (with the write lock held); it fails
  // at once instead, and anything else that is not a regular file is refused below.
  UniqueFd fd(::openat(folder.get(), fileName_.c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                       kLogFileMode));
  if (!fd.valid()) return false;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags == -1 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  if (!existed && ::fchmod(fd.get(), kLogFileMode) != 0) {
    std::fprintf(stderr, "\n Error Set File permissions. errno = %s", std::strerror(errno));
  }
  handle = std::move(fd);
  return true;
}

}  // namespace ruxe

#include "download_engine/DleLog.h"

#include <sys/types.h>

#include <atomic>
#include <cstdarg>
#include <mutex>

#include "download_engine/DleFileUtils.h"
#include "framework/logging/LogFunctions.h"
#include "framework/logging/LogManager.h"
#include "framework/logging/LogTargetDefault.h"
#include "framework/logging/Logger.h"
#include "platform/Users.h"

namespace hfq {
namespace {

// Below the console user's "<home>/Library/Logs".
constexpr const char* kEngineLogRelativeFolder = "Cirrova/VCA/VelmoDownload";
constexpr const char* kLibraryLogsFolder = "Library/Logs";
constexpr const char* kNoContext = "";
constexpr const char* kNoDetail = "";
constexpr uid_t kKeepOwner = static_cast<uid_t>(-1);
constexpr gid_t kKeepGroup = static_cast<gid_t>(-1);

struct EngineLogger {
  ruxe::Logger logger{kEngineLoggerName};
  ruxe::LogTargetDefault target{kEngineLoggerName};
};

std::mutex& slotMutex() {
  static std::mutex mutex;
  return mutex;
}

// The made logger, or null. Written under slotMutex(); read without it on the logging path.
std::atomic<EngineLogger*>& slot() {
  static std::atomic<EngineLogger*> made{nullptr};
  return made;
}

// Creates the log folder one component at a time without following links. The folders made
// below the console user's log folder belong to that user and are not world-writable.
std::string makeLogFolder() {
  kps::platform::UserInfo user;
  if (kps::platform::consoleUser(user)) {
    std::string logs;
    if (!ruxe::logGetLogsFolder(logs) ||
        !ruxe::logCreateFolderBelow(logs, kEngineLogRelativeFolder, ruxe::kLogFolderMode, user.uid,
                                    user.gid)) {
      return std::string();
    }
    return logs + "/" + kEngineLogRelativeFolder;
  }
  // No console user: the process's own home, owners left as they are.
  const std::string home = kps::platform::processHome();
  std::uint64_t err = 0;
  if (home.empty() || !util_CreateDirectory(home, &err)) return std::string();
  const std::string relative = std::string(kLibraryLogsFolder) + "/" + kEngineLogRelativeFolder;
  if (!ruxe::logCreateFolderBelow(home, relative, ruxe::kLogFolderMode, kKeepOwner, kKeepGroup)) {
    return std::string();
  }
  return home + "/" + relative;
}

EngineLogger* makeLocked() {
  EngineLogger* made = slot().load();
  if (made != nullptr) return made;
  made = new EngineLogger();
  const std::string folder = makeLogFolder();
  // A log that cannot be opened only costs the lines: the target stays disabled.
  if (!folder.empty() && made->target.setLogFile(kEngineLogFileName, folder.c_str())) {
    made->target.setLevel(kEngineLogLevel);
    (void)ruxe::LogManager::getInstance()->registerTarget(&made->target);
  } else {
    made->target.setLevel(kEngineLogLevel);
  }
  slot().store(made);
  return made;
}

KPS_PRINTF_FORMAT(2, 0) void vlogLine(ruxe::LogLevel level, const char* format, va_list args) {
  EngineLogger* made = slot().load();
  if (made == nullptr) {
    std::lock_guard<std::mutex> guard(slotMutex());
    made = makeLocked();
  }
  if (level < made->target.getLevel()) return;
  made->logger.vlog(level, kNoContext, kNoDetail, format, args);
}

}  // namespace

void initEngineLogger() {
  std::lock_guard<std::mutex> guard(slotMutex());
  (void)makeLocked();
}

ruxe::AbstractLogger* getEngineLogger() {
  EngineLogger* made = slot().load();
  if (made != nullptr) return &made->logger;
  std::lock_guard<std::mutex> guard(slotMutex());
  return &makeLocked()->logger;
}

void closeEngineLogger() {
  std::lock_guard<std::mutex> guard(slotMutex());
  EngineLogger* made = slot().exchange(nullptr);
  if (made == nullptr) return;
  // Not registered (disabled target) answers false; nothing else to undo then.
  (void)ruxe::LogManager::getInstance()->unregisterTarget(&made->target);
  delete made;
}

std::string engineLogFolder() {
  std::string home;
  (void)util_GetConsoleUserHomeFolder(&home);
  if (home.empty()) return std::string();
  return home + "/" + kLibraryLogsFolder + "/" + kEngineLogRelativeFolder;
}

bool dleLogEnabled(ruxe::LogLevel level) {
  EngineLogger* made = slot().load();
  if (made == nullptr) {
    std::lock_guard<std::mutex> guard(slotMutex());
    made = makeLocked();
  }
  return level >= made->target.getLevel();
}

void dleTrace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlogLine(ruxe::kLogLevelTrace, format, args);
  va_end(args);
}

void dleInfo(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlogLine(ruxe::kLogLevelInfo, format, args);
  va_end(args);
}

void dleWarn(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlogLine(ruxe::kLogLevelWarn, format, args);
  va_end(args);
}

void dleError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlogLine(ruxe::kLogLevelError, format, args);
  va_end(args);
}

void dleLog(ruxe::LogLevel level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlogLine(level, format, args);
  va_end(args);
}

}  // namespace hfq

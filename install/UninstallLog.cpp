#include "install/UninstallLog.h"

#include <cstdarg>
#include <cstdio>

#include "core/KpsLog.h"
#include "framework/logging/Logger.h"

namespace kps::uninstall_log {
namespace {

constexpr size_t kLineBytes = 1024;

// Formats here so that the message reaches the Logger as data ("%s"), never as a format.
void emit(ruxe::LogLevel level, const char* format, va_list args) {
  char line[kLineBytes];
  std::vsnprintf(line, sizeof line, format, args);
  Logger* logger = Logger::getInstance();
  if (logger == nullptr) return;
  switch (level) {
    case ruxe::kLogLevelTrace: logger->logTrace(kCategory, "%s", line); break;
    case ruxe::kLogLevelDebug: logger->logDebug(kCategory, "%s", line); break;
    case ruxe::kLogLevelInfo: logger->logInfo(kCategory, "%s", line); break;
    case ruxe::kLogLevelWarn: logger->logWarn(kCategory, "%s", line); break;
    case ruxe::kLogLevelError: logger->logError(kCategory, "%s", line); break;
    default: logger->logFatal(kCategory, "%s", line); break;
  }
}

}  // namespace

#define KPS_UNINSTALL_LOG_FORWARD(level) \
  va_list args;                          \
  va_start(args, format);                \
  emit(level, format, args);             \
  va_end(args)

void trace(const char* format, ...) { KPS_UNINSTALL_LOG_FORWARD(ruxe::kLogLevelTrace); }
void debug(const char* format, ...) { KPS_UNINSTALL_LOG_FORWARD(ruxe::kLogLevelDebug); }
void info(const char* format, ...) { KPS_UNINSTALL_LOG_FORWARD(ruxe::kLogLevelInfo); }
void warn(const char* format, ...) { KPS_UNINSTALL_LOG_FORWARD(ruxe::kLogLevelWarn); }
void error(const char* format, ...) { KPS_UNINSTALL_LOG_FORWARD(ruxe::kLogLevelError); }
void fatal(const char* format, ...) { KPS_UNINSTALL_LOG_FORWARD(ruxe::kLogLevelFatal); }

#undef KPS_UNINSTALL_LOG_FORWARD

void setVerbosity() {
  if (Logger* logger = Logger::getInstance()) {
    logger->setVerbosity(log::kExportVerbosity, kCategory, nullptr);
  }
}

}  // namespace kps::uninstall_log

#include "install/UninstallLog.h"

#include <cstdarg>

#include "core/KpsLog.h"
#include "framework/logging/Logger.h"

namespace kps::uninstall_log {
namespace {

void emit(ruxe::LogLevel level, const char* format, va_list args) {
  log::vlogIn(kCategory, level, format, args);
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

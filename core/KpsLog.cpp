#include "core/KpsLog.h"

#include <cstdarg>
#include <string>

#include "framework/logging/LogFunctions.h"
#include "framework/logging/Logger.h"

namespace kps::log {
namespace {

void emit(ruxe::LogLevel level, const char* format, va_list args) {
  vlogIn(kCategory, level, format, args);
}

}  // namespace

#define KPS_LOG_FORWARD(level) \
  va_list args;                \
  va_start(args, format);      \
  emit(level, format, args);   \
  va_end(args)

void trace(const char* format, ...) { KPS_LOG_FORWARD(ruxe::kLogLevelTrace); }
void debug(const char* format, ...) { KPS_LOG_FORWARD(ruxe::kLogLevelDebug); }
void info(const char* format, ...) { KPS_LOG_FORWARD(ruxe::kLogLevelInfo); }
void warn(const char* format, ...) { KPS_LOG_FORWARD(ruxe::kLogLevelWarn); }
void error(const char* format, ...) { KPS_LOG_FORWARD(ruxe::kLogLevelError); }
void fatal(const char* format, ...) { KPS_LOG_FORWARD(ruxe::kLogLevelFatal); }

#undef KPS_LOG_FORWARD

// Formats here so that the message reaches the Logger as data ("%s"), never as a format. The
// whole message goes: the Logger masks credentials before it cuts, so a secret that straddles
// the cut is still masked.
void vlogIn(const char* category, ruxe::LogLevel level, const char* format, va_list args) {
  Logger* logger = Logger::getInstance();
  if (logger == nullptr) {
    return;
  }
  va_list own;
  va_copy(own, args);
  const std::string text = ruxe::logFormatText(format, &own);
  va_end(own);
  const char* line = text.c_str();
  switch (level) {
    case ruxe::kLogLevelTrace: logger->logTrace(category, "%s", line); break;
    case ruxe::kLogLevelDebug: logger->logDebug(category, "%s", line); break;
    case ruxe::kLogLevelInfo: logger->logInfo(category, "%s", line); break;
    case ruxe::kLogLevelWarn: logger->logWarn(category, "%s", line); break;
    case ruxe::kLogLevelError: logger->logError(category, "%s", line); break;
    default: logger->logFatal(category, "%s", line); break;
  }
}

void setExportVerbosity() {
  if (Logger* logger = Logger::getInstance()) {
    logger->setVerbosity(kExportVerbosity, kCategory, nullptr);
  }
}

ruxe::AbstractLogger* frameworkLogger() { return Logger::getInstance(); }

void flush() {
  if (Logger* logger = Logger::getInstance()) {
    (void)logger->flush();  // always true
  }
}

}  // namespace kps::log

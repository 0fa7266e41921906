/*
 * Four level calls gather their variable arguments into a va_list and pass it to one shared
 * writer, which forwards it to whichever logger the process-wide slot holds at that moment.
 */
#include "pdm/PDMLog.h"

#include <cstdarg>

#include "framework/logging/LogLevel.h"

namespace velmo::PackageDownloadManager {
namespace {

KPS_PRINTF_FORMAT(3, 0)
void write(int level, const char* context, const char* format, va_list args) {
  // The slot is loaded once into a local, so the null test and the call below use the same pointer
  // even if another thread replaces the logger between them.
  ruxe::AbstractLogger* logger = PDMLoggerHolder::instance().getLogger();
  if (logger == nullptr) return;
  logger->vlog(level, context, "", format, args);
}

}  // namespace

PDMLoggerHolder& PDMLoggerHolder::instance() {
  static PDMLoggerHolder holder;
  return holder;
}

void PDMLoggerHolder::setLogger(ruxe::AbstractLogger* logger, const std::string& name) {
  name_ = name;
  logger_.store(logger);
}

void pdmTrace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  write(ruxe::kLogLevelTrace, "", format, args);
  va_end(args);
}

void pdmInfo(const char* format, ...) {
  va_list args;
  va_start(args, format);
  write(ruxe::kLogLevelInfo, "", format, args);
  va_end(args);
}

void pdmWarn(const char* context, const char* format, ...) {
  va_list args;
  va_start(args, format);
  write(ruxe::kLogLevelWarn, context, format, args);
  va_end(args);
}

void pdmError(const char* context, const char* format, ...) {
  va_list args;
  va_start(args, format);
  write(ruxe::kLogLevelError, context, format, args);
  va_end(args);
}

}  // namespace velmo::PackageDownloadManager

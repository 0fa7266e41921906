#include "database/KpsLog.h"

#include <cstdarg>
#include <cstdio>

namespace kps::log {
namespace {

// The logger formats at most this many characters per message.
constexpr size_t kLineBytes = 1024;

void emit(ruxe::LogLevel level, const char* format, va_list args) {
  char line[kLineBytes];
  std::vsnprintf(line, sizeof line, format, args);
  (void)level;  // Forwarded to the library Logger (below) once it is linked in.
}

}  // namespace

#define KPS_LOG_FORWARD(level)      \
  va_list args;                     \
  va_start(args, format);           \
  emit(level, format, args);        \
  va_end(args)

void trace(const char* format, ...) { KPS_LOG_FORWARD(ruxe::kLogLevelTrace); }
void debug(const char* format, ...) { KPS_LOG_FORWARD(ruxe::kLogLevelDebug); }
void info(const char* format, ...) { KPS_LOG_FORWARD(ruxe::kLogLevelInfo); }
void warn(const char* format, ...) { KPS_LOG_FORWARD(ruxe::kLogLevelWarn); }
void error(const char* format, ...) { KPS_LOG_FORWARD(ruxe::kLogLevelError); }
void fatal(const char* format, ...) { KPS_LOG_FORWARD(ruxe::kLogLevelFatal); }

#undef KPS_LOG_FORWARD

void setExportVerbosity() {}
void flush() {}

}  // namespace kps::log

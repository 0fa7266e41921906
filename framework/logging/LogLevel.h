#pragma once
// Log levels: plain integers compared by value, so a level between two named ones works by its
// numeric position. A target writes a line whose level is at or above the target's level.

namespace ruxe {

using LogLevel = int;

inline constexpr LogLevel kLogLevelTrace = 10;
inline constexpr LogLevel kLogLevelDebug = 20;
inline constexpr LogLevel kLogLevelInfo = 30;
inline constexpr LogLevel kLogLevelWarn = 40;
inline constexpr LogLevel kLogLevelError = 50;
inline constexpr LogLevel kLogLevelFatal = 60;
inline constexpr LogLevel kLogLevelNone = 70;

// The name a log line shows for a level; "ALL" for any value that is not a named level.
inline const char* logLevelName(LogLevel level) {
  switch (level) {
    case kLogLevelTrace: return "TRACE";
    case kLogLevelDebug: return "DEBUG";
    case kLogLevelInfo: return "INFO";
    case kLogLevelWarn: return "WARN";
    case kLogLevelError: return "ERROR";
    case kLogLevelFatal: return "FATAL";
    case kLogLevelNone: return "NONE";
    default: return "ALL";
  }
}

}  // namespace ruxe

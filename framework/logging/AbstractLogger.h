#pragma once
// The logging interface every component writes through when it does not own a logger.
//
// Components hold a pointer they do not own (the last parameter of the utilities, or a field of
// the parser objects) and, with a null pointer, log nothing: there is no fallback logger. The
// framework components write each line with log(level, "", <component>, format, ...), where
// <component> is one of the detail texts below. No operation reports a failure: a line that
// cannot be written is lost. The interface has no virtual destructor on purpose: loggers are
// never deleted through it. It promises nothing about threads; implementations say what they do.

#include <cstdarg>

#include "framework/logging/LogLevel.h"

#if defined(__GNUC__)
#define KPS_PRINTF_FORMAT(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))
#else
#define KPS_PRINTF_FORMAT(fmtIndex, firstArg)
#endif

namespace ruxe {

// Detail texts of the framework components.
inline constexpr const char* kLogDetailStringUtils = "StringUtils";
inline constexpr const char* kLogDetailFileUtils = "FileUtils";
inline constexpr const char* kLogDetailProcessUtils = "ProcessUtils";
inline constexpr const char* kLogDetailUnzipHandler = "UnzipHandler";
inline constexpr const char* kLogDetailCommandLineParser = "CommandLineParser";
inline constexpr const char* kLogDetailXMLParser = "XMLParser";

class AbstractLogger {
 public:
  // "this" is argument 1 of a member function, so format positions start at 2.
  virtual void trace(const char* format, ...) KPS_PRINTF_FORMAT(2, 3) = 0;
  virtual void debug(const char* format, ...) KPS_PRINTF_FORMAT(2, 3) = 0;
  virtual void info(const char* format, ...) KPS_PRINTF_FORMAT(2, 3) = 0;
  virtual void warn(const char* context, const char* format, ...) KPS_PRINTF_FORMAT(3, 4) = 0;
  virtual void error(const char* context, const char* format, ...) KPS_PRINTF_FORMAT(3, 4) = 0;
  virtual void fatal(const char* context, const char* format, ...) KPS_PRINTF_FORMAT(3, 4) = 0;
  virtual void log(int level, const char* context, const char* detail, const char* format, ...)
      KPS_PRINTF_FORMAT(5, 6) = 0;
  virtual void vlog(int level, const char* context, const char* detail, const char* format,
                    va_list args) KPS_PRINTF_FORMAT(5, 0) = 0;
  virtual void logTrace(const char* category, const char* format, ...) KPS_PRINTF_FORMAT(3, 4) = 0;
  virtual void logDebug(const char* category, const char* format, ...) KPS_PRINTF_FORMAT(3, 4) = 0;
  virtual void logInfo(const char* category, const char* format, ...) KPS_PRINTF_FORMAT(3, 4) = 0;
  virtual void logWarn(const char* category, const char* context, const char* format, ...)
      KPS_PRINTF_FORMAT(4, 5) = 0;
  virtual void logError(const char* category, const char* context, const char* format, ...)
      KPS_PRINTF_FORMAT(4, 5) = 0;
  virtual void logFatal(const char* category, const char* context, const char* format, ...)
      KPS_PRINTF_FORMAT(4, 5) = 0;

 protected:
  AbstractLogger() = default;
  AbstractLogger(const AbstractLogger&) = default;
  AbstractLogger& operator=(const AbstractLogger&) = default;
  ~AbstractLogger() = default;
};

}  // namespace ruxe

/*
 * Turns every logging call into a stored entry that a test can query afterwards. The overrides
 * differ only in where the level and detail come from; they all hand their arguments to one
 * private formatter, which appends to a single vector in call order. Nothing is filtered by level,
 * and entries stay until the test clears them. There is no locking, so calls from several threads
 * must be serialized by the caller.
 */
#pragma once
// A logger for tests of the framework utilities: keeps every line written through log() with its
// level and detail, so a test can check what was (or was not) reported.

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "framework/logging/AbstractLogger.h"

namespace kpstest {

class RecordingLogger : public ruxe::AbstractLogger {
 public:
  struct Line {
    int level;
    // Empty unless the line came through log() or vlog() with a non-null detail.
    std::string detail;
    std::string text;
  };

  void trace(const char* format, ...) override { va_list args; va_start(args, format); record(ruxe::kLogLevelTrace, "", format, args); va_end(args); }
  void debug(const char* format, ...) override { va_list args; va_start(args, format); record(ruxe::kLogLevelDebug, "", format, args); va_end(args); }
  void info(const char* format, ...) override { va_list args; va_start(args, format); record(ruxe::kLogLevelInfo, "", format, args); va_end(args); }
  // The unnamed first argument is dropped, so a test cannot check it through this class.
  void warn(const char*, const char* format, ...) override { va_list args; va_start(args, format); record(ruxe::kLogLevelWarn, "", format, args); va_end(args); }
  void error(const char*, const char* format, ...) override { va_list args; va_start(args, format); record(ruxe::kLogLevelError, "", format, args); va_end(args); }
  void fatal(const char*, const char* format, ...) override { va_list args; va_start(args, format); record(ruxe::kLogLevelFatal, "", format, args); va_end(args); }
  void log(int level, const char*, const char* detail, const char* format, ...) override { va_list args; va_start(args, format); record(level, detail, format, args); va_end(args); }
  // The caller started args and must end it; record() consumes it, so it cannot be read again
  // afterwards.
  void vlog(int level, const char*, const char* detail, const char* format, va_list args) override {
    record(level, detail, format, args);
  }
  void logTrace(const char*, const char* format, ...) override { va_list args; va_start(args, format); record(ruxe::kLogLevelTrace, "", format, args); va_end(args); }
  void logDebug(const char*, const char* format, ...) override { va_list args; va_start(args, format); record(ruxe::kLogLevelDebug, "", format, args); va_end(args); }
  void logInfo(const char*, const char* format, ...) override { va_list args; va_start(args, format); record(ruxe::kLogLevelInfo, "", format, args); va_end(args); }
  void logWarn(const char*, const char*, const char* format, ...) override { va_list args; va_start(args, format); record(ruxe::kLogLevelWarn, "", format, args); va_end(args); }
  void logError(const char*, const char*, const char* format, ...) override { va_list args; va_start(args, format); record(ruxe::kLogLevelError, "", format, args); va_end(args); }
  void logFatal(const char*, const char*, const char* format, ...) override { va_list args; va_start(args, format); record(ruxe::kLogLevelFatal, "", format, args); va_end(args); }

  // The reference is live: later logging or clear() can invalidate iterators and elements taken
  // from it.
  const std::vector<Line>& lines() const { return lines_; }
  // True when a line at level holds text.
  bool has(int level, const std::string& text) const {
    for (const Line& line : lines_) {
      // The level must be equal, not just at least as severe, while text may sit anywhere in the
      // line: "disk" matches "low disk space". An empty text matches any line of that level.
      if (line.level == level && line.text.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void clear() { lines_.clear(); }

 private:
  void record(int level, const char* detail, const char* format, va_list args) {
    char buffer[4096];
    // Output is cut to fit with its terminator, so a 5000-character message is kept as its first
    // 4095.
    std::vsnprintf(buffer, sizeof buffer, format, args);
    // A null detail becomes "", since std::string cannot be built from a null pointer.
    lines_.push_back({level, detail ? detail : "", buffer});
  }

  std::vector<Line> lines_;
};

}  // namespace kpstest

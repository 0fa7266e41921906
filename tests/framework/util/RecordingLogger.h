#pragma once
// A logger for the utility tests: keeps every line written through log/vlog as a record, and
// counts calls of any other operation (the utilities must only use log).

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "framework/logging/AbstractLogger.h"

namespace kpstest {

struct LogRecord {
  int level;
  std::string context;
  std::string detail;
  std::string text;
};

class RecordingLogger : public ruxe::AbstractLogger {
 public:
  std::vector<LogRecord> records;
  int otherCalls = 0;

  // The texts of the records at level, in order.
  std::vector<std::string> textsAt(int level) const {
    std::vector<std::string> texts;
    for (const LogRecord& record : records) {
      if (record.level == level) texts.push_back(record.text);
    }
    return texts;
  }

  void trace(const char*, ...) override { ++otherCalls; }
  void debug(const char*, ...) override { ++otherCalls; }
  void info(const char*, ...) override { ++otherCalls; }
  void warn(const char*, const char*, ...) override { ++otherCalls; }
  void error(const char*, const char*, ...) override { ++otherCalls; }
  void fatal(const char*, const char*, ...) override { ++otherCalls; }
  void log(int level, const char* context, const char* detail, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    vlog(level, context, detail, format, args);
    va_end(args);
  }
  void vlog(int level, const char* context, const char* detail, const char* format,
            va_list args) override {
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    records.push_back({level, context ? context : "<null>", detail ? detail : "<null>", text});
  }
  void logTrace(const char*, const char*, ...) override { ++otherCalls; }
  void logDebug(const char*, const char*, ...) override { ++otherCalls; }
  void logInfo(const char*, const char*, ...) override { ++otherCalls; }
  void logWarn(const char*, const char*, const char*, ...) override { ++otherCalls; }
  void logError(const char*, const char*, const char*, ...) override { ++otherCalls; }
  void logFatal(const char*, const char*, const char*, ...) override { ++otherCalls; }
};

}  // namespace kpstest

/*
 * Turns each logging call into a LogRecord with its text already formatted, for tests to query
 * afterwards. The logging methods all end in the private record function; log and vlog go there
 * directly, while the others go through KPS_RL_OTHER, which also raises otherCalls. The query
 * methods read the records in call order and change nothing. There is no lock, so one thread at a
 * time may log or query.
 */
#pragma once
// A logger for the framework tests: keeps every line as a record (level, context, detail, text)
// and counts the calls of operations other than log/vlog, which the framework must not use.

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "framework/logging/AbstractLogger.h"

// Records a call of an operation other than log/vlog and counts it.
#define KPS_RL_OTHER(level, context, format)  \
  do {                                        \
    ++otherCalls;                             \
    va_list args;                             \
    va_start(args, format);                   \
    record(level, context, "", format, args); \
    va_end(args);                             \
  } while (0)

namespace kpstest {

// Owns copies of its strings, so a record outlives the pointers passed to the logging call.
struct LogRecord {
  int level;
  std::string context;
  std::string detail;
  std::string text;
};

class RecordingLogger : public ruxe::AbstractLogger {
 public:
  using Line = LogRecord;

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
  // A reference to the live list, not a snapshot: later logging adds to it and clear empties it.
  const std::vector<LogRecord>& lines() const { return records; }
  // Every record as "LEVEL|detail|text", in order.
  std::vector<std::string> formatted() const {
    // The context is left out. Level 3 with detail "net" and text "ok" gives "3|net|ok".
    std::vector<std::string> texts;
    for (const LogRecord& record : records) {
      texts.push_back(std::to_string(record.level) + "|" + record.detail + "|" + record.text);
    }
    return texts;
  }
  // True when a record formatted as above starts with prefix.
  bool hasFormattedPrefix(const std::string& prefix) const {
    for (const std::string& line : formatted()) {
      // rfind from position 0 can match just at the start, so the prefix "3|" does not match
      // "13|net|ok".
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // True when a line at level holds text.
  bool has(int level, const std::string& text) const {
    for (const LogRecord& record : records) {
      if (record.level == level && record.text.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void clear() {
    records.clear();
    otherCalls = 0;
  }

  // A macro does the work because va_start must run in the variadic function itself. Methods
  // without a context record an empty one.
  void trace(const char* format, ...) override { KPS_RL_OTHER(ruxe::kLogLevelTrace, "", format); }
  void debug(const char* format, ...) override { KPS_RL_OTHER(ruxe::kLogLevelDebug, "", format); }
  void info(const char* format, ...) override { KPS_RL_OTHER(ruxe::kLogLevelInfo, "", format); }
  void warn(const char* context, const char* format, ...) override {
    KPS_RL_OTHER(ruxe::kLogLevelWarn, context, format);
  }
  void error(const char* context, const char* format, ...) override {
    KPS_RL_OTHER(ruxe::kLogLevelError, context, format);
  }
  void fatal(const char* context, const char* format, ...) override {
    KPS_RL_OTHER(ruxe::kLogLevelFatal, context, format);
  }
  void log(int level, const char* context, const char* detail, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    record(level, context, detail, format, args);
    va_end(args);
  }
  // The caller keeps ownership of args and calls va_end; the list is used up after this call.
  void vlog(int level, const char* context, const char* detail, const char* format,
            va_list args) override {
    record(level, context, detail, format, args);
  }
  void logTrace(const char*, const char* format, ...) override {
    KPS_RL_OTHER(ruxe::kLogLevelTrace, "", format);
  }
  void logDebug(const char*, const char* format, ...) override {
    KPS_RL_OTHER(ruxe::kLogLevelDebug, "", format);
  }
  void logInfo(const char*, const char* format, ...) override {
    KPS_RL_OTHER(ruxe::kLogLevelInfo, "", format);
  }
  // The unnamed first argument is dropped in this group and does not reach the record.
  void logWarn(const char*, const char* context, const char* format, ...) override {
    KPS_RL_OTHER(ruxe::kLogLevelWarn, context, format);
  }
  void logError(const char*, const char* context, const char* format, ...) override {
    KPS_RL_OTHER(ruxe::kLogLevelError, context, format);
  }
  void logFatal(const char*, const char* context, const char* format, ...) override {
    KPS_RL_OTHER(ruxe::kLogLevelFatal, context, format);
  }

 private:
  void record(int level, const char* context, const char* detail, const char* format,
              va_list args) {
    va_list copy;
    // The measuring pass uses up a va_list, so it works on a copy and args stays fresh for the
    // second pass. For "%d items" with 12 the length is 8, and size() + 1 leaves room for the
    // terminator.
    va_copy(copy, args);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    // A failed or empty format is still recorded, with empty text. Null pointers get a marker text
    // that tells them apart from empty strings.
    records.push_back({level, context ? context : "<null>", detail ? detail : "<null>", text});
  }
};

}  // namespace kpstest

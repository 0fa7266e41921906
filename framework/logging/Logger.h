#pragma once
// The framework's logger (ruxe::Logger) and the library's process-wide logger (Logger).
//
// ruxe::Logger turns a call into a level, six context fields and a message and hands them to
// the LogManager, which passes them to every target registered under the logger's name; it does
// not filter by level (the targets do). Any thread may call it; its context fields are read and
// changed under its own mutex.
//
// Logger is the library's one logger (name "ZQU", file "VCA.log" in the console user's
// "Library/Logs/Cirrova/VCA"), reached through Logger::getInstance(), created on first use and
// destroyed at process exit. The library's own lines go through one front end above the
// framework (kps::log, category "KPS"), which hands each message over as data:
//   Logger::getInstance()->logError("KPS", "%s", message);
// Its own operations write nothing until setVerbosity() has enabled their level, format at most
// 1,022 characters and hold its lock while the line is written. Through the ruxe::AbstractLogger
// interface it writes as ruxe::Logger does. Any thread may call every operation.
//
// Note: Logger::logWarn/logError/logFatal take (category, format, ...) and hide the
// (category, context, format, ...) forms of ruxe::Logger on purpose; do not bring those into
// Logger's scope, or a call with one argument would bind that argument as the format. The same
// call text means a different thing through the framework's interface, so nothing but the
// front end calls these forms, and the build's format checks (-Wformat=2,
// -Werror=format-security) refuse a call whose format is not a literal.

#include <atomic>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>

#include "framework/logging/AbstractLogger.h"
#include "framework/logging/LogLevel.h"
#include "framework/util/NamedLock.h"

namespace ruxe {

class LogManager;
class LogTargetDefault;

class Logger : public AbstractLogger {
 public:
  explicit Logger(const char* name);
  virtual ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void trace(const char* format, ...) override KPS_PRINTF_FORMAT(2, 3);
  void debug(const char* format, ...) override KPS_PRINTF_FORMAT(2, 3);
  void info(const char* format, ...) override KPS_PRINTF_FORMAT(2, 3);
  void warn(const char* context, const char* format, ...) override KPS_PRINTF_FORMAT(3, 4);
  void error(const char* context, const char* format, ...) override KPS_PRINTF_FORMAT(3, 4);
  void fatal(const char* context, const char* format, ...) override KPS_PRINTF_FORMAT(3, 4);
  void log(int level, const char* context, const char* detail, const char* format, ...) override
      KPS_PRINTF_FORMAT(5, 6);
  void vlog(int level, const char* context, const char* detail, const char* format,
            va_list args) override KPS_PRINTF_FORMAT(5, 0);
  void logTrace(const char* category, const char* format, ...) override KPS_PRINTF_FORMAT(3, 4);
  void logDebug(const char* category, const char* format, ...) override KPS_PRINTF_FORMAT(3, 4);
  void logInfo(const char* category, const char* format, ...) override KPS_PRINTF_FORMAT(3, 4);
  void logWarn(const char* category, const char* context, const char* format, ...) override
      KPS_PRINTF_FORMAT(4, 5);
  void logError(const char* category, const char* context, const char* format, ...) override
      KPS_PRINTF_FORMAT(4, 5);
  void logFatal(const char* category, const char* context, const char* format, ...) override
      KPS_PRINTF_FORMAT(4, 5);

  // The first four context fields of every line (index 1 to 4); a null text is empty. Other
  // indexes are ignored.
  void setField(int index, const char* text);
  std::string getField(int index) const;
  const std::string& getName() const { return name_; }

 protected:
  struct Fields {
    std::string field1, field2, field3, field4;
  };
  Fields fields() const;
  void dispatchLine(int level, const Fields& fields, const char* field4, const char* context,
                    const char* detail, const char* format, va_list* args);

  // Constant after construction.
  LogManager* const manager_;
  const std::string name_;

 private:
  mutable std::mutex fieldsMutex_;
  Fields fields_;  // guarded by fieldsMutex_
};

}  // namespace ruxe

// The library's process-wide logger.
class Logger : public ruxe::Logger {
 public:
  // The name, file and category texts of the library's log.
  static constexpr const char* kName = "ZQU";
  static constexpr const char* kFileName = "VCA.log";
  static constexpr const char* kBuildVersion = "4.3.0.256";
  // A Logger message is cut to this many characters.
  static constexpr std::size_t kMaxMessageChars = 1022;

  // The process-wide logger, created on first use (thread-safe) and destroyed at process exit.
  static Logger* getInstance();

  // Verbosity 1 to 6 sets the file's level to 60, 50, 40, 30, 20 or 10 (the level marker files
  // applied on top) and enables this logger's operations from that level up (never disabling
  // one); other values leave the level. A non-null category becomes the third context field and
  // a non-null subcategory the first; with a category, two lines at INFO record the build
  // version and the verbosity.
  void setVerbosity(int verbosity, const char* category, const char* subcategory);

  // The library's logging calls at levels 10 to 60; category and format must not be null. The
  // three-argument forms hide AbstractLogger's (category, context, format, ...) ones on purpose:
  // bringing those in would let a call with one argument after the format pick them instead.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Woverloaded-virtual"
#endif
  void logTrace(const char* category, const char* format, ...) override KPS_PRINTF_FORMAT(3, 4);
  void logDebug(const char* category, const char* format, ...) override KPS_PRINTF_FORMAT(3, 4);
  void logInfo(const char* category, const char* format, ...) override KPS_PRINTF_FORMAT(3, 4);
  void logWarn(const char* category, const char* format, ...) KPS_PRINTF_FORMAT(3, 4);
  void logError(const char* category, const char* format, ...) KPS_PRINTF_FORMAT(3, 4);
  void logFatal(const char* category, const char* format, ...) KPS_PRINTF_FORMAT(3, 4);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

  // Does nothing (every line is written and flushed as it is logged); true.
  bool flush();

  // The target that writes VCA.log; null when destruction has begun.
  ruxe::LogTargetDefault* targetForTesting() const { return target_.get(); }

  ~Logger() override;

 private:
  Logger();
  void logLevel(int level, std::atomic<bool>& enabled, const char* category, const char* format,
                va_list args) KPS_PRINTF_FORMAT(5, 0);

  // Unnamed, so a plain non-recursive mutex; held around each hand-over to the registry by the
  // operations Logger adds.
  ruxe::NamedLock lock_;
  std::unique_ptr<ruxe::LogTargetDefault> target_;
  // Set only by setVerbosity, never cleared.
  std::atomic<bool> traceEnabled_{false};
  std::atomic<bool> debugEnabled_{false};
  std::atomic<bool> infoEnabled_{false};
  std::atomic<bool> warnEnabled_{false};
  std::atomic<bool> errorEnabled_{false};
  std::atomic<bool> fatalEnabled_{false};
};

/*
 * Turns printf-style calls into log lines and hands them to the LogManager. The base logger in
 * ruxe stores four context fields, copies them for each line and passes the format with its
 * arguments on through dispatchLine. The Logger outside the namespace derives from it, owns a file
 * target that it registers while it lives, and formats, masks and cuts its category messages
 * itself before dispatchText. Its setVerbosity sets the target's level and switches on the flags
 * that logLevel tests first.
 */
#include "framework/logging/Logger.h"

#include <iterator>
#include <string>

#include "framework/logging/LogFunctions.h"
#include "framework/logging/LogManager.h"
#include "framework/logging/LogTargetDefault.h"
#include "framework/util/FileUtils.h"
#include "framework/util/FolderId.h"
#include "framework/util/ScopedLock.h"

namespace ruxe {
namespace {

const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

Logger::Logger(const char* name)
    : manager_(LogManager::getInstance()), name_(name != nullptr ? name : "") {}

Logger::~Logger() = default;

// Fields count from 1 to 4 and any other index is ignored; a null text empties the field.
void Logger::setField(int index, const char* text) {
  std::lock_guard<std::mutex> guard(fieldsMutex_);
  const std::string value = orEmpty(text);
  switch (index) {
    case 1: fields_.field1 = value; break;
    case 2: fields_.field2 = value; break;
    case 3: fields_.field3 = value; break;
    case 4: fields_.field4 = value; break;
    default: break;
  }
}

// Takes no lock of its own, because fields() locks the same non-recursive mutex.
std::string Logger::getField(int index) const {
  const Fields copy = fields();
  switch (index) {
    case 1: return copy.field1;
    case 2: return copy.field2;
    case 3: return copy.field3;
    case 4: return copy.field4;
    default: return std::string();
  }
}

// Returns a copy, so the c_str pointers taken from it for a dispatch stay valid while another
// thread calls setField.
Logger::Fields Logger::fields() const {
  std::lock_guard<std::mutex> guard(fieldsMutex_);
  return fields_;
}

// The fourth position is a parameter because vlog fills it with the stored field4, while the
// category forms put their category there.
void Logger::dispatchLine(int level, const Fields& fields, const char* field4, const char* context,
                          const char* detail, const char* format, va_list* args) {
  manager_->dispatch(name_.c_str(), level, fields.field1.c_str(), fields.field2.c_str(),
                     fields.field3.c_str(), field4, context, detail, format, args);
}

void Logger::vlog(int level, const char* context, const char* detail, const char* format,
                  va_list args) {
  if (format == nullptr) return;
  const Fields copy = fields();
  // A va_list parameter may decay to a pointer where the type is an array, so &args would have the
  // wrong type; the local copy gives a real va_list to point at and leaves the caller's list
  // unread.
  va_list own;
  va_copy(own, args);
  dispatchLine(level, copy, copy.field4.c_str(), orEmpty(context), orEmpty(detail), format, &own);
  va_end(own);
}

#define KPS_RUXE_LOG_FORWARD(level, context, detail) \
  do {                                               \
    if (format == nullptr) return;                   \
    va_list args;                                    \
    va_start(args, format);                          \
    vlog(level, context, detail, format, args);      \
    va_end(args);                                    \
  } while (0)

// The forwarding has to be a macro, since va_start works only inside the variadic function itself.
// A null format returns before va_start, so no va_end is owed.
void Logger::trace(const char* format, ...) { KPS_RUXE_LOG_FORWARD(kLogLevelTrace, "", ""); }
void Logger::debug(const char* format, ...) { KPS_RUXE_LOG_FORWARD(kLogLevelDebug, "", ""); }
void Logger::info(const char* format, ...) { KPS_RUXE_LOG_FORWARD(kLogLevelInfo, "", ""); }
void Logger::warn(const char* context, const char* format, ...) {
  KPS_RUXE_LOG_FORWARD(kLogLevelWarn, orEmpty(context), "");
}
void Logger::error(const char* context, const char* format, ...) {
  KPS_RUXE_LOG_FORWARD(kLogLevelError, orEmpty(context), "");
}
void Logger::fatal(const char* context, const char* format, ...) {
  KPS_RUXE_LOG_FORWARD(kLogLevelFatal, orEmpty(context), "");
}
void Logger::log(int level, const char* context, const char* detail, const char* format, ...) {
  KPS_RUXE_LOG_FORWARD(level, orEmpty(context), orEmpty(detail));
}

#undef KPS_RUXE_LOG_FORWARD

// The category forms: (field1, field2, field3, category, context, empty).
#define KPS_RUXE_LOG_CATEGORY(level, context)                        \
  do {                                                               \
    if (category == nullptr || format == nullptr) return;            \
    const Fields copy = fields();                                    \
    va_list args;                                                    \
    va_start(args, format);                                          \
    dispatchLine(level, copy, category, context, "", format, &args); \
    va_end(args);                                                    \
  } while (0)

// A null category or format drops the line, and the stored field4 is not used.
void Logger::logTrace(const char* category, const char* format, ...) {
  KPS_RUXE_LOG_CATEGORY(kLogLevelTrace, "");
}
void Logger::logDebug(const char* category, const char* format, ...) {
  KPS_RUXE_LOG_CATEGORY(kLogLevelDebug, "");
}
void Logger::logInfo(const char* category, const char* format, ...) {
  KPS_RUXE_LOG_CATEGORY(kLogLevelInfo, "");
}
// A null context drops the line here, whereas warn() writes it with an empty one.
void Logger::logWarn(const char* category, const char* context, const char* format, ...) {
  if (context == nullptr) return;
  KPS_RUXE_LOG_CATEGORY(kLogLevelWarn, context);
}
void Logger::logError(const char* category, const char* context, const char* format, ...) {
  if (context == nullptr) return;
  KPS_RUXE_LOG_CATEGORY(kLogLevelError, context);
}
void Logger::logFatal(const char* category, const char* context, const char* format, ...) {
  if (context == nullptr) return;
  KPS_RUXE_LOG_CATEGORY(kLogLevelFatal, context);
}

#undef KPS_RUXE_LOG_CATEGORY

}  // namespace ruxe

namespace {

// Verbosity 1 to 6 and the level each one sets.
constexpr int kMinVerbosity = 1;
// Indexed by verbosity minus 1: verbosity 1 gives fatal, 4 reaches index 3 and gives info, 6 gives
// trace.
constexpr int kLevelForVerbosity[] = {ruxe::kLogLevelFatal, ruxe::kLogLevelError,
                                      ruxe::kLogLevelWarn,  ruxe::kLogLevelInfo,
                                      ruxe::kLogLevelDebug, ruxe::kLogLevelTrace};
constexpr const char* kLibraryFolder = "Library";
constexpr const char* kLogsFolder = "Library/Logs";
// Indexes for setField; the logger name and the category therefore land in field2 and field3.
constexpr int kFieldSubcategory = 1;
constexpr int kFieldLoggerName = 2;
constexpr int kFieldCategory = 3;

}  // namespace

// Built by the first call, which the language makes thread-safe, and destroyed at program exit;
// callers must not delete it.
Logger* Logger::getInstance() {
  static Logger instance;
  return &instance;
}

Logger::Logger() : ruxe::Logger(kName) {
  std::string home;
  // Library/Logs is tried only once Library is there, as its parent.
  if (ruxe::FileUtils::getFolderPath(ruxe::kHomeFolder, home)) {
    // Failures are ignored: the log itself goes to the console user's folder.
    if (ruxe::logCreateFolderBelow(home, kLibraryFolder, ruxe::kLogsFolderMode,
                                   static_cast<uid_t>(-1), static_cast<gid_t>(-1))) {
      (void)ruxe::logCreateFolderBelow(home, kLogsFolder, ruxe::kLogsFolderMode,
                                       static_cast<uid_t>(-1), static_cast<gid_t>(-1));
    }
  }
  target_ = std::make_unique<ruxe::LogTargetDefault>(kName);
  // Set before registering, because the target's start compares the file size with a limit that
  // depends on the level, 10 MiB at info.
  target_->setLevel(ruxe::kLogLevelInfo);
  // A target that cannot be given its file does not start and is not registered: the logger
  // then writes nothing, and construction itself never fails.
  if (target_->setLogFile(kFileName, "")) {
    (void)manager_->registerTarget(target_.get());
  }
  setField(kFieldLoggerName, kName);
}

Logger::~Logger() {
  if (!target_) return;
  // The registry stops the target when its last reference goes; a failure changes nothing here.
  (void)manager_->unregisterTarget(target_.get());
  // Freed after unregistering, so that the manager is not left with a pointer to a destroyed
  // target.
  target_.reset();
}

// A verbosity outside 1 to 6 leaves the level as it was, yet the fields are still stored and the
// lines below still sent.
void Logger::setVerbosity(int verbosity, const char* category, const char* subcategory) {
  if (!target_) return;
  const int count = static_cast<int>(std::size(kLevelForVerbosity));
  if (verbosity >= kMinVerbosity && verbosity < kMinVerbosity + count) {
    target_->setLevel(kLevelForVerbosity[verbosity - kMinVerbosity]);
  }
  // Read back from the target, so the flags follow the level in force even when the verbosity was
  // refused. Verbosity 4 switches on info, warn, error and fatal.
  const int level = target_->getLevel();
  // Flags are only ever set: a later, higher level leaves the lower ones on.
  if (level <= ruxe::kLogLevelTrace) traceEnabled_.store(true);
  if (level <= ruxe::kLogLevelDebug) debugEnabled_.store(true);
  if (level <= ruxe::kLogLevelInfo) infoEnabled_.store(true);
  if (level <= ruxe::kLogLevelWarn) warnEnabled_.store(true);
  if (level <= ruxe::kLogLevelError) errorEnabled_.store(true);
  if (level <= ruxe::kLogLevelFatal) fatalEnabled_.store(true);
  if (category != nullptr) setField(kFieldCategory, category);
  if (subcategory != nullptr) setField(kFieldSubcategory, subcategory);
  // Without a category the two announcement lines are skipped, though a subcategory has been
  // stored by now.
  if (category == nullptr) return;

  const Fields copy = fields();
  const std::string build = std::string("Build Version - ") + kBuildVersion;
  // Shows the number as requested: 9 is printed as 9 although the level did not change.
  const std::string verbosityText = "Logging Level verbosity Set  to " + std::to_string(verbosity);
  for (const std::string* text : {&build, &verbosityText}) {
    // Taken for each line in turn, so another thread's message may come between the two.
    ruxe::ScopedLock guard(&lock_);
    // Sent at info, so the target drops both lines after a verbosity of 1 to 3. The category fills
    // the third and the fourth position.
    manager_->dispatchText(name_.c_str(), ruxe::kLogLevelInfo, copy.field1.c_str(),
                           copy.field2.c_str(), copy.field3.c_str(), copy.field3.c_str(), "", "",
                           text->c_str());
  }
}

void Logger::logLevel(int level, std::atomic<bool>& enabled, const char* category,
                      const char* format, va_list args) {
  // The flag comes first, so a disabled level costs no formatting.
  if (!enabled.load() || category == nullptr || format == nullptr) return;
  va_list own;
  va_copy(own, args);
  std::string text = ruxe::logFormatText(format, &own);
  va_end(own);
  // A message with a token goes whole: the target replaces it. Otherwise credentials are masked
  // before the cut, so that a cut never leaves the start of a value in clear.
  if (!ruxe::logHasAccessToken(text)) {
    // The length is tested on the masked text because a mask can lengthen it: "<user>bo</user>"
    // grows from 15 to 17 characters.
    text = ruxe::logMaskCredentials(text);
    if (text.size() > kMaxMessageChars) text.resize(kMaxMessageChars);
  }
  // Copied before lock_ is taken, so the fields mutex and lock_ are not held together here.
  const Fields copy = fields();
  ruxe::ScopedLock guard(&lock_);
  manager_->dispatchText(name_.c_str(), level, copy.field1.c_str(), copy.field2.c_str(),
                         copy.field3.c_str(), category, "", "", text.c_str());
}

// Needs no null test of its own, as logLevel checks category and format before it reads the
// arguments.
#define KPS_LIBRARY_LOG(level, flag)               \
  do {                                             \
    va_list args;                                  \
    va_start(args, format);                        \
    logLevel(level, flag, category, format, args); \
    va_end(args);                                  \
  } while (0)

void Logger::logTrace(const char* category, const char* format, ...) {
  KPS_LIBRARY_LOG(ruxe::kLogLevelTrace, traceEnabled_);
}
void Logger::logDebug(const char* category, const char* format, ...) {
  KPS_LIBRARY_LOG(ruxe::kLogLevelDebug, debugEnabled_);
}
void Logger::logInfo(const char* category, const char* format, ...) {
  KPS_LIBRARY_LOG(ruxe::kLogLevelInfo, infoEnabled_);
}
// Takes no context, unlike the base form it hides; a second string passed here is read as the
// format.
void Logger::logWarn(const char* category, const char* format, ...) {
  KPS_LIBRARY_LOG(ruxe::kLogLevelWarn, warnEnabled_);
}
void Logger::logError(const char* category, const char* format, ...) {
  KPS_LIBRARY_LOG(ruxe::kLogLevelError, errorEnabled_);
}
void Logger::logFatal(const char* category, const char* format, ...) {
  KPS_LIBRARY_LOG(ruxe::kLogLevelFatal, fatalEnabled_);
}

#undef KPS_LIBRARY_LOG

// Has nothing to push out: the target passes each line straight to write() and keeps no buffer.
bool Logger::flush() { return true; }

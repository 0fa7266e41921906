/*
 * Walks the argument vector once and stores each "--name=value" under its name without the dashes.
 * An argument that fails a test is logged and passed over, so one bad option never stops the rest.
 * The map outlives a call to parse, so a name stored by an earlier call counts as repeated in a
 * later one.
 */
#include "framework/util/CommandLineParser.h"

#include <cstdarg>

#include "framework/logging/AbstractLogger.h"

namespace ruxe {
namespace {

constexpr const char* kOptionPrefix = "--";
constexpr std::size_t kOptionPrefixBytes = 2;
// The process-serial-number argument the system's application launcher adds.
constexpr const char* kProcessSerialPrefix = "-psn";
constexpr std::size_t kProcessSerialPrefixBytes = 4;
constexpr char kValueSeparator = '=';

// The parser's log lines, word for word (the misspelling of "specified" included: log readers
// search for these texts).
constexpr const char* kMsgParsing =
    "Parsing the command line provided. Number of command line arguments is %d";
constexpr const char* kMsgNoArguments =
    "Argument count is zero. There should be at least one i.e. name of application.";
constexpr const char* kMsgFirstArgument =
    "First command line argument is %s, Assuming the first argument to be executable address "
    "ignoring it.";
constexpr const char* kMsgArgument = "Argument specified is %s";
constexpr const char* kMsgNoEquals = "The argument does not contain any \"=\"";
constexpr const char* kMsgNoDashes =
    "The \"--\" is not there for the argument. Every argument should have \"--\"";
constexpr const char* kMsgEmptyPart = "The argument key or value is empty for %s";
constexpr const char* kMsgRepeated = "The argument %s already sepecified";

void logLine(AbstractLogger* logger, int level, const char* format, ...) KPS_PRINTF_FORMAT(3, 4);

void logLine(AbstractLogger* logger, int level, const char* format, ...) {
  if (logger == nullptr) return;
  va_list args;
  va_start(args, format);
  logger->vlog(level, "", kLogDetailCommandLineParser, format, args);
  va_end(args);
}

}  // namespace

bool CommandLineParser::parse(int argc, const char** argv) {
  logLine(logger_, kLogLevelInfo, kMsgParsing, argc);
  if (argc < 1 || argv == nullptr) {
    logLine(logger_, kLogLevelError, "%s", kMsgNoArguments);
    return false;
  }
  logLine(logger_, kLogLevelDebug, kMsgFirstArgument, argv[0] != nullptr ? argv[0] : "");
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const std::string arg = argv[i];
    logLine(logger_, kLogLevelDebug, kMsgArgument, arg.c_str());
    // Tested before the search for "=", so the launcher's argument isn't reported as malformed.
    if (arg.compare(0, kProcessSerialPrefixBytes, kProcessSerialPrefix) == 0) continue;
    // The first "=" splits: "--url=a=b" gives the key "--url" and the value "a=b".
    const std::size_t separator = arg.find(kValueSeparator);
    if (separator == std::string::npos) {
      logLine(logger_, kLogLevelError, "%s", kMsgNoEquals);
      continue;
    }
    std::string key = arg.substr(0, separator);
    const std::string value = arg.substr(separator + 1);  // later "=" belong to the value
    if (key.compare(0, kOptionPrefixBytes, kOptionPrefix) != 0) {
      logLine(logger_, kLogLevelError, "%s", kMsgNoDashes);
      continue;
    }
    key.erase(0, kOptionPrefixBytes);
    // Checked after the dashes are gone, because "--=x" has an empty name only from here on.
    if (key.empty() || value.empty()) {
      logLine(logger_, kLogLevelError, kMsgEmptyPart, arg.c_str());
      continue;
    }
    // With "--a=1 --a=2" the map keeps "1".
    if (arguments_.count(key) != 0) {
      logLine(logger_, kLogLevelError, kMsgRepeated, key.c_str());  // the first value stays
      continue;
    }
    arguments_.emplace(key, value);
  }
  // True even when every option was refused; callers learn what was accepted from the map.
  return true;
}

bool CommandLineParser::hasArgument(const std::string& key) const {
  return arguments_.count(key) != 0;
}

void CommandLineParser::getArgumentValue(const std::string& key, std::string& out) const {
  const auto found = arguments_.find(key);
  // A caller can preset out with a default. A stored value is never empty, since parse refuses
  // those.
  if (found == arguments_.end()) return;
  out = found->second;
}

}  // namespace ruxe

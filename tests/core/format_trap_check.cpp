// Compiled by CTest, never linked: each KPS_FORMAT_CASE is one way a text can end up read as a
// format through the library's logger. Case 0 is the sound form and must compile; every other
// case must be refused by the build's format checks (-Wformat=2 -Werror=format-security).

#include <string>

#include "core/KpsLog.h"
#include "framework/logging/Logger.h"

void formatTrapCheck(const std::string& path) {
#if KPS_FORMAT_CASE == 0
  kps::log::error("Failed to open %s", path.c_str());
  Logger::getInstance()->logError("KPS", "Failed to open %s", path.c_str());
  ruxe::AbstractLogger* framework = Logger::getInstance();
  framework->logError("KPS", "openDatabase", "Failed to open %s", path.c_str());
#elif KPS_FORMAT_CASE == 1
  // The library's (category, format, ...) call text through the framework's interface, where
  // the second argument is the context and the path the format.
  ruxe::AbstractLogger* framework = Logger::getInstance();
  framework->logError("KPS", "Failed to open %s", path.c_str());
#elif KPS_FORMAT_CASE == 2
  Logger::getInstance()->logWarn("KPS", path.c_str());
#elif KPS_FORMAT_CASE == 3
  kps::log::error(path.c_str());
#endif
}

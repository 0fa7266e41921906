#pragma once
// The download engine's own log, "TRW.log" in the console user's
// "<home>/Library/Logs/Cirrova/VCA/VelmoDownload" folder, written through the framework's logger
// "HFQ" and its file target "HFQ" (level INFO unless a marker file raises it).
//
// One process-wide logger, made on first use (once, even when several engine threads log first at
// the same moment) and made again by initEngineLogger after a close. closeEngineLogger must not
// run while engine threads log (the client closes it after its last handle). Writing a line is
// thread-safe. The log folders are created one component at a time without following links, and
// are not world-writable; nothing switches the process's user.

#include <string>

#include "framework/logging/AbstractLogger.h"
#include "framework/logging/LogLevel.h"

namespace hfq {

inline constexpr const char* kEngineLoggerName = "HFQ";
inline constexpr const char* kEngineLogFileName = "TRW.log";
inline constexpr ruxe::LogLevel kEngineLogLevel = ruxe::kLogLevelInfo;

// Makes the logger and its target when not made.
void initEngineLogger();
// The logger, made first when it is not. Never null.
ruxe::AbstractLogger* getEngineLogger();
// Unregisters and destroys the target and the logger (nothing when not made).
void closeEngineLogger();

// The engine's log folder for the current console user (empty when no home is known).
std::string engineLogFolder();

// True when a line of `level` would be written (check before costly formatting).
bool dleLogEnabled(ruxe::LogLevel level);

// Log lines of the engine (the context of warnings and errors stays empty).
void dleTrace(const char* format, ...) KPS_PRINTF_FORMAT(1, 2);
void dleInfo(const char* format, ...) KPS_PRINTF_FORMAT(1, 2);
void dleWarn(const char* format, ...) KPS_PRINTF_FORMAT(1, 2);
void dleError(const char* format, ...) KPS_PRINTF_FORMAT(1, 2);
void dleLog(ruxe::LogLevel level, const char* format, ...) KPS_PRINTF_FORMAT(2, 3);

}  // namespace hfq

#pragma once
// The one front end of the KPS log, the library's process-wide Logger under the category "KPS":
// the package database, the manifest model, the library reference, the query exports, the
// journal, the update check and the install result all write their lines through these
// functions. Formats are literals checked by the compiler; each message is formatted here and
// handed to the Logger as data ("%s"), which masks credentials and then cuts the line to its
// limit. Logging never reports a failure. Any thread may call these functions.

#include <cstdarg>

#include "framework/logging/AbstractLogger.h"
#include "framework/logging/LogLevel.h"

namespace kps::log {

// The category of every line of the KPS log.
inline constexpr const char* kCategory = "KPS";
// Verbosity that the exports set on entry (level INFO).
inline constexpr int kExportVerbosity = 4;

void trace(const char* format, ...) KPS_PRINTF_FORMAT(1, 2);
void debug(const char* format, ...) KPS_PRINTF_FORMAT(1, 2);
void info(const char* format, ...) KPS_PRINTF_FORMAT(1, 2);
void warn(const char* format, ...) KPS_PRINTF_FORMAT(1, 2);
void error(const char* format, ...) KPS_PRINTF_FORMAT(1, 2);
void fatal(const char* format, ...) KPS_PRINTF_FORMAT(1, 2);

// One line at level under another category of the same Logger (the cleaner tools write under
// "KPS-Uninstall"), formatted and masked as above.
void vlogIn(const char* category, ruxe::LogLevel level, const char* format, va_list args);

// Logger::setVerbosity with kExportVerbosity and the category "KPS", no subcategory.
void setExportVerbosity();
// Logger::flush.
void flush();

// The same Logger as the framework's logger interface, for framework components that take one
// (the XML parser): they write their own lines through log(level, "", detail, format, ...).
ruxe::AbstractLogger* frameworkLogger();

}  // namespace kps::log

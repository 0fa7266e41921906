#pragma once
// The library's log calls of the package-database layer, the library reference, the query
// exports, the journal and the install result: one place that formats a line and hands it to
// the library's process-wide Logger with the category "KPS". Formats are literals checked by the
// compiler; a line longer than the logger's limit is cut. Logging never reports a failure.
// Any thread may call these functions.

#include "framework/logging/AbstractLogger.h"

namespace kps::log {

inline constexpr const char* kCategory = "KPS";
// Verbosity that the exports set on entry (level INFO).
inline constexpr int kExportVerbosity = 4;

void trace(const char* format, ...) KPS_PRINTF_FORMAT(1, 2);
void debug(const char* format, ...) KPS_PRINTF_FORMAT(1, 2);
void info(const char* format, ...) KPS_PRINTF_FORMAT(1, 2);
void warn(const char* format, ...) KPS_PRINTF_FORMAT(1, 2);
void error(const char* format, ...) KPS_PRINTF_FORMAT(1, 2);
void fatal(const char* format, ...) KPS_PRINTF_FORMAT(1, 2);

// Logger::setVerbosity with kExportVerbosity and the category "KPS", no subcategory.
void setExportVerbosity();
// Logger::flush.
void flush();

}  // namespace kps::log

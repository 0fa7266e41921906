#pragma once
// The log calls of the cleaner-tool entry points, which write under their own category
// "KPS-Uninstall" (the utilities they call keep "KPS"), through the KPS log's front end: formats
// are literals checked by the compiler, and credentials are masked before a long line is cut.
// Any thread may call these functions.

#include "framework/logging/AbstractLogger.h"

namespace kps::uninstall_log {

inline constexpr const char* kCategory = "KPS-Uninstall";

void trace(const char* format, ...) KPS_PRINTF_FORMAT(1, 2);
void debug(const char* format, ...) KPS_PRINTF_FORMAT(1, 2);
void info(const char* format, ...) KPS_PRINTF_FORMAT(1, 2);
void warn(const char* format, ...) KPS_PRINTF_FORMAT(1, 2);
void error(const char* format, ...) KPS_PRINTF_FORMAT(1, 2);
void fatal(const char* format, ...) KPS_PRINTF_FORMAT(1, 2);

// Logger::setVerbosity with the exports' verbosity (level INFO) and "KPS-Uninstall".
void setVerbosity();

}  // namespace kps::uninstall_log

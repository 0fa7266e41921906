#pragma once
// The package download manager's process-wide logger slot and the log calls every class of the
// subsystem writes through. Nothing is written while the slot holds no logger.
//
// The client sets the slot before any instance starts; every thread reads it. Setting it while
// instances run is not supported (the pointer itself is atomic, so a reader never sees a torn
// value). The logger is not owned and does its own locking.

#include <atomic>
#include <string>

#include "framework/logging/AbstractLogger.h"

namespace velmo::PackageDownloadManager {

// Context of the subsystem's WARN and ERROR lines unless a class names its own.
inline constexpr const char* kPdmContext = "PackageDownloadManager";

class PDMLoggerHolder {
 public:
  static PDMLoggerHolder& instance();
  void setLogger(ruxe::AbstractLogger* logger, const std::string& name);
  ruxe::AbstractLogger* getLogger() const { return logger_.load(); }

 private:
  PDMLoggerHolder() = default;
  std::atomic<ruxe::AbstractLogger*> logger_{nullptr};
  std::string name_;  // kept, not used further
};

void pdmTrace(const char* format, ...) KPS_PRINTF_FORMAT(1, 2);
void pdmInfo(const char* format, ...) KPS_PRINTF_FORMAT(1, 2);
void pdmWarn(const char* context, const char* format, ...) KPS_PRINTF_FORMAT(2, 3);
void pdmError(const char* context, const char* format, ...) KPS_PRINTF_FORMAT(2, 3);

}  // namespace velmo::PackageDownloadManager

#pragma once
// The library's log (VCA.log) takes its folder from the root in force when the process-wide
// Logger is made. A suite binary that runs all its tests in one process makes a root per test,
// so each test points the log at its own root before it logs: the lines it looks for are then in
// its root's log, never in an earlier test's. Only for suites that link the framework's logging.

#include "framework/logging/LogManager.h"
#include "framework/logging/LogTargetDefault.h"
#include "framework/logging/Logger.h"

namespace kpstest {

inline void pointLibraryLogAtRoot() {
  ruxe::LogTargetDefault* target = Logger::getInstance()->targetForTesting();
  if (target == nullptr) return;
  ruxe::LogManager* manager = ruxe::LogManager::getInstance();
  // Stopped (its file and the file's semaphore closed), given the root's file, started again.
  (void)manager->unregisterTarget(target);
  if (target->setLogFile(Logger::kFileName, "")) (void)manager->registerTarget(target);
}

}  // namespace kpstest

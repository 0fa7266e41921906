#pragma once
// Helpers shared by the installation engine's suites: the library's log of the test's root,
// a package set folder with its kps.db opened through a library reference, and raw reads of
// kps.db. Each CTest case runs in its own process, so the process-wide log is this root's.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/KPSLibraryRef.h"
#include "framework/logging/Logger.h"
#include "tests/database/SqliteTestUtil.h"
#include "tests/support/TestRoot.h"

namespace kpstest {

inline constexpr int kInfoVerbosity = 4;

// Every line of the library's log in the root so far.
inline std::string libraryLog(const TestRoot& root) {
  return readFile(root / ("/Users/" + root.userName() + "/Library/Logs/Cirrova/VCA/VCA.log"));
}

inline void logAtInfo() { Logger::getInstance()->setVerbosity(kInfoVerbosity, "KPS", nullptr); }

// The first column of sql run on the kps.db in folder.
inline std::vector<std::string> dbColumn(const std::string& folder, const std::string& sql) {
  RawDb raw(folder + "/kps.db", SQLITE_OPEN_READONLY);
  return raw.column(sql);
}

}  // namespace kpstest

#pragma once
// Helpers of the logging and semaphore suites: System V set clean-up, log file reading and the
// log line pattern (their child processes come from tests/support/ChildProcess.h). Header-only;
// used by tests/framework/logging and tests/framework/util/SharedSemaphoreTest.cpp.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestRoot.h"
#include "tests/support/WaitFor.h"

namespace kpstest {

// The set keyed on (path, projectId), or -1.
inline int semaphoreSetOf(const std::string& path, int projectId) {
  const key_t key = ::ftok(path.c_str(), projectId);
  if (key == static_cast<key_t>(-1)) return -1;
  return ::semget(key, 0, 0);
}

// Removes, at the end of a test, the sets keyed on the paths it recorded (call before the root
// goes, while the key files still exist) and the sets it recorded by identifier and key.
class SemaphoreSets {
 public:
  SemaphoreSets() = default;
  SemaphoreSets(const SemaphoreSets&) = delete;
  SemaphoreSets& operator=(const SemaphoreSets&) = delete;
  ~SemaphoreSets() { removeAll(); }

  void addPath(const std::string& path, int projectId) { paths_.emplace_back(path, projectId); }
  // A set whose key file does not stay: removed by identifier, only while it still has the key.
  void addId(int semId) {
    if (semId == -1) return;
    semid_ds info{};
    if (::semctl(semId, 0, IPC_STAT, &info) == 0) ids_.emplace_back(semId, info.sem_perm.__key);
  }
  void removeAll() {
    for (const auto& entry : paths_) {
      const int id = semaphoreSetOf(entry.first, entry.second);
      if (id != -1) ::semctl(id, 0, IPC_RMID);
    }
    for (const auto& entry : ids_) {
      semid_ds info{};
      if (::semctl(entry.first, 0, IPC_STAT, &info) == 0 && info.sem_perm.__key == entry.second) {
        ::semctl(entry.first, 0, IPC_RMID);
      }
    }
    paths_.clear();
    ids_.clear();
  }

 private:
  std::vector<std::pair<std::string, int>> paths_;
  std::vector<std::pair<int, key_t>> ids_;
};

inline std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(readFile(path));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// One log line in the C locale: timestamp, [level], six fields, thread id, message.
struct ParsedLine {
  std::string level;
  std::vector<std::string> fields;  // six
  std::string threadId;
  std::string message;
};

// True when text matches pattern, where '9' stands for any decimal digit.
inline bool matchesDigits(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == '9' ? (text[i] < '0' || text[i] > '9') : text[i] != pattern[i]) return false;
  }
  return true;
}

inline bool parseLine(const std::string& line, ParsedLine& out) {
  // "12/19/26 13:05:01:042 | [INFO] | "
  static const std::string kTimestamp = "99/99/99 99:99:99:999 | [";
  if (line.size() < kTimestamp.size() ||
      !matchesDigits(line.substr(0, kTimestamp.size()), kTimestamp)) {
    return false;
  }
  const std::size_t close = line.find("] | ", kTimestamp.size());
  if (close == std::string::npos) return false;
  out.level = line.substr(kTimestamp.size(), close - kTimestamp.size());
  if (out.level.empty()) return false;
  for (char c : out.level) {
    if (c < 'A' || c > 'Z') return false;
  }
  std::string rest = line.substr(close + 4);
  out.fields.clear();
  for (int i = 0; i < 7; ++i) {
    const std::size_t sep = rest.find(" | ");
    if (sep == std::string::npos) return false;
    if (i < 6) {
      out.fields.push_back(rest.substr(0, sep));
    } else {
      out.threadId = rest.substr(0, sep);
    }
    rest = rest.substr(sep + 3);
  }
  out.message = rest;
  return true;
}

// The console user's log folder in the test root and the default folder of a target.
inline std::string logsFolder(const TestRoot& root) {
  return root / ("/Users/" + root.userName() + "/Library/Logs");
}
inline std::string defaultLogFolder(const TestRoot& root) {
  return logsFolder(root) + "/Cirrova/VCA";
}

}  // namespace kpstest

#pragma once
// Helpers of the logging and semaphore suites: child processes, System V set clean-up, log file
// reading and the log line pattern. Header-only; used by tests/framework/logging and
// tests/framework/util/SharedSemaphoreTest.cpp.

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

#include "tests/support/TestRoot.h"

namespace kpstest {

// Runs body in a forked child and returns a handle to wait for it. The child ends with body's
// result through _exit, so it runs no static destructors unless body calls std::exit itself.
inline pid_t forkChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int code = body();
    std::fflush(nullptr);
    ::_exit(code);
  }
  return pid;
}

// Waits for the child (a blocking wait on a process, not a sleep) and returns its exit code,
// or -1 when it did not exit normally.
inline int waitChild(pid_t pid) {
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int runInChild(const std::function<int()>& body) { return waitChild(forkChild(body)); }

// Runs body in a forked child that must end before the deadline (a guard against a hang, not a
// timing assertion): its exit code, -1 when it did not exit normally, or -2 when it was still
// running at the deadline (it is then killed).
inline int runInChildWithin(const std::function<int()>& body,
                            std::chrono::milliseconds deadline = std::chrono::milliseconds(30000)) {
  const pid_t pid = forkChild(body);
  if (pid <= 0) return -1;
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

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

// Waits until condition is true or the deadline passes; true when it became true.
inline bool waitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds deadline = std::chrono::milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::yield();
  }
  return true;
}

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

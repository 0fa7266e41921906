#pragma once
// What the crash-point suites share: a run killed with SIGKILL at a named crash point in a forked
// child, a copy of a set folder to run on, the last line a package's modifiers wrote to their log,
// and the removal of the lock sets a killed run leaves. Header-only; for tests that link install.

#include <signal.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "install/CrashPoints.h"
#include "platform/Root.h"
#include "platform/SysVSemaphore.h"
#include "tests/support/TestRoot.h"

namespace kpstest {

namespace detail {
inline const char* gKillPoint = nullptr;
inline std::string gKillSubject;  // empty: any

inline void killHere(const char* point, const std::string& subject) {
  if (gKillPoint != nullptr && std::strcmp(point, gKillPoint) == 0 &&
      (gKillSubject.empty() || subject == gKillSubject)) {
    (void)::kill(::getpid(), SIGKILL);
  }
}
}  // namespace detail

// Runs body in a child process that kills itself at the point (for the subject only, when one is
// given); true when it died of SIGKILL (false when it never reached the point and ended on its
// own).
inline bool killedAt(const char* point, const std::string& subject,
                     const std::function<void()>& body) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    detail::gKillPoint = point;
    detail::gKillSubject = subject;
    kps::setCrashPointHook(detail::killHere);
    body();
    ::_exit(0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

inline bool killedAt(const char* point, const std::function<void()>& body) {
  return killedAt(point, std::string(), body);
}

namespace detail {
inline const char* gPausePoint = nullptr;
inline std::string gPauseSubject;  // empty: any
inline std::string gPauseReached;
inline std::string gPauseRelease;

inline void pauseHere(const char* point, const std::string& subject) {
  if (gPausePoint == nullptr || std::strcmp(point, gPausePoint) != 0 ||
      (!gPauseSubject.empty() && subject != gPauseSubject)) {
    return;
  }
  gPausePoint = nullptr;  // once
  writeFile(gPauseReached, point);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!std::filesystem::exists(gPauseRelease) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}
}  // namespace detail

// A barrier at a crash point, to overlap two processes without sleeps: body runs in a forked
// child that, the first time it reaches the point (for the subject only, when one is given),
// creates the file reached and waits until the file release exists (at most two minutes, so a
// failing test cannot hang). The child's pid; it exits with body's result.
inline pid_t forkPausedAt(const char* point, const std::string& subject, const std::string& reached,
                          const std::string& release, const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    detail::gPausePoint = point;
    detail::gPauseSubject = subject;
    detail::gPauseReached = reached;
    detail::gPauseRelease = release;
    kps::setCrashPointHook(detail::pauseHere);
    const int code = body();
    std::fflush(nullptr);
    ::_exit(code);
  }
  return child;
}

// Copies the folder from, links as links, into to (made when missing).
inline void copyFolder(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(to);
  std::filesystem::copy(
      from, to,
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
}

// The last line of the modifier log that names the package; empty when none does.
inline std::string lastModifierLine(const std::string& log, const std::string& name) {
  std::string last;
  std::string line;
  std::istringstream lines(readFile(log));
  while (std::getline(lines, line)) {
    if (line.rfind(name, 0) == 0) last = line;
  }
  return last;
}

// Removes the sets of the family's locks under this root's keys: a killed run leaves the sets it
// made (its units given back), and a later run that has nothing to do does not open them again.
inline void removeLockSets() {
  for (int id : {67445457, 8744545, 19791198, 8766697, 36875944, 2097308744, 77445459}) {
    key_t key = 0;
    if (!kps::platform::semaphoreKeyForPath(kps::platform::semaphoreKeyFolder(), id, key)) continue;
    const int set = ::semget(key, 0, 0);
    if (set != -1) (void)::semctl(set, 0, IPC_RMID);
  }
}

}  // namespace kpstest

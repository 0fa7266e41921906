#pragma once
// Child processes for tests: run a piece of the test in a forked child (to see what a process
// does at its end, to change process-wide state, to take a lock another process holds) and
// collect its exit code. Header-only.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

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

// Runs body in a forked child and waits for it: its exit code, or -1 when it did not exit
// normally.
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

}  // namespace kpstest

#pragma once
// Child processes for tests: run a piece of the test in a forked child (to see what a process
// does at its end, to change process-wide state, to take a lock another process holds) and
// collect its exit code; run a program and collect what it writes. Header-only.

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

struct ProgramRun {
  int exitStatus = -1;  // -1 when it could not be started or did not exit normally
  std::string output;
};

// Runs the program (looked up in PATH when it has no "/") and collects its standard output, and
// its standard error too when withErrors, until it closes them.
// Starts argv with its standard output (and error, when withErrors) on a pipe whose reading end
// is *readEnd; the child's pid, or -1 (nothing to close) when it could not be started.
inline pid_t startProgram(const std::vector<std::string>& argv, bool withErrors, int* readEnd) {
  int out[2];
  if (argv.empty() || ::pipe(out) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    if (withErrors) ::dup2(out[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (child < 0) {
    ::close(out[0]);
    return -1;
  }
  *readEnd = out[0];
  return child;
}

inline ProgramRun runProgram(const std::vector<std::string>& argv, bool withErrors = false) {
  ProgramRun result;
  int readEnd = -1;
  const pid_t child = startProgram(argv, withErrors, &readEnd);
  if (child < 0) return result;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(readEnd, buffer, sizeof buffer)) > 0) {
    result.output.append(buffer, static_cast<size_t>(got));
  }
  ::close(readEnd);
  int status = 0;
  if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  }
  return result;
}

// Runs the program like runProgram (standard output and error collected) until it ends, until its
// output holds `until` (when not empty), or until the deadline, a guard against a hang rather than
// a timing assertion; in the last two cases it is killed with SIGKILL and exitStatus is -1.
// stoppedAtText tells that the text was seen.
struct WatchedRun : ProgramRun {
  bool stoppedAtText = false;
};
inline WatchedRun runProgramUntil(const std::vector<std::string>& argv, const std::string& until,
                                  std::chrono::milliseconds deadline) {
  WatchedRun result;
  int readEnd = -1;
  const pid_t child = startProgram(argv, true, &readEnd);
  if (child < 0) return result;
  const auto end = std::chrono::steady_clock::now() + deadline;
  bool killed = false;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd fd{readEnd, POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&fd, 1, static_cast<int>(left.count())) : 0;
    if (ready <= 0) {
      killed = true;
      break;
    }
    const ssize_t got = ::read(readEnd, buffer, sizeof buffer);
    if (got <= 0) break;
    result.output.append(buffer, static_cast<size_t>(got));
    if (!until.empty() && result.output.find(until) != std::string::npos) {
      result.stoppedAtText = true;
      killed = true;
      break;
    }
  }
  if (killed && child > 0) ::kill(child, SIGKILL);
  ::close(readEnd);
  int status = 0;
  if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && !killed) {
    result.exitStatus = WEXITSTATUS(status);
  }
  return result;
}

}  // namespace kpstest

#include "platform/Process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace kps::platform {
namespace {

// Exit code of a child whose set-up failed before exec; its parent reads the real cause from the
// status pipe, so the value is only seen when that pipe is lost.
constexpr int kChildFailureExit = 127;
// waitForExit's code for a child ended by a signal: 128 + the signal number, as shells report.
constexpr std::int64_t kSignalExitBase = 128;
constexpr int kInitialGroupCount = 64;
constexpr std::size_t kReadChunkBytes = 4096;

// What the child side writes to the status pipe.
enum class Message : int { kPid = 1, kSetUpFailed = 2, kDropFailed = 3, kExecFailed = 4 };
struct Record {
  int kind;
  int value;
};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// write(2) only: safe between fork and exec.
void report(int fd, Message kind, int value) {
  const Record record{static_cast<int>(kind), value};
  const char* data = reinterpret_cast<const char*>(&record);
  std::size_t left = sizeof record;
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

// Runs in the child: drop privileges, then exec. Only async-signal-safe calls.
[[noreturn]] void becomeProgram(int statusFd, int stdoutFd, int nullFd, const char* folder,
                                bool ownGroup, const ChildIdentity& identity,
                                const std::vector<gid_t>& groups, const char* path,
                                char* const* argv, char* const* envp) {
  // Before the exec, so the program and whatever it starts are in the group once it runs.
  if (ownGroup && ::setpgid(0, 0) != 0) {
    report(statusFd, Message::kSetUpFailed, errno);
    ::_exit(kChildFailureExit);
  }
  if (stdoutFd >= 0 && ::dup2(stdoutFd, STDOUT_FILENO) < 0) {
    report(statusFd, Message::kSetUpFailed, errno);
    ::_exit(kChildFailureExit);
  }
  if (nullFd >= 0 &&
      ((stdoutFd < 0 && ::dup2(nullFd, STDOUT_FILENO) < 0) || ::dup2(nullFd, STDERR_FILENO) < 0)) {
    report(statusFd, Message::kSetUpFailed, errno);
    ::_exit(kChildFailureExit);
  }
  if (folder != nullptr && ::chdir(folder) != 0) {
    report(statusFd, Message::kSetUpFailed, errno);
    ::_exit(kChildFailureExit);
  }
  if (identity.drop) {
    // Group list first, then the group, then the user: after setuid nothing else may change.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(identity.gid) != 0 ||
        ::setuid(identity.uid) != 0) {
      report(statusFd, Message::kDropFailed, errno);
      ::_exit(kChildFailureExit);
    }
    // A dropped child must not be able to take root back.
    if (::getuid() != identity.uid || ::geteuid() != identity.uid || ::getgid() != identity.gid ||
        ::getegid() != identity.gid || (identity.uid != 0 && ::setuid(0) == 0)) {
      report(statusFd, Message::kDropFailed, EPERM);
      ::_exit(kChildFailureExit);
    }
  }
  if (envp != nullptr) {
    ::execve(path, argv, envp);
  } else {
    ::execv(path, argv);
  }
  report(statusFd, Message::kExecFailed, errno);
  ::_exit(kChildFailureExit);
}

bool supplementaryGroups(const ChildIdentity& identity, std::vector<gid_t>& groups) {
  int count = kInitialGroupCount;
  for (;;) {
    groups.assign(static_cast<std::size_t>(count), 0);
    int found = count;
    if (::getgrouplist(identity.name.c_str(), identity.gid, groups.data(), &found) >= 0) {
      groups.resize(static_cast<std::size_t>(found));
      return true;
    }
    if (found <= count) return false;
    count = found;
  }
}

bool failStart(StartResult& result, StartStage stage, int error) {
  result.stage = stage;
  result.error = error;
  result.pid = -1;
  return false;
}

}  // namespace

bool startProcess(const StartRequest& request, StartResult& result) {
  result = StartResult{};
  if (request.path.empty()) return failStart(result, StartStage::kSetUp, ENOENT);
  ChildIdentity identity = request.identity;
  std::vector<gid_t> groups;
  if (identity.drop) {
    if (::geteuid() != 0) {
      // Without root the only identity we can run as is our own.
      if (identity.uid != ::getuid() || identity.uid != ::geteuid()) {
        return failStart(result, StartStage::kSetUp, EPERM);
      }
      identity.drop = false;
    } else if (!supplementaryGroups(identity, groups)) {
      return failStart(result, StartStage::kSetUp, EINVAL);
    }
  }

  // Everything the child needs is built before fork: no allocation happens in the child.
  std::vector<std::string> words;
  words.reserve(request.args.size() + 1);
  words.push_back(request.path);
  words.insert(words.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = request.environment;
  std::vector<char*> envp;
  if (request.replaceEnvironment) {
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }
  char* const* envArray = request.replaceEnvironment ? envp.data() : nullptr;

  const char* folder = request.workingFolder.empty() ? nullptr : request.workingFolder.c_str();
  int nullFd = -1;
  if (request.nullOutput) {
    nullFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (nullFd < 0) return failStart(result, StartStage::kSetUp, errno);
  }
  int statusPipe[2] = {-1, -1};
  if (::pipe2(statusPipe, O_CLOEXEC) != 0) {
    const int error = errno;
    closeFd(nullFd);
    return failStart(result, StartStage::kSetUp, error);
  }
  int outputPipe[2] = {-1, -1};
  const bool capture = request.captureStdout && !request.detach;
  if (capture && ::pipe2(outputPipe, O_CLOEXEC) != 0) {
    const int error = errno;
    closeFd(statusPipe[0]);
    closeFd(statusPipe[1]);
    closeFd(nullFd);
    return failStart(result, StartStage::kSetUp, error);
  }

  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    closeFd(statusPipe[0]);
    closeFd(statusPipe[1]);
    closeFd(outputPipe[0]);
    closeFd(outputPipe[1]);
    closeFd(nullFd);
    return failStart(result, StartStage::kSetUp, error);
  }
  if (child == 0) {
    ::close(statusPipe[0]);
    if (!request.detach) {
      becomeProgram(statusPipe[1], capture ? outputPipe[1] : -1, nullFd, folder,
                    request.newProcessGroup, identity, groups, request.path.c_str(), argv.data(),
                    envArray);
    }
    // Detached: the grandchild runs the program and is adopted by init once we exit.
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
      report(statusPipe[1], Message::kSetUpFailed, errno);
      ::_exit(kChildFailureExit);
    }
    if (grandchild == 0) {
      becomeProgram(statusPipe[1], -1, nullFd, folder, false, identity, groups,
                    request.path.c_str(), argv.data(), envArray);
    }
    report(statusPipe[1], Message::kPid, grandchild);
    ::_exit(0);
  }

  closeFd(statusPipe[1]);
  closeFd(outputPipe[1]);
  closeFd(nullFd);
  pid_t running = request.detach ? -1 : child;
  Message failure = Message::kPid;
  int failureError = 0;
  Record record{};
  std::size_t got = 0;
  for (;;) {
    const ssize_t n =
        ::read(statusPipe[0], reinterpret_cast<char*>(&record) + got, sizeof record - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got < sizeof record) continue;
    got = 0;
    const Message kind = static_cast<Message>(record.kind);
    if (kind == Message::kPid) {
      running = record.value;
    } else {
      failure = kind;
      failureError = record.value;
    }
  }
  closeFd(statusPipe[0]);
  if (request.detach) {
    std::int64_t ignored = 0;
    (void)waitForExit(child, ignored);  // the intermediate child exits right away
  }
  if (failure != Message::kPid || running <= 0) {
    if (!request.detach) {
      std::int64_t ignored = 0;
      (void)waitForExit(child, ignored);  // reap the child that failed before exec
    }
    closeFd(outputPipe[0]);
    const StartStage stage = failure == Message::kDropFailed   ? StartStage::kDrop
                             : failure == Message::kExecFailed ? StartStage::kExec
                                                               : StartStage::kSetUp;
    return failStart(result, stage, failureError != 0 ? failureError : ECHILD);
  }
  result.pid = running;
  result.stdoutFd = outputPipe[0];
  return true;
}

bool waitForExit(pid_t pid, std::int64_t& status) {
  bool ended = false;
  return pollForExit(pid, true, ended, status) && ended;
}

bool pollForExit(pid_t pid, bool block, bool& ended, std::int64_t& status) {
  int raw = 0;
  if (pid <= 0) {
    errno = ECHILD;
    return false;
  }
  for (;;) {
    const pid_t done = ::waitpid(pid, &raw, block ? 0 : WNOHANG);
    if (done == pid) break;
    if (done == 0) {
      ended = false;
      return true;
    }
    if (done < 0 && errno == EINTR) continue;
    return false;
  }
  ended = true;
  if (WIFEXITED(raw)) {
    status = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status = kSignalExitBase + WTERMSIG(raw);
  } else {
    status = raw;
  }
  return true;
}

bool runProcess(const std::string& path, const std::vector<std::string>& args, std::int64_t& status,
                std::string* output, StartResult& result) {
  StartRequest request;
  request.path = path;
  request.args = args;
  request.captureStdout = output != nullptr;
  if (!startProcess(request, result)) return false;
  if (result.stdoutFd >= 0) {
    char buffer[kReadChunkBytes];
    for (;;) {
      const ssize_t n = ::read(result.stdoutFd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output->append(buffer, static_cast<std::size_t>(n));
    }
    closeFd(result.stdoutFd);
  }
  return waitForExit(result.pid, status);
}

bool killProcess(pid_t pid, int& error) {
  if (pid <= 0) {
    error = EINVAL;
    return false;
  }
  if (::kill(pid, SIGKILL) == 0) return true;
  error = errno;
  return false;
}

bool killProcessGroup(pid_t pgid, int& error) {
  // 1 would name init's group and 0 or less our own or every process: never a child's group.
  if (pgid <= 1) {
    error = EINVAL;
    return false;
  }
  if (::kill(-pgid, SIGKILL) == 0) return true;
  error = errno;
  return false;
}

pid_t currentProcessId() { return ::getpid(); }

pid_t parentProcessId() { return ::getppid(); }

}  // namespace kps::platform

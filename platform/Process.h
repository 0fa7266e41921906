#pragma once
// Child processes: start a program from an argument vector (never a shell text), detect a failed
// exec, optionally drop to another user in the child, read its standard output, wait for it and
// end processes by id.
//
// Used by framework/util/ProcessUtils and FileUtils (the disk-image tool). Exec failure is seen
// through a close-on-exec pipe: the child writes errno there when exec (or the privilege drop)
// fails, so "started" means the new program really runs. Children that are not waited for are
// started through an intermediate child that exits at once, so they never linger as zombies.
// Any thread may call; startProcess blocks only until the exec happened, waitForExit until the
// child ends, runProcess until the output is read and the child ends.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kps::platform {

// The user a child runs as; drop false keeps the caller's identity.
struct ChildIdentity {
  bool drop = false;
  std::string name;  // for the supplementary groups
  uid_t uid = 0;
  gid_t gid = 0;
};

struct StartRequest {
  std::string path;               // program to run
  std::vector<std::string> args;  // arguments after argv[0] (which is path)
  bool detach = false;            // not waited for: no zombie is left behind
  bool captureStdout = false;     // only without detach
  bool nullOutput = false;        // standard output and error to /dev/null (unless captured)
  std::string workingFolder;      // the child's working folder; empty keeps the caller's
  // The child leads a process group of its own (its id is the child's pid) before the exec, so
  // killProcessGroup ends it together with every process it starts. Only without detach.
  bool newProcessGroup = false;
  ChildIdentity identity;
  // With replaceEnvironment the child gets exactly these "NAME=value" entries and nothing of the
  // caller's environment; otherwise it inherits the caller's.
  bool replaceEnvironment = false;
  std::vector<std::string> environment;
};

// Where a start failed.
enum class StartStage : int {
  kNone = 0,
  kSetUp = 1,  // pipes, fork, or a drop the caller cannot make (not root)
  kDrop = 2,   // setgroups / setgid / setuid in the child
  kExec = 3,   // execv
};

struct StartResult {
  pid_t pid = -1;     // the running program
  int stdoutFd = -1;  // read end of its standard output when captured; the caller closes it
  StartStage stage = StartStage::kNone;
  int error = 0;  // errno of the failure
};

// Starts the program. True when it runs (exec succeeded); false with stage and error otherwise.
// A drop to another user needs root; to the caller's own user it is a no-op.
[[nodiscard]] bool startProcess(const StartRequest& request, StartResult& result);

// Blocks until the child pid (not detached) ends. *status = its exit code, or 128 + the signal
// number when a signal ended it. False when pid is not a child of ours.
[[nodiscard]] bool waitForExit(pid_t pid, std::int64_t& status);

// Collects the end of the child pid without blocking unless block is set. ended := whether it
// ended (then status as waitForExit). False, with errno, when pid is not a child of ours.
[[nodiscard]] bool pollForExit(pid_t pid, bool block, bool& ended, std::int64_t& status);

// Starts path with args, reads its standard output to the end when output is not null, and
// waits for it. False when it cannot be started (result tells why).
[[nodiscard]] bool runProcess(const std::string& path, const std::vector<std::string>& args,
                              std::int64_t& status, std::string* output, StartResult& result);

// SIGKILL to pid. False with errno in error when the signal cannot be sent.
[[nodiscard]] bool killProcess(pid_t pid, int& error);

// SIGKILL to every process of the group pgid (a child started with newProcessGroup: its pid).
// False with errno in error when the signal cannot be sent (ESRCH: no process is left in it).
[[nodiscard]] bool killProcessGroup(pid_t pgid, int& error);

// This process and its parent.
pid_t currentProcessId();
pid_t parentProcessId();

}  // namespace kps::platform

// Child processes and the process table: exec failures are seen as failures with their cause,
// exit codes and signals come back, output is captured, detached children leave no zombie, and
// the table lists real processes with their owners and executables.

#include "platform/Process.h"

#include <errno.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/ProcessList.h"
#include "platform/SelfPath.h"
#include "platform/Users.h"
#include "tests/support/TestRoot.h"
#include "tests/support/WaitFor.h"

namespace {

using kps::platform::StartRequest;
using kps::platform::StartResult;
using kps::platform::StartStage;

constexpr const char* kShell = "/bin/sh";

class ProcessTest : public kpstest::RootTest {};

TEST_F(ProcessTest, ExecFailureIsReportedWithItsCause) {
  kpstest::writeFile(root_ / "/plain.txt", "not a program");
  kpstest::writeFile(root_ / "/badinterp", "#!/kps/no/such/interpreter\n");
  // With the execute bit set, exec gets as far as looking for the interpreter. That is why this
  // case fails with ENOENT, while plain.txt, which lacks the bit, fails with EACCES.
  ASSERT_EQ(::chmod((root_ / "/badinterp").c_str(), 0755), 0);
  kpstest::makeFolders(root_ / "/folder");
  struct Case {
    const char* label;
    std::string path;
    StartStage stage;
    int error;
  };
  const Case cases[] = {
      {"missing", root_ / "/missing", StartStage::kExec, ENOENT},
      {"not executable", root_ / "/plain.txt", StartStage::kExec, EACCES},
      {"bad interpreter", root_ / "/badinterp", StartStage::kExec, ENOENT},
      {"a folder", root_ / "/folder", StartStage::kExec, EACCES},
      {"empty path", "", StartStage::kSetUp, ENOENT},
  };
  for (const Case& c : cases) {
    // The cause must come back unchanged whether or not the child is detached. The empty path is
    // refused in the set-up stage, before any exec.
    for (const bool detach : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (detach ? ", detached" : ""));
      StartRequest request;
      request.path = c.path;
      request.detach = detach;
      StartResult result;
      EXPECT_FALSE(kps::platform::startProcess(request, result));
      EXPECT_EQ(result.stage, c.stage);
      EXPECT_EQ(result.error, c.error);
      EXPECT_EQ(result.pid, -1);
    }
  }
  // Every failed child was reaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // ECHILD means no child is left at all; one still running would have made waitpid return 0.
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcessTest, ExitCodesSignalsAndOutput) {
  struct Case {
    const char* script;
    // An exit code as it is, or 128 plus the signal number: SIGTERM is 15, so the third case gives
    // 143.
    std::int64_t status;
    const char* output;
  };
  const Case cases[] = {
      {"exit 0", 0, ""},
      {"echo out; echo err >&2; exit 7", 7, "out\n"},
      {"kill -TERM $$", 128 + 15, ""},
      {"printf '%s,' \"$0\" \"$@\"", 0, "sh,a b,*,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    std::int64_t status = -1;
    std::string output;
    StartResult result;
    // Only standard output is captured, so "err" is missing from the second case. The shell takes
    // "sh" as $0, and "a b" and "*" arrive as single arguments, neither split nor expanded.
    ASSERT_TRUE(kps::platform::runProcess(kShell, {"-c", c.script, "sh", "a b", "*"}, status,
                                          &output, result));
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(output, c.output);
  }
}

TEST_F(ProcessTest, DetachedChildRunsOnAndLeavesNoZombie) {
  const std::string marker = root_ / "/marker";
  StartRequest request;
  request.path = kShell;
  // "sh" fills $0, so $1 is the marker path. Writing to a temporary name and renaming it means the
  // test sees either no marker or the complete process id, never half of it.
  request.args = {"-c", "echo $$ > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"", "sh", marker};
  request.detach = true;
  StartResult result;
  ASSERT_TRUE(kps::platform::startProcess(request, result));
  EXPECT_GT(result.pid, 0);
  // The check below reports a marker that never came.
  (void)kpstest::waitFor([&] { return !kpstest::readFile(marker).empty(); });
  // The shell wrote its own id, so equality proves that result.pid names the detached program and
  // not a helper in between.
  EXPECT_EQ(kpstest::readFile(marker), std::to_string(result.pid) + "\n");
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // nothing of ours left to reap
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProcessTest, DropToAnotherUserNeedsRoot) {
  StartRequest request;
  request.path = kShell;
  request.args = {"-c", "exit 0"};
  request.identity.drop = true;
  kps::platform::UserInfo other;
  ASSERT_TRUE(kps::platform::lookupUser(kpstest::otherUserName(), other));
  request.identity.name = other.name;
  request.identity.uid = other.uid;
  request.identity.gid = other.gid;
  StartResult result;
  // Root may change identity, so here the drop must work and the child is waited for. The refusal
  // below can't be provoked as root.
  if (kpstest::runningAsRoot()) {
    ASSERT_TRUE(kps::platform::startProcess(request, result));
    std::int64_t status = -1;
    EXPECT_TRUE(kps::platform::waitForExit(result.pid, status));
    EXPECT_EQ(status, 0);
    GTEST_SKIP() << "the refusal of a drop needs an ordinary user";
  }
  EXPECT_FALSE(kps::platform::startProcess(request, result));
  // The identity is changed before exec, so a refusal belongs to the set-up stage and the shell
  // never runs.
  EXPECT_EQ(result.stage, StartStage::kSetUp);
  EXPECT_EQ(result.error, EPERM);
}

TEST_F(ProcessTest, ProcessTableListsUsWithOurOwnerAndExecutable) {
  std::vector<kps::platform::ProcessRecord> table;
  ASSERT_TRUE(kps::platform::listProcesses(table));
  bool found = false;
  for (const auto& record : table) {
    if (record.pid != ::getpid()) continue;
    found = true;
    EXPECT_EQ(record.euid, ::geteuid());
  }
  EXPECT_TRUE(found);
  std::string self;
  std::string path = "untouched";
  ASSERT_TRUE(kps::platform::selfExecutablePath(self));
  ASSERT_TRUE(kps::platform::processExecutablePath(::getpid(), path));
  EXPECT_EQ(path, self);
  path = "untouched";
  EXPECT_FALSE(kps::platform::processExecutablePath(0, path));
  // Linux process ids stay far below this number, so no process can have it. The failed lookups
  // must leave `path` as it was.
  EXPECT_FALSE(kps::platform::processExecutablePath(0x3fffffff, path));
  EXPECT_EQ(path, "untouched");
  int error = 0;
  // For kill(), 0 means the caller's whole group, so passing it on would end the test itself.
  EXPECT_FALSE(kps::platform::killProcess(0, error));
  EXPECT_EQ(error, EINVAL);
}

// A child that leads its own group is ended with whatever it started; the group of init, ours
// and every process can never be named.
TEST_F(ProcessTest, ProcessGroupIsEndedWithEveryMember) {
  StartRequest request;
  request.path = "/bin/sh";
  // The shell prints the id of its background sleep and then waits, so the group has two living
  // members when it is killed.
  request.args = {"-c", "/bin/sleep 60 & echo $!; wait"};
  request.captureStdout = true;
  request.newProcessGroup = true;
  StartResult started;
  ASSERT_TRUE(kps::platform::startProcess(request, started));
  EXPECT_EQ(::getpgid(started.pid), started.pid);
  std::string line;
  char c = 0;
  while (::read(started.stdoutFd, &c, 1) == 1 && c != '\n') line += c;
  ::close(started.stdoutFd);
  // std::stol throws on an empty string, so a child that printed nothing has to end the test here.
  ASSERT_FALSE(line.empty());
  const pid_t grandchild = static_cast<pid_t>(std::stol(line));
  // A non-interactive shell keeps background jobs in its own group, which is why one signal to the
  // group reaches both.
  EXPECT_EQ(::getpgid(grandchild), started.pid);
  int error = 0;
  ASSERT_TRUE(kps::platform::killProcessGroup(started.pid, error));
  std::int64_t status = 0;
  // Only the direct child can be waited for. The grandchild gets a new parent, so its end is
  // looked up in /proc instead.
  ASSERT_TRUE(kps::platform::waitForExit(started.pid, status));
  EXPECT_EQ(status, 128 + SIGKILL);
  // Gone, or a zombie its new parent has not reaped yet.
  EXPECT_TRUE(kpstest::waitFor([&] {
    const std::string stat = kpstest::readFile("/proc/" + std::to_string(grandchild) + "/stat");
    // The program name stands in parentheses and may contain ")" itself, so the last one is
    // searched. In "12 (sleep) Z 1" the state letter is two characters after it.
    const std::size_t close = stat.rfind(')');
    return stat.empty() ||
           (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
  }));
  // A group is signalled through kill() with its negated number: 0 would hit our own group, 1
  // would become -1 and hit every process we may signal, and -5 would hit the single process 5.
  for (const pid_t refused : {0, 1, -5}) {
    error = 0;
    EXPECT_FALSE(kps::platform::killProcessGroup(refused, error));
    EXPECT_EQ(error, EINVAL);
  }
}

}  // namespace

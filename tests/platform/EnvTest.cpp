/*
 * Exercises file, process and clock calls through the Env interface, with the default
 * implementation and with FaultyEnv, which fails chosen calls on demand. File calls hand back an
 * errno value directly, with 0 for success. Starting a process instead returns a bool and fills a
 * result, whose pid must then go to pollExit to collect the exit status.
 */
#include "platform/Env.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "tests/support/FaultyEnv.h"
#include "tests/support/TestRoot.h"

namespace kps::platform {
namespace {

namespace fs = std::filesystem;
using kpstest::EnvCall;
using kpstest::FaultyEnv;

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// but keeps setuid, setgid and sticky. A path that can't be read gives 0, the same as a file with
// no permissions.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

class EnvTest : public kpstest::RootTest {};

TEST_F(EnvTest, DefaultOperationsNeverFollowLinks) {
  Env& env = defaultEnv();
  const std::string victim = root_ / "/victim";
  kpstest::makeFolders(victim);
  kpstest::writeFile(victim + "/keep", "data");
  ASSERT_EQ(0, ::chmod(victim.c_str(), 0700));
  const std::string link = root_ / "/link";
  fs::create_symlink(victim, link);

  int fd = -1;
  EXPECT_EQ(ELOOP, env.openNoFollow(AT_FDCWD, link, true, fd));
  EXPECT_EQ(ELOOP, env.changeModeAt(AT_FDCWD, link, 0777));
  EXPECT_EQ(0700u, modeOf(victim)) << "the link's target keeps its mode";
  EXPECT_EQ(0, env.removePath(link));
  EXPECT_TRUE(fs::exists(victim + "/keep")) << "removing a link never touches its target";

  // removePath took the first link away, so it is made again. A recursive removal that followed it
  // would delete keep.
  fs::create_symlink(victim, link);
  EXPECT_EQ(0, env.removeTree(link));
  EXPECT_TRUE(fs::exists(victim + "/keep"));

  kpstest::writeFile(root_ / "/a", "a");
  kpstest::writeFile(root_ / "/b", "b");
  EXPECT_EQ(EEXIST, env.renameNoReplace(root_ / "/a", root_ / "/b"));
  EXPECT_EQ("b", kpstest::readFile(root_ / "/b"));
  // The refused rename must have left /a in place, or this one would have nothing to move.
  EXPECT_EQ(0, env.renameNoReplace(root_ / "/a", root_ / "/c"));
  // The folder still holds keep, which shows that removePath does not recurse.
  EXPECT_EQ(ENOTEMPTY, env.removePath(victim));
}

TEST_F(EnvTest, TheNthCallFailsAndTheFailureReachesTheCaller) {
  FaultyEnv env;
  // Only the second write fails: the third succeeds without any reset. The failed call still
  // counts, giving 3 calls and 1 injected failure.
  env.failNth(EnvCall::kWriteFile, 2, ENOSPC);
  const std::string path = root_ / "/file";
  EXPECT_EQ(0, env.writeFile(path, "one"));
  EXPECT_EQ(ENOSPC, env.writeFile(path, "two"));
  EXPECT_EQ("one", kpstest::readFile(path)) << "a failed write leaves the old content";
  EXPECT_EQ(0, env.writeFile(path, "three"));
  EXPECT_EQ(3, env.calls(EnvCall::kWriteFile));
  EXPECT_EQ(1, env.injected());

  env.failAll(EnvCall::kRename, EXDEV);
  EXPECT_EQ(EXDEV, env.renamePath(path, root_ / "/other"));
  EXPECT_EQ(EXDEV, env.renamePath(path, root_ / "/other"));
  // An nth of 0 ends the failures set by failAll. The rename then succeeds because the two failed
  // ones left the source where it was.
  env.failNth(EnvCall::kRename, 0);
  EXPECT_EQ(0, env.renamePath(path, root_ / "/other"));
}

TEST_F(EnvTest, AFailedForkAndARealChild) {
  FaultyEnv env;
  env.failNth(EnvCall::kStartProcess, 1, EAGAIN);
  StartRequest request;
  request.path = "/bin/sh";
  request.args = {"-c", "exit 3"};
  StartResult result;
  ASSERT_FALSE(env.startProcess(request, result));
  EXPECT_EQ(StartStage::kSetUp, result.stage);
  EXPECT_EQ(EAGAIN, result.error);

  ASSERT_TRUE(env.startProcess(request, result));
  bool ended = false;
  std::int64_t status = -1;
  // Passing true waits for the exit, so ended is already set after a single call.
  ASSERT_EQ(0, env.pollExit(result.pid, true, ended, status));
  EXPECT_TRUE(ended);
  EXPECT_EQ(3, status);
  EXPECT_EQ(ECHILD, env.pollExit(result.pid, false, ended, status)) << "reaped once only";
}

TEST_F(EnvTest, AVirtualClockAdvancesWithoutSleeping) {
  FaultyEnv env;
  env.useVirtualClock();
  const auto start = env.now();
  env.sleepFor(std::chrono::hours(1));
  env.advance(std::chrono::minutes(1));
  // The hour slept and the minute advanced add up to 61 minutes, while sleptFor counts only the
  // hour.
  EXPECT_EQ(std::chrono::minutes(61), env.now() - start);
  EXPECT_EQ(std::chrono::hours(1), env.sleptFor());
}

TEST_F(EnvTest, ChildRunsInItsFolderWithOutputDiscarded) {
  const std::string folder = root_ / "/work";
  kpstest::makeFolders(folder);
  StartRequest request;
  request.path = "/bin/sh";
  // The relative name "here" puts the output of pwd in the working folder, so one file proves both
  // where the child ran and that its own redirection still works with nullOutput.
  request.args = {"-c", "pwd > here; echo noise; echo noise >&2"};
  request.workingFolder = folder;
  request.nullOutput = true;
  StartResult result;
  ASSERT_TRUE(defaultEnv().startProcess(request, result));
  bool ended = false;
  std::int64_t status = -1;
  ASSERT_EQ(0, defaultEnv().pollExit(result.pid, true, ended, status));
  EXPECT_EQ(0, status);
  EXPECT_EQ(folder + "\n", kpstest::readFile(folder + "/here"));
}

}  // namespace
}  // namespace kps::platform

// Process utilities with real child processes: launch and exit status, application bundles,
// uniquely named sleepers counted and ended by name, path and owner, the caller never ending
// itself, and children started as the console user with that user's real and effective ids.

#include "framework/util/ProcessUtils.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "framework/util/FileUtils.h"
#include "platform/SelfPath.h"
#include "platform/Users.h"
#include "tests/support/RecordingLogger.h"
#include "tests/support/TestRoot.h"
#include "tests/support/WaitFor.h"

namespace {

namespace FileUtils = ruxe::FileUtils;
namespace ProcessUtils = ruxe::ProcessUtils;
using kpstest::RecordingLogger;
using kpstest::waitFor;

constexpr const char* kSleepProgram = "/bin/sleep";
constexpr const char* kShell = "/bin/sh";
// Long enough to outlast the waits in the tests, yet a sleeper that escapes the cleanup still ends
// by itself.
constexpr const char* kSleepSeconds = "300";
// None of the scripts here exits with this value, so finding it afterwards means that the status
// was not written.
constexpr std::int64_t kUntouchedStatus = 99;
// Has to match the suite and test name further down, DISABLED_ included. Without a match the copy
// would run no test and the sleeper it should end would live on.
constexpr const char* kSelfChildTest =
    "ProcessUtilsSelfTest.DISABLED_EndsEverythingUnderItsFolderButItself";

void writeScript(const std::string& path, const std::string& body) {
  kpstest::writeFile(path, "#!/bin/sh\n" + body + "\n");
  // Executable for others too, since the console user may be someone other than the user who wrote
  // the script.
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

class ProcessUtilsTest : public kpstest::RootTest {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run side by side from counting or ending each
    // other's sleepers.
    sleeperName_ = "KpsSleeper" + std::to_string(::getpid());
    kpstest::makeFolders(root_ / "/out");
    ASSERT_EQ(::chmod((root_ / "/out").c_str(), 0777), 0);  // children of other users write here
  }

  // The first call goes by name, the second by path, which also catches programs under the root
  // folder that were started with another name. Usually nothing is left, so the results are
  // ignored.
  void TearDown() override {
    // Whatever a failed test left running goes now.
    (void)ProcessUtils::killMatchingProcesses(sleeperName_, "", false, "");
    (void)ProcessUtils::killProcesses("", nullptr, root_.path(), true, "");
  }

  // A copy of sleep named sleeperName_ in folder, started count times; waits until all run.
  std::string startSleepers(const std::string& folder, int count,
                            const std::string& name = std::string()) {
    const std::string program = folder + "/" + (name.empty() ? sleeperName_ : name);
    // A second call for the same folder and name uses the copy that is already there.
    if (!FileUtils::exists(program)) {
      EXPECT_TRUE(FileUtils::copyFile(kSleepProgram, program, false));
    }
    const std::string last = program.substr(program.rfind('/') + 1);
    // Sleepers started earlier under this name count as well, so the wait below is for this number
    // plus the new ones.
    const int before = ProcessUtils::countRunningProcesses(last, false, "");
    for (int i = 0; i < count; ++i) {
      EXPECT_TRUE(ProcessUtils::launchProcess(program, {kSleepSeconds}, nullptr, false, nullptr,
                                              false, nullptr));
    }
    // The launch doesn't wait for the child, so a test that counted right away could miss one that
    // isn't running its program yet.
    EXPECT_TRUE(waitFor(
        [&] { return ProcessUtils::countRunningProcesses(last, false, "") == before + count; }));
    return program;
  }

  std::string out(const std::string& name) const { return root_ / ("/out/" + name); }

  std::string sleeperName_;
};

TEST_F(ProcessUtilsTest, LaunchRefusesWhatCannotRun) {
  kpstest::writeFile(out("notExecutable"), "#!/bin/sh\nexit 0\n");
  kpstest::makeFolders(out("folder"));
  struct Case {
    const char* label;
    std::string path;
    bool silent;  // refused before anything is logged
  };
  const Case cases[] = {
      {"empty path", "", true},
      {"nothing there", out("missing"), true},
      {"not executable", out("notExecutable"), false},
      {"a folder", out("folder"), false},
  };
  for (const Case& c : cases) {
    // The refusal must not depend on the wait flag.
    for (const bool wait : {true, false}) {
      SCOPED_TRACE(std::string(c.label) + (wait ? ", wait" : ", no wait"));
      RecordingLogger logger;
      std::int64_t status = kUntouchedStatus;
      EXPECT_FALSE(ProcessUtils::launchProcess(c.path, {"x"}, nullptr, wait, &status, false,
                                               nullptr, &logger));
      // A status written here could be taken for that of a child that ran.
      EXPECT_EQ(status, kUntouchedStatus);
      EXPECT_EQ(logger.lines().empty(), c.silent);
    }
  }
}

TEST_F(ProcessUtilsTest, WaitedChildGivesItsExitStatusAndArgumentsVerbatim) {
  struct Case {
    const char* label;
    std::string body;
    std::int64_t status;
  };
  // A child ended by a signal reports 128 plus the signal number, so kill -9 gives 137. In that
  // script $$ is the shell's own process id.
  const Case cases[] = {
      {"exit 3", "exit 3", 3},
      {"exit 0", "exit 0", 0},
      {"exit 255", "exit 255", 255},
      {"killed", "kill -9 $$", 128 + 9},
      {"arguments", "printf '%s|' \"$@\" > \"$OUTFILE\"", 0},
  };
  ::setenv("OUTFILE", out("args").c_str(), 1);
  // A shell would split, expand or run these texts; passed on directly, each stays one argument.
  // The empty one at the end must arrive too.
  const std::vector<std::string> args = {"plain", "two words", "$(touch pwned); rm -rf /", ""};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeScript(out("script"), c.body);
    RecordingLogger logger;
    std::int64_t status = kUntouchedStatus;
    ASSERT_TRUE(ProcessUtils::launchProcess(out("script"), args, nullptr, true, &status, false,
                                            nullptr, &logger));
    EXPECT_EQ(status, c.status);
    EXPECT_TRUE(logger.has(ruxe::kLogLevelDebug, "Launch Process at path " + out("script")));
    // The log counts arguments from 0, so the second one has number 1.
    EXPECT_TRUE(logger.has(ruxe::kLogLevelDebug, "Launch Process With Arg 1 : two words"));
    EXPECT_TRUE(logger.has(ruxe::kLogLevelInfo, "Launch Process With Task"));
  }
  ::unsetenv("OUTFILE");
  // printf repeats its format for each argument and so puts a bar after each. The last of the two
  // closing bars stands for the empty argument.
  EXPECT_EQ(kpstest::readFile(out("args")), "plain|two words|$(touch pwned); rm -rf /||");
  EXPECT_FALSE(FileUtils::exists(root_ / "/pwned"));
}

TEST_F(ProcessUtilsTest, UnwaitedChildRunsOnAndStatusIsNotWritten) {
  writeScript(out("bg"), "echo done > \"$0.marker\"");
  std::int64_t status = kUntouchedStatus;
  ASSERT_TRUE(ProcessUtils::launchProcess(out("bg"), {}, nullptr, false, &status, false, nullptr));
  EXPECT_TRUE(waitFor([&] { return kpstest::readFile(out("bg.marker")) == "done\n"; }));
  // Looked at only after the marker is there, so the untouched value isn't just a matter of
  // checking before the child did its work.
  EXPECT_EQ(status, kUntouchedStatus);
}

TEST_F(ProcessUtilsTest, ApplicationBundleRunsItsExecutableWithoutWaiting) {
  const std::string bundle = root_ / "/Applications/Example.app";
  writeScript(bundle + "/Contents/MacOS/Example",
              "printf '%s' \"$1\" > \"" + out("app.marker") + "\"");
  // The program's name differs from the bundle's, so only CFBundleExecutable in Info.plist can
  // lead to it. Example.app has no such file and is found through its own name without the ending.
  writeScript(root_ / "/Applications/Other.app/Contents/MacOS/Real",
              "printf 'real' > \"" + out("named.marker") + "\"");
  kpstest::writeFile(root_ / "/Applications/Other.app/Contents/Info.plist",
                     "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable"
                     "</key><string>Real</string></dict></plist>");
  std::int64_t status = kUntouchedStatus;
  // Waiting is requested and a status pointer given, yet for a bundle neither takes effect: the
  // status stays untouched and the test has to wait for the marker itself.
  ASSERT_TRUE(
      ProcessUtils::launchProcess(bundle, {"hello"}, nullptr, true, &status, true, nullptr));
  EXPECT_TRUE(waitFor([&] { return kpstest::readFile(out("app.marker")) == "hello"; }));
  EXPECT_EQ(status, kUntouchedStatus);
  ASSERT_TRUE(ProcessUtils::launchProcess(root_ / "/Applications/Other.app", {}, nullptr, false,
                                          nullptr, true, nullptr));
  EXPECT_TRUE(waitFor([&] { return kpstest::readFile(out("named.marker")) == "real"; }));

  // A bundle with neither Info.plist nor an executable, so there is nothing to start.
  kpstest::makeFolders(root_ / "/Applications/Broken.app/Contents");
  RecordingLogger logger;
  EXPECT_FALSE(ProcessUtils::launchProcess(root_ / "/Applications/Broken.app", {}, nullptr, false,
                                           nullptr, true, nullptr, &logger));
  EXPECT_TRUE(logger.has(ruxe::kLogLevelWarn, "Failed in LSOpenApplication."));
}

TEST_F(ProcessUtilsTest, SleepersAreCountedAndEndedByName) {
  const std::string folder = root_ / "/Applications/Utilities/Velmo Cirrova";
  kpstest::makeFolders(folder);
  startSleepers(folder, 2);
  const std::string lower = [&] {
    std::string text = sleeperName_;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char may hold.
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
  }();
  struct CountCase {
    const char* label;
    std::string nameOrPattern;
    bool asPattern;
    std::string user;
    int expected;
  };
  // Has to be an existing user who doesn't own the sleepers, which depends on who runs the tests.
  const std::string otherOwner = kpstest::runningAsRoot() ? kpstest::otherUserName() : "root";
  // A plain name must match as a whole, ignoring case, so its first five letters find nothing. A
  // pattern is a regular expression that may match anywhere: with process id 1234, sleeper1234$
  // finds KpsSleeper1234.
  const CountCase counts[] = {
      {"exact name", sleeperName_, false, "", 2},
      {"other case", lower, false, "", 2},
      {"pattern anywhere, ignoring case", "sleeper" + std::to_string(::getpid()) + "$", true, "",
       2},
      {"pattern that does not match", "^nothing-like-it$", true, "", 0},
      {"owner", sleeperName_, false, root_.userName(), 2},
      {"other owner", sleeperName_, false, otherOwner, 0},
      {"prefix of the name", sleeperName_.substr(0, 5), false, "", 0},
  };
  for (const CountCase& c : counts) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ProcessUtils::countRunningProcesses(c.nameOrPattern, c.asPattern, c.user),
              c.expected);
  }

  std::string lastFailed = "untouched";
  // Finding no process to end is not a failure: the result is 0 and lastFailed keeps its value,
  // both for the wrong owner and for an unknown name.
  EXPECT_EQ(ProcessUtils::killProcesses(sleeperName_, &lastFailed, "", false, otherOwner), 0);
  EXPECT_EQ(ProcessUtils::killProcesses("no-such-program-kps", &lastFailed, "", false, ""), 0);
  EXPECT_EQ(lastFailed, "untouched");
  EXPECT_EQ(ProcessUtils::killMatchingProcesses(sleeperName_, "", false, ""), 2);
  // The call above returns how many it ended, but they may stay visible for a moment, so the count
  // is polled.
  EXPECT_TRUE(
      waitFor([&] { return ProcessUtils::countRunningProcesses(sleeperName_, false, "") == 0; }));
}

TEST_F(ProcessUtilsTest, AppBundleNameCountsExecutablesInsideTheBundle) {
  const std::string macos = root_ / "/Applications/KpsCount.app/Contents/MacOS";
  kpstest::makeFolders(macos);
  startSleepers(macos, 1);
  // A name ending in .app is looked for among the folders of the program's path; the program
  // itself has the sleeper's name. Unlike with program names, case matters here.
  EXPECT_EQ(ProcessUtils::countRunningProcesses("KpsCount.app", false, ""), 1);
  EXPECT_EQ(ProcessUtils::countRunningProcesses("kpscount.app", false, ""), 0);
  EXPECT_TRUE(ProcessUtils::isAppBundleName("KpsCount.app"));
  EXPECT_FALSE(ProcessUtils::isAppBundleName("KpsCount.APP"));
  EXPECT_FALSE(ProcessUtils::isAppBundleName("app"));
}

TEST_F(ProcessUtilsTest, PathPrefixMatchesWholeComponents) {
  kpstest::makeFolders(root_ / "/opt/bin");
  kpstest::makeFolders(root_ / "/opt/binx");
  startSleepers(root_ / "/opt/bin", 1);
  // The other name lets the two folders' sleepers be counted apart.
  startSleepers(root_ / "/opt/binx", 1, sleeperName_ + "x");
  // With neither name nor prefix nothing is selected. Reading the empty prefix as a match for each
  // path would end processes all over the system.
  EXPECT_EQ(ProcessUtils::killProcesses("", nullptr, "", true, ""), 0);  // no prefix: nothing
  EXPECT_EQ(ProcessUtils::countRunningProcesses(sleeperName_, false, ""), 1);

  struct PrefixCase {
    std::string prefix;
    int expected;
  };
  // The text /opt/bi begins both paths but is no whole component, so it ends nothing. With
  // /opt/bin/ the trailing slash is accepted and the sleeper in /opt/binx survives, which the
  // third row needs.
  const PrefixCase cases[] = {
      {root_ / "/opt/bi", 0},
      {root_ / "/opt/bin/", 1},
      {root_ / "/opt/binx", 1},
  };
  for (const PrefixCase& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(ProcessUtils::killProcesses("", nullptr, c.prefix, true, ""), c.expected);
  }
  EXPECT_TRUE(waitFor([&] {
    return ProcessUtils::countRunningProcesses(sleeperName_, false, "") == 0 &&
           ProcessUtils::countRunningProcesses(sleeperName_ + "x", false, "") == 0;
  }));
}

// Runs in a copy of this test program: it ends everything under its own folder and must live.
TEST(ProcessUtilsSelfTest, DISABLED_EndsEverythingUnderItsFolderButItself) {
  std::string self;
  ASSERT_TRUE(kps::platform::selfExecutablePath(self));
  const std::string folder = self.substr(0, self.rfind('/'));
  const std::string name = self.substr(self.rfind('/') + 1);
  // Name and path match only this process, which is left out, so nothing is ended and nothing
  // counted.
  EXPECT_EQ(ProcessUtils::killMatchingProcesses(name, self, false, ""), 0);
  EXPECT_EQ(ProcessUtils::killProcesses("", nullptr, folder, true, ""), 1);  // the sleeper only
}

TEST_F(ProcessUtilsTest, EndingByPathNeverEndsTheCaller) {
  std::string self;
  ASSERT_TRUE(kps::platform::selfExecutablePath(self));
  const std::string folder = root_ / "/selfbin";
  kpstest::makeFolders(folder);
  const std::string copy = folder + "/kps-self-copy";
  // The copy gets a folder of its own, so ending what runs from there can't reach this test
  // program.
  ASSERT_TRUE(FileUtils::copyFile(self, copy, false));
  startSleepers(folder, 1);
  std::int64_t status = kUntouchedStatus;
  ASSERT_TRUE(ProcessUtils::launchProcess(
      copy, {std::string("--gtest_filter=") + kSelfChildTest, "--gtest_also_run_disabled_tests"},
      nullptr, true, &status, false, nullptr));
  // Had the copy ended itself, the status would be 128 plus the signal number; a failed check
  // inside it would also give a non-zero status.
  EXPECT_EQ(status, 0) << "the copy ended itself or its checks failed";
  EXPECT_TRUE(
      waitFor([&] { return ProcessUtils::countRunningProcesses(sleeperName_, false, "") == 0; }));
}

TEST_F(ProcessUtilsTest, ProcessPathOfSelfAndOfNoProcess) {
  std::string self;
  ASSERT_TRUE(kps::platform::selfExecutablePath(self));
  std::string path = "stale";
  ASSERT_TRUE(ProcessUtils::getProcessPath(::getpid(), path));
  EXPECT_EQ(path, self);
  path = "stale";
  EXPECT_FALSE(ProcessUtils::getProcessPath(0x3fffffff, path));  // above any pid_max
  // A failed call clears the old text, so a caller can't go on with the path of some earlier
  // process.
  EXPECT_TRUE(path.empty());
  ProcessUtils::LockedFilesMap locked = {{"x", {"y"}}};
  // The call succeeds and empties the map it is given; the entry put in beforehand must not
  // survive.
  EXPECT_TRUE(ProcessUtils::getLockedFilesWithProcesses(root_.path(), locked));
  EXPECT_TRUE(locked.empty());
}

TEST_F(ProcessUtilsTest, NobodyAtTheConsoleStartsNothing) {
  writeScript(out("marker.sh"), "touch \"$0.ran\"");
  ::setenv("KPS_CONSOLE_USER", "loginwindow", 1);
  // The user name loginwindow counts as nobody being logged in. The missing marker shows that the
  // script wasn't run as the caller instead.
  EXPECT_FALSE(ProcessUtils::launchProcessAsConsoleUser(out("marker.sh"), {}, nullptr, true,
                                                        nullptr, false));
  EXPECT_FALSE(FileUtils::exists(out("marker.sh.ran")));
}

// The child's real and effective user and group ids, and its groups, one per line.
const char* kIdentityScript = "{ id -u; id -ru; id -g; id -rg; id -G; }";

TEST_F(ProcessUtilsTest, ConsoleUserChildRunsWithTheUsersRealAndEffectiveIds) {
  kps::platform::UserInfo user;
  // Only root can switch to someone else. For an ordinary user the console user has to be that
  // same user, and the checks on real and effective ids still apply.
  const bool root = kpstest::runningAsRoot();
  ASSERT_TRUE(kps::platform::lookupUser(root ? kpstest::otherUserName() : root_.userName(), user));
  ::setenv("KPS_CONSOLE_USER", user.name.c_str(), 1);
  writeScript(out("ids.sh"), std::string(kIdentityScript) + " > \"$0.txt\"");
  RecordingLogger logger;
  std::int64_t status = kUntouchedStatus;
  ASSERT_TRUE(ProcessUtils::launchProcessAsConsoleUser(out("ids.sh"), {}, nullptr, true, &status,
                                                       false, &logger));
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(logger.has(ruxe::kLogLevelInfo, "Launching process in de elevated mode"));
  const std::string id = std::to_string(user.uid);
  const std::string gid = std::to_string(user.gid);
  std::vector<std::string> lines;
  const std::string text = kpstest::readFile(out("ids.sh.txt"));
  // Splits at line ends. A last line without one is kept too: the end is then npos, substr stops
  // at the text's end, and start is set so that the loop finishes.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  ASSERT_EQ(lines.size(), 5u) << text;
  EXPECT_EQ(lines[0], id);                       // effective user
  EXPECT_EQ(lines[1], id);                       // real user
  EXPECT_EQ(lines[2], gid);                      // effective group
  EXPECT_EQ(lines[3], gid);                      // real group
  EXPECT_EQ(::geteuid(), root ? 0u : user.uid);  // the caller's identity never changed
  // The checks above have already run. The one below is for root only, since an ordinary caller
  // may belong to further groups that the child keeps.
  if (!root) GTEST_SKIP() << "dropping to another user needs root; ran as the caller's own user";
  EXPECT_EQ(lines[4], gid);  // only the user's own groups, none of root's
}

TEST_F(ProcessUtilsTest, ChildIsNotStartedWhenThePrivilegesCannotBeDropped) {
  if (kpstest::runningAsRoot()) {
    GTEST_SKIP() << "root can always drop to the console user; the refusal needs an ordinary user";
  }
  ::setenv("KPS_CONSOLE_USER", kpstest::otherUserName().c_str(), 1);
  writeScript(out("marker.sh"), "touch \"$0.ran\"");
  RecordingLogger logger;
  // An ordinary user can't become someone else, so the launch has to fail instead of running the
  // script with the caller's own rights.
  EXPECT_FALSE(ProcessUtils::launchProcessAsConsoleUser(out("marker.sh"), {}, nullptr, true,
                                                        nullptr, false, &logger));
  EXPECT_FALSE(FileUtils::exists(out("marker.sh.ran")));
  // Two entries are expected: the warning gives the cause, the error below the outcome.
  EXPECT_TRUE(logger.has(ruxe::kLogLevelWarn, "Can not change the effective user ID of process."));
  EXPECT_TRUE(logger.has(ruxe::kLogLevelError, "Launching the Process failed."));
}

}  // namespace

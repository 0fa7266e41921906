// Processes of the installer family, with real child processes: copies of the compiled test peer
// named and placed like the family's programs, System V semaphore slots and notifications.
#include "install/ProcessControl.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "install/InstallTimings.h"
#include "platform/Notifications.h"
#include "platform/Root.h"
#include "platform/SysVSemaphore.h"
#include "platform/Users.h"
#include "tests/support/FaultyEnv.h"
#include "tests/support/TestRoot.h"
#include "tests/support/WaitFor.h"

namespace kps {
namespace {

namespace fs = std::filesystem;
using kpstest::EnvCall;
using kpstest::FaultyEnv;

// One compiled program plays all the peers. It is copied for each of them, so the path of a
// process's executable is whatever the test chose.
const std::string kPeer = std::string(KPS_TOOLS_DIR) + "/kps-family-peer";

class RecordingParams : public InstallResultParams {
 public:
  std::map<std::string, std::string> params;
  void setParam(const char* name, const char* value) override { params[name] = value; }
};

// Each test starts real children through startPeer, calls the function under test, then reads each
// child's fate with waitpid. A pid stays in children_ from its start until it is reaped, so
// TearDown can end whatever a failed test leaves behind.
class ProcessControlTest : public kpstest::RootTest {
 protected:
  // Short waits keep the timeout tests fast: a peer that ignores a notification costs about 300
  // ms, and an endless modifier is ended after about 100 ms. Fields not set here, such as
  // modifierKillAttempts, keep their defaults.
  void SetUp() override {
    InstallTimings timings;
    timings.notificationWaitMs = 300;
    timings.notificationSliceMs = 5;
    timings.notifierKillWaitMs = 3000;
    timings.siblingEndChecks = 200;
    timings.siblingEndCheckMs = 5;
    timings.modifierRunLimitMs = 100;
    timings.modifierPollMs = 5;
    timings.modifierKillRetryMs = 5;
    setInstallTimingsForTesting(timings);
  }
  void TearDown() override {
    // SIGKILL cannot be ignored, so the blocking wait returns. Reaping matters too: a child left
    // over would show up in a later test that expects to have no children.
    for (const pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    setInstallTimingsForTesting(InstallTimings{});
    // The sets this test's processes made are keyed on the test root: remove them.
    for (const int id : {kNonDeploymentWorkflowsProjectId, kNotifierWorkflowsProjectId}) {
      key_t key = 0;
      if (!platform::semaphoreKeyForPath(platform::semaphoreKeyFolder(), id, key)) continue;
      // Without IPC_CREAT this only looks a set up and gives -1 when the test made none. System V
      // sets outlive the processes that used them, so they have to be removed explicitly.
      const int set = ::semget(key, 0, 0);
      if (set != -1) ::semctl(set, 0, IPC_RMID);
    }
  }

  // Copies the peer to macPath under the root and starts it; returns its pid.
  pid_t startPeer(const std::string& macPath, const std::vector<std::string>& args = {}) {
    const std::string path = root_ / macPath;
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(kPeer, path, fs::copy_options::overwrite_existing);
    ::chmod(path.c_str(), 0755);
    // The counter gives each peer its own ready file (/ready-1, /ready-2), so a file left by an
    // earlier peer cannot end the wait for a later one.
    const std::string ready = root_ / ("/ready-" + std::to_string(++started_));
    std::vector<std::string> words = {path, "--ready", ready};
    words.insert(words.end(), args.begin(), args.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
      // execv needs a null-terminated array of writable pointers; these point into words, which
      // the child holds as its own copy after the fork. If execv fails, _exit leaves at once, so
      // the child does not run on into the test code or the parent's exit handlers.
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
    // Recorded before the wait, so that a peer that never reports ready is still ended in
    // TearDown.
    children_.push_back(pid);
    EXPECT_TRUE(kpstest::waitFor([&] { return fs::exists(ready); })) << macPath;
    return pid;
  }
  // True when the child ended with SIGKILL; false when it still runs (or ended otherwise).
  bool killedBySignal(pid_t pid) {
    int status = 0;
    if (!kpstest::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) return false;
    // waitpid has reaped the child whatever its status was, and the system may now give the pid to
    // another process. It must leave children_ before the status is judged, or TearDown could
    // signal a stranger.
    forget(pid);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  bool exitedNormally(pid_t pid) {
    int status = 0;
    if (!kpstest::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) return false;
    forget(pid);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  bool running(pid_t pid) {
    int status = 0;
    // With WNOHANG, 0 means the child exists and has not ended. This is a single look without
    // waiting, so call it after the function under test has returned.
    return ::waitpid(pid, &status, WNOHANG) == 0;
  }
  void forget(pid_t pid) {
    children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
  }
  std::size_t notificationsPosted() {
    // With the error code a missing folder gives an empty iteration instead of an exception, so
    // the count is 0 before the first notification is posted.
    std::error_code ec;
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(root_ / platform::kNotificationFolder, ec)) {
      if (entry.path().extension() == ".note") ++count;
    }
    return count;
  }

  // Children started and not yet reaped; the modifier that could not be ended is added by hand.
  std::vector<pid_t> children_;
  int started_ = 0;
  // The family's folders as the programs know them, without the test root; startPeer puts the root
  // in front.
  const std::string cirrova_ = "/Applications/Utilities/Velmo Cirrova";
  const std::string quillet_ = "/Applications/Utilities/Velmo Quillet";
  const std::string hearth_ = "/Library/Application Support/Velmo/Velmo Hearth";
};

TEST_F(ProcessControlTest, NonDeploymentWorkflowsAskedToClose) {
  EXPECT_TRUE(utilCloseNonDeploymentWorkflows()) << "nobody holds a slot";
  EXPECT_EQ(0u, notificationsPosted()) << "nothing is posted when nobody holds a slot";

  const std::string slot = std::to_string(kNonDeploymentWorkflowsProjectId);
  const pid_t answering =
      startPeer("/peers/answering", {"--slot", slot, "--answer", kCloseAllNotification});
  EXPECT_TRUE(utilCloseNonDeploymentWorkflows());
  EXPECT_TRUE(exitedNormally(answering));
  // The count covers the whole test, so 1 also shows that the first call posted nothing.
  EXPECT_EQ(1u, notificationsPosted());

  // Without --answer the peer holds its slot and reacts to no notification, so the 300 ms wait
  // runs out.
  const pid_t ignoring = startPeer("/peers/ignoring", {"--slot", slot});
  EXPECT_FALSE(utilCloseNonDeploymentWorkflows()) << "the slot stays held past the wait";
  EXPECT_TRUE(running(ignoring)) << "workflows are asked, never ended";
}

TEST_F(ProcessControlTest, NotifierReleasesItsSlotOrIsEnded) {
  const std::string slot = std::to_string(kNotifierWorkflowsProjectId);
  // The place matters as well as the name: this path lies in a family folder, which is what allows
  // the process to be ended. The stranger below has the same file name elsewhere.
  const std::string notifier =
      quillet_ + "/VQL Updates Notifier.app/Contents/MacOS/VQL Updates Notifier";
  const pid_t answering =
      startPeer(notifier, {"--slot", slot, "--answer", kTerminateNotifierNotification});
  EXPECT_TRUE(utilTerminateVQLNotifierWorkflows());
  EXPECT_TRUE(exitedNormally(answering)) << "it quit on the notification";

  const pid_t ignoring = startPeer(notifier, {"--slot", slot});
  EXPECT_TRUE(utilTerminateVQLNotifierWorkflows()) << "ended after the shortened wait";
  EXPECT_TRUE(killedBySignal(ignoring));

  // A program of that name outside the family's folders is never ended: its slot stays held.
  const pid_t stranger =
      startPeer("/Users/Shared/VQL Updates Notifier/VQL Updates Notifier", {"--slot", slot});
  EXPECT_FALSE(utilTerminateVQLNotifierWorkflows());
  EXPECT_TRUE(running(stranger));
}

TEST_F(ProcessControlTest, OnlySiblingsInsideTheFamilyFoldersEnd) {
  // The last entry shows that a nested folder counts and that the file name does not matter.
  const pid_t inside[] = {
      startPeer(cirrova_ + "/Cirrova.app/Contents/MacOS/Cirrova"),
      startPeer(cirrova_ + "/node"),
      startPeer(hearth_ + "/Velmo Hearth Service"),
      startPeer(quillet_ + "/Tidewell"),
      startPeer(quillet_ + "/Helpers/anything"),
  };
  // Cirrova and node appear in both lists, so the folder alone decides. The last two folders begin
  // with the text of a family folder, which a plain prefix comparison would accept.
  const pid_t outside[] = {
      startPeer("/elsewhere/Cirrova"),
      startPeer("/elsewhere/node"),
      startPeer("/Applications/Utilities/Velmo CirrovaX/Cirrova"),  // a prefix, not a folder
      startPeer("/Applications/Utilities/Velmo Cirrova.old/node"),
  };
  RecordingParams params;
  EXPECT_TRUE(utilKillSiblingProcesses(&params));
  for (const pid_t pid : inside) EXPECT_TRUE(killedBySignal(pid)) << pid;
  for (const pid_t pid : outside) EXPECT_TRUE(running(pid)) << pid;
  EXPECT_TRUE(params.params.empty());
}

// Reads a process's executable as the family's until the second read: a pid that another
// program took between the table and the kill.
class PidReuseEnv : public FaultyEnv {
 public:
  pid_t victim = -1;
  std::string disguise;
  int reads = 0;
  bool processExecutablePath(pid_t pid, std::string& out) override {
    // The count moves only for the victim, because && stops at other pids. Its first read finds
    // reads at 0 and gives the disguise; the second finds 1 and gives the real path.
    if (pid == victim && reads++ == 0) {
      out = disguise;
      return true;
    }
    return FaultyEnv::processExecutablePath(pid, out);
  }
};

TEST_F(ProcessControlTest, KillsAreRecheckedAndFailuresReported) {
  const pid_t stranger = startPeer("/elsewhere/Cirrova");
  PidReuseEnv env;
  env.victim = stranger;
  env.disguise = root_ / (cirrova_ + "/Cirrova");
  EXPECT_TRUE(utilKillSiblingProcesses(nullptr, env));
  // At least two reads prove that the stranger was first taken for a sibling. With fewer, it might
  // have survived merely because nobody looked at it.
  EXPECT_GE(env.reads, 2);
  EXPECT_TRUE(running(stranger)) << "the executable is read again just before the kill";

  const pid_t sibling = startPeer(quillet_ + "/Tidewell");
  FaultyEnv failing;
  failing.failAll(EnvCall::kKill, EPERM);
  RecordingParams params;
  EXPECT_FALSE(utilKillSiblingProcesses(&params, failing));
  // The report carries the last part of the path, not the whole path. The stranger still runs but
  // is not named, since its real path is now read.
  EXPECT_EQ("Tidewell", params.params[kResultLockedProcesses]);
  EXPECT_TRUE(running(sibling));
}

TEST_F(ProcessControlTest, DesktopApplicationByBundleIdentifier) {
  EXPECT_FALSE(utilIsVCARunning());
  const std::string bundle = "/Applications/Velmo Hearth.app";
  kpstest::writeFile(
      root_ / (bundle + "/Contents/Info.plist"),
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
      "<key>CFBundleIdentifier</key><string>com.velmo.vca.VelmoHearthService</string>"
      "</dict></plist>");
  const pid_t service = startPeer(bundle + "/Contents/MacOS/Velmo Hearth");
  EXPECT_TRUE(utilIsVCARunning());
  ::kill(service, SIGKILL);
  // This also reaps the child. Until then a killed process stays in the process table as a zombie,
  // and the next check could still find it.
  EXPECT_TRUE(killedBySignal(service));
  EXPECT_FALSE(utilIsVCARunning());
}

TEST_F(ProcessControlTest, LaunchProcessExitCodes) {
  const std::string folder = root_ / "/tools";
  // The script writes to a relative name, so the file lands in the tools folder only if the launch
  // made that the working directory.
  kpstest::writeFile(folder + "/ok", "#!/bin/sh\npwd > here\nexit 0\n");
  kpstest::writeFile(folder + "/two", "#!/bin/sh\nexit 2\n");
  kpstest::writeFile(folder + "/plain", "not a program");
  ::chmod((folder + "/ok").c_str(), 0755);
  ::chmod((folder + "/two").c_str(), 0755);
  struct Case {
    const char* label;
    std::string path;
    bool ok;
    // -7 is the value set before each call, so expecting it means that the launch left exitCode
    // untouched. A program that ran and returned 2 gives false as well, but with its code filled
    // in.
    std::int64_t exitCode;
  };
  const Case kCases[] = {
      {"exit 0", folder + "/ok", true, 0},
      {"exit 2", folder + "/two", false, 2},
      {"missing", folder + "/none", false, -7},
      {"not executable", folder + "/plain", false, -7},
      {"empty path", "", false, -7},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::int64_t status = -7;
    std::int64_t exitCode = -7;
    EXPECT_EQ(c.ok, utilLaunchProcess(c.path, {"a", "b"}, status, true, exitCode));
    EXPECT_EQ(c.exitCode, exitCode);
    EXPECT_EQ(-7, status) << "not written with a wait";
  }
  EXPECT_EQ(folder + "\n", kpstest::readFile(folder + "/here")) << "runs in its own folder";

  // Without a wait: true at once with 0 and 0, and no child of ours is left to reap.
  std::int64_t status = -7;
  std::int64_t exitCode = -7;
  // The script exits with 2, yet the call gives true and 0: without a wait the script's own result
  // is not reported.
  ASSERT_TRUE(utilLaunchProcess(folder + "/two", {}, status, false, exitCode));
  EXPECT_EQ(0, status);
  EXPECT_EQ(0, exitCode);
  // waitpid would give 0 for a child still running and a pid for one that ended. Only -1 with
  // ECHILD shows there is no child at all, which holds because this test starts no peer.
  EXPECT_EQ(-1, ::waitpid(-1, nullptr, WNOHANG)) << "no zombie child";
  EXPECT_EQ(ECHILD, errno);
}

TEST_F(ProcessControlTest, ModifierFollowedByItsPid) {
  const std::string folder = root_ / "/modifiers";
  kpstest::writeFile(folder + "/quick", "#!/bin/sh\nid -u > \"$1\"\nexit 3\n");
  ::chmod((folder + "/quick").c_str(), 0755);
  ::chmod(folder.c_str(), 0777);
  std::int64_t status = 77;
  std::int64_t exitCode = -7;
  // Unlike utilLaunchProcess, a nonzero exit is still a success here: the call gives true and
  // passes the 3 on.
  ASSERT_TRUE(runModifierProcess(folder + "/quick", {folder + "/uid"}, status, true, exitCode));
  EXPECT_EQ(3, exitCode);
  EXPECT_EQ(77, status) << "a modifier that ends by itself leaves the status alone";
  EXPECT_EQ(std::to_string(::getuid()) + "\n", kpstest::readFile(folder + "/uid"));

  // A modifier that runs past the bound is ended; one that cannot be ended is a failure.
  fs::copy_file(kPeer, folder + "/endless");
  ::chmod((folder + "/endless").c_str(), 0755);
  // The peer does not end by itself, so the 100 ms limit ends it; status goes from 77 to 0 to mark
  // that.
  ASSERT_TRUE(runModifierProcess(folder + "/endless", {}, status, false, exitCode));
  EXPECT_EQ(0, status);
  FaultyEnv env;
  pid_t resisting = -1;
  env.failAll(EnvCall::kKill, EPERM);
  // The call does not hand out the modifier's pid, so it is picked up from the text passed with
  // each kill attempt.
  env.beforeCall = [&](EnvCall kind, const std::string& pid) {
    if (kind == EnvCall::kKill) resisting = std::stoi(pid);
  };
  status = 77;
  EXPECT_FALSE(runModifierProcess(folder + "/endless", {}, status, false, exitCode, env));
  EXPECT_EQ(-1, status);
  // The test must stop here if no pid was seen: kill with -1 in TearDown would signal every
  // process this user may signal.
  ASSERT_GT(resisting, 0);
  children_.push_back(resisting);  // ended and reaped in TearDown
  EXPECT_EQ(static_cast<int>(installTimings().modifierKillAttempts), env.calls(EnvCall::kKill));
}

TEST_F(ProcessControlTest, ModifierRunsAsTheConsoleUserWithoutRoot) {
  if (!kpstest::runningAsRoot()) GTEST_SKIP() << "running as another user needs root";
  platform::UserInfo other;
  ASSERT_TRUE(platform::lookupUser(kpstest::otherUserName(), other));
  ::setenv("KPS_CONSOLE_USER", other.name.c_str(), 1);
  const std::string folder = root_ / "/modifiers";
  // The script prints the effective id, then the real one. For a user with id 501 the line must be
  // "501 501"; any id still at 0 would show. The folder is opened to everyone because that user
  // has to create the file in it.
  kpstest::writeFile(folder + "/who", "#!/bin/sh\necho \"$(id -u) $(id -ru)\" > \"$1\"\n");
  ::chmod((folder + "/who").c_str(), 0755);
  ::chmod(folder.c_str(), 0777);
  std::int64_t status = 77;
  std::int64_t exitCode = -7;
  ASSERT_TRUE(runModifierProcess(folder + "/who", {folder + "/ids"}, status, true, exitCode));
  const std::string uid = std::to_string(other.uid);
  EXPECT_EQ(uid + " " + uid + "\n", kpstest::readFile(folder + "/ids"))
      << "real and effective ids both dropped, so root cannot be taken back";
}

TEST_F(ProcessControlTest, RemovalToolStartsOnlyWhenTrusted) {
  const std::string folder = root_ / "/tool";
  // The tool writes its first argument to a file beside itself, which shows both that it started
  // and which argument it was given.
  kpstest::writeFile(folder + "/remove", "#!/bin/sh\necho \"$1\" > \"$(dirname \"$0\")/ran\"\n");
  ::chmod((folder + "/remove").c_str(), 0755);
  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(utilLaunchRemoveVQL(folder + "/remove"));
  // The launch does not wait for the tool. The wait compares the content because the shell creates
  // the file before echo fills it.
  EXPECT_TRUE(
      kpstest::waitFor([&] { return kpstest::readFile(folder + "/ran") == "uninstallVQL\n"; }));
  // With the marker gone, the check at the end covers all the refused launches together. Between
  // them each mode is put back, so that every refusal has a single cause.
  fs::remove(folder + "/ran");

  ::chmod((folder + "/remove").c_str(), 0775);
  EXPECT_FALSE(utilLaunchRemoveVQL(folder + "/remove")) << "writable by its group";
  ::chmod((folder + "/remove").c_str(), 0755);
  ::chmod(folder.c_str(), 0777);
  EXPECT_FALSE(utilLaunchRemoveVQL(folder + "/remove")) << "its folder writable by others";
  ::chmod(folder.c_str(), 0755);
  // The link leads to a tool that would itself be accepted, so the refusal is due to the link.
  fs::create_symlink(folder + "/remove", root_ / "/link");
  EXPECT_FALSE(utilLaunchRemoveVQL(root_ / "/link"));
  EXPECT_FALSE(utilLaunchRemoveVQL(folder + "/none"));
  if (kpstest::runningAsRoot()) {
    platform::UserInfo other;
    ASSERT_TRUE(platform::lookupUser(kpstest::otherUserName(), other));
    ASSERT_EQ(0, ::chown((folder + "/remove").c_str(), other.uid, other.gid));
    EXPECT_FALSE(utilLaunchRemoveVQL(folder + "/remove")) << "owned by another user";
  }
  EXPECT_FALSE(fs::exists(folder + "/ran"));
}

TEST_F(ProcessControlTest, LockedFilesReport) {
  RecordingParams params;
  EXPECT_EQ("", reportLockedFilesWithProcesses("VCA", {}, &params));
  EXPECT_TRUE(params.params.empty());
  const LockedFilesMap files = {
      {"/lib/b.dylib", {"/usr/bin/procA", "procB"}},
      {"/Library/Internet Plug-Ins/npvelmovqldetect.plugin", {"/Applications/Safari"}},
  };
  // The label comes once, files are joined by " | ", and each process adds the part after its last
  // slash plus " , ". A name without a slash, like procB, adds an empty part, hence "procA ,  , ".
  // The plug-in comes first because "/L" sorts before "/l".
  const std::string expected =
      "VCA : /Library/Internet Plug-Ins/npvelmovqldetect.plugin : Safari ,  | "
      "/lib/b.dylib : procA ,  , ";
  EXPECT_EQ(expected, reportLockedFilesWithProcesses("VCA", files, &params));
  EXPECT_EQ(expected, params.params[kResultLockedFilesWithProcesses]);
}

TEST_F(ProcessControlTest, AuthorizationAndHelperTool) {
  ::unsetenv("KPS_AUTHORIZED");
  platform::AuthorizationRef authorization;
  const platform::OSStatus status = getAuthorizationRef(authorization);
  // A reference is handed out even when the right is denied, so callers must look at the status
  // and not at the pointer.
  ASSERT_TRUE(authorization);
  if (!kpstest::runningAsRoot()) {
    EXPECT_EQ(platform::kAuthorizationDenied, status);
    EXPECT_FALSE(blessCRXHelperTool(authorization.get())) << "no right, no helper tool";
    ::setenv("KPS_AUTHORIZED", "1", 1);
    ASSERT_EQ(platform::kAuthorizationSuccess, getAuthorizationRef(authorization));
  } else {
    EXPECT_EQ(platform::kAuthorizationSuccess, status);
  }
  ::setenv("KPS_PROGRAM_PATH", "/Applications/Installer.app/Contents/MacOS/Installer", 1);
  const std::string source =
      root_ / "/Applications/Installer.app/Contents/Library/LaunchServices/com.velmo.vca.installer";
  kpstest::writeFile(source, "#!/bin/sh\necho started > \"$KPS_ROOT/helper-ran\"\n");
  ::chmod(source.c_str(), 0777);
  EXPECT_FALSE(blessCRXHelperTool(authorization.get())) << "a helper anyone may change";
  const std::string installed = root_ / "/Library/PrivilegedHelperTools/com.velmo.vca.installer";
  EXPECT_FALSE(fs::exists(installed));
  ::chmod(source.c_str(), 0755);
  FaultyEnv env;
  // The helper reaches its final name by a rename. When that fails, nothing may be left at that
  // name.
  env.failNth(EnvCall::kRename, 1, EIO);
  EXPECT_FALSE(blessCRXHelperTool(authorization.get(), env));
  EXPECT_FALSE(fs::exists(installed));
  ASSERT_TRUE(blessCRXHelperTool(authorization.get()));
  struct stat info {};
  ASSERT_EQ(0, ::lstat(installed.c_str(), &info));
  // The source has 0755, so the mode is set on installing and not copied. The mask 07777 keeps the
  // setuid, setgid and sticky bits in the comparison.
  EXPECT_EQ(0544u, info.st_mode & 07777);
  EXPECT_TRUE(kpstest::waitFor([&] { return fs::exists(root_ / "/helper-ran"); }));
  // A temporary copy left by the failed rename or by the successful install would show up here as
  // a second entry.
  for (const auto& entry : fs::directory_iterator(root_ / "/Library/PrivilegedHelperTools")) {
    EXPECT_EQ("com.velmo.vca.installer", entry.path().filename().string());
  }
  ::unsetenv("KPS_PROGRAM_PATH");
  ::unsetenv("KPS_AUTHORIZED");
  EXPECT_FALSE(blessCRXHelperTool(nullptr));
}

TEST_F(ProcessControlTest, SmallHelpers) {
  EXPECT_TRUE(utilForceKillVQLRelatedProcesses());
  EXPECT_EQ(0, utilCompareNoCase("Velmo", "vELMO"));
  // Compared as plain bytes, "a" (97) would come after "B" (66); ignoring case it comes before.
  EXPECT_LT(utilCompareNoCase("a", "B"), 0);
  AutoreleasePool* pool = utilCreateAutoreleasePool();
  EXPECT_NE(nullptr, pool);
  utilReleaseAutoreleasePool(pool);
}

}  // namespace
}  // namespace kps

// The small stand-ins the installation engine's process utilities use: notifications, bundles of
// running programs, the trust check of programs started with our rights, and volumes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>

#include "platform/Notifications.h"
#include "platform/Root.h"
#include "platform/RunningApplications.h"
#include "platform/TrustedProgram.h"
#include "platform/Users.h"
#include "platform/Volumes.h"
#include "tests/support/TestRoot.h"

namespace kps::platform {
namespace {

namespace fs = std::filesystem;

class FamilyStandInsTest : public kpstest::RootTest {};

TEST_F(FamilyStandInsTest, NotificationsArriveOnceInOrder) {
  // A watcher sees only what is posted after its construction, so this one has to exist before the
  // first post.
  NotificationWatcher early;
  ASSERT_EQ(0, postNotification("first", "object-1"));
  NotificationWatcher late;  // sees only what comes after it
  ASSERT_EQ(0, postNotification("second", ""));
  const std::vector<Notification> all = early.take();
  ASSERT_EQ(2u, all.size());
  EXPECT_EQ("first", all[0].name);
  EXPECT_EQ("object-1", all[0].object);
  EXPECT_EQ("second", all[1].name);
  EXPECT_TRUE(early.take().empty()) << "each arrives once";
  const std::vector<Notification> after = late.take();
  ASSERT_EQ(1u, after.size());
  EXPECT_EQ("second", after[0].name);
  struct stat info {};
  ASSERT_EQ(0, ::lstat((root_ / kNotificationFolder).c_str(), &info));
  // Posting created the folder with the sticky bit: every user may add an entry, but may not
  // remove those of others.
  EXPECT_EQ(01777u, info.st_mode & 07777);
  // A name must be non-empty and on one line. An empty object is accepted, as the second post
  // above shows.
  EXPECT_EQ(EINVAL, postNotification("two\nlines", ""));
  EXPECT_EQ(EINVAL, postNotification("", ""));
}

TEST_F(FamilyStandInsTest, NotificationsNeverWrittenThroughALink) {
  const std::string victim = root_ / "/victim";
  kpstest::makeFolders(victim);
  kpstest::makeFolders(root_ / "/tmp");
  // The link takes the folder's place before the first post, so posting finds it there instead of
  // creating a folder. The empty victim shows that nothing was written before the refusal.
  fs::create_symlink(victim, root_ / kNotificationFolder);
  EXPECT_EQ(ELOOP, postNotification("name", "object"));
  EXPECT_TRUE(fs::is_empty(victim));
}

TEST_F(FamilyStandInsTest, BundleOfAnExecutable) {
  struct Case {
    const char* executable;
    const char* bundle;
  };
  // The executable must sit directly in Contents/MacOS of a folder ending in .app. With nested
  // bundles the innermost one wins, so In.app is the answer and not Outer.app. A further folder
  // such as sub, an empty program name, or a bundle name that is nothing but ".app" gives an empty
  // string.
  const Case kCases[] = {
      {"/Applications/X.app/Contents/MacOS/X", "/Applications/X.app"},
      {"/A/Outer.app/Contents/Helpers/In.app/Contents/MacOS/In",
       "/A/Outer.app/Contents/Helpers/In.app"},
      {"/A/X.app/Contents/MacOS/sub/tool", ""},
      {"/A/X.app/Contents/MacOS/", ""},
      {"/usr/bin/tool", ""},
      {".app/Contents/MacOS/x", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.executable);
    EXPECT_EQ(c.bundle, bundleOfExecutable(c.executable));
  }
  EXPECT_EQ(0, countRunningApplications(""));
}

// Places a copy of the sleep program as the executable of a bundle with the identifier and starts
// it; the pid, or -1.
pid_t startBundle(const std::string& bundle, const std::string& identifier) {
  kpstest::writeFile(bundle + "/Contents/Info.plist",
                     "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier"
                     "</key><string>" +
                         identifier + "</string></dict></plist>");
  const std::string executable = bundle + "/Contents/MacOS/App";
  std::error_code error;
  fs::create_directories(bundle + "/Contents/MacOS", error);
  // The copy is skipped after a failed create_directories, since a later call with the same
  // error_code would overwrite the first failure.
  if (!error) fs::copy_file("/bin/sleep", executable, error);
  if (error || ::chmod(executable.c_str(), 0755) != 0) return -1;
  // The child calls nothing but execl and _exit, which leaves the test program's exit handlers and
  // buffered output alone. A failed fork returns -1 like the failures above, so a caller checks
  // for a pid above 0. The caller must also kill and reap the child.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(executable.c_str(), executable.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

TEST_F(FamilyStandInsTest, OnlyApplicationsInsideTheRootAreRunningHere) {
  char outsideTemplate[] = "/tmp/kps-other-machine-XXXXXX";
  // mkdtemp writes the final name over the X characters, so the template is a writable array and
  // is copied to a string only afterwards.
  ASSERT_NE(nullptr, ::mkdtemp(outsideTemplate));
  const std::string outside = outsideTemplate;
  const std::string identifier = "com.example.counted";
  const pid_t elsewhere = startBundle(outside + "/Other.app", identifier);
  const pid_t here = startBundle(root_ / "/Applications/Mine.app", identifier);
  ASSERT_GT(elsewhere, 0);
  ASSERT_GT(here, 0);
  // The executables are read from /proc once the children have exec'd.
  int seen = 0;
  // Tries at most 500 times with 10 ms between tries, about 5 seconds, and stops at the first
  // non-zero count. The children sleep for 30 seconds, so they outlive the wait.
  for (int i = 0; i < 500 && seen == 0; ++i) {
    seen = countRunningApplications(identifier);
    if (seen == 0) ::usleep(10000);
  }
  EXPECT_EQ(1, seen) << "the application of another root is not one of this machine's";
  ::kill(elsewhere, SIGKILL);
  ::kill(here, SIGKILL);
  ::waitpid(elsewhere, nullptr, 0);
  ::waitpid(here, nullptr, 0);
  // Both children have been reaped by now, so not even a zombie entry is left in /proc to be
  // counted.
  EXPECT_EQ(0, countRunningApplications(identifier));
  fs::remove_all(outside);
}

TEST_F(FamilyStandInsTest, TrustedProgramTable) {
  const std::string folder = root_ / "/tools";
  kpstest::writeFile(folder + "/tool", "#!/bin/sh\n");
  kpstest::writeFile(folder + "/data", "x");
  ::chmod(folder.c_str(), 0755);
  ::chmod((folder + "/data").c_str(), 0644);
  fs::create_symlink(folder + "/tool", folder + "/link");
  struct Case {
    const char* label;
    mode_t toolMode;
    mode_t folderMode;
    std::string path;
    int expected;
  };
  // The first row is the accepted state and the others each depart from it in one respect. Write
  // permission for group or others is enough for a refusal: 0775 has the group bit 0020 and 0757
  // has the others bit 0002. The sticky bit does not excuse a writable folder, so 01777 is refused
  // just like 0777.
  const Case kCases[] = {
      {"owned, guarded", 0755, 0755, folder + "/tool", 0},
      {"group may write", 0775, 0755, folder + "/tool", EPERM},
      {"others may write", 0757, 0755, folder + "/tool", EPERM},
      {"folder writable by others", 0755, 0777, folder + "/tool", EPERM},
      {"sticky folder writable by others", 0755, 01777, folder + "/tool", EPERM},
      {"a link", 0755, 0755, folder + "/link", ELOOP},
      {"not executable", 0755, 0755, folder + "/data", EACCES},
      {"missing", 0755, 0755, folder + "/none", ENOENT},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // Both modes are set anew for each row, so a row does not inherit the loosened permissions of
    // the one before.
    ASSERT_EQ(0, ::chmod((folder + "/tool").c_str(), c.toolMode));
    ASSERT_EQ(0, ::chmod(folder.c_str(), c.folderMode));
    EXPECT_EQ(c.expected, checkTrustedProgram(c.path));
  }
  ::chmod(folder.c_str(), 0755);
  ::chmod((folder + "/tool").c_str(), 0755);
  // Both modes are back at 0755 here, so the refusals below can come only from ownership. chown to
  // another user needs privileges, hence the skip for ordinary users.
  if (!kpstest::runningAsRoot()) GTEST_SKIP() << "giving the tool to another user needs root";
  UserInfo other;
  ASSERT_TRUE(lookupUser(kpstest::otherUserName(), other));
  ASSERT_EQ(0, ::chown((folder + "/tool").c_str(), other.uid, other.gid));
  EXPECT_EQ(EPERM, checkTrustedProgram(folder + "/tool"));
  // The tool returns to root before its folder is given away, so the second refusal is due to the
  // folder alone.
  ASSERT_EQ(0, ::chown((folder + "/tool").c_str(), 0, 0));
  ASSERT_EQ(0, ::chown(folder.c_str(), other.uid, other.gid));
  EXPECT_EQ(EPERM, checkTrustedProgram(folder + "/tool")) << "its folder belongs to another user";
}

TEST_F(FamilyStandInsTest, VolumeByDeviceWalk) {
  std::string volume;
  // /proc is a file system of its own, so the answer is /proc and not the root that contains it.
  ASSERT_EQ(0, volumeMountPoint("/proc/self", volume));
  EXPECT_EQ("/proc", volume);
  ASSERT_EQ(0, volumeMountPoint("/", volume));
  EXPECT_EQ("/", volume);
  EXPECT_EQ(ENOENT, volumeMountPoint(root_ / "/missing", volume));
  // The path has 5001 characters, more than Linux accepts in one path.
  EXPECT_EQ(ENAMETOOLONG, volumeMountPoint("/" + std::string(5000, 'a'), volume));
  // The value is still the one from the last successful call, two failures earlier.
  EXPECT_EQ("/", volume) << "untouched on failure";
  EXPECT_EQ(userHome("x") + "/.Trash", userTrash("x"));
  // An empty user name gives no path at all, rather than a bare "/.Trash".
  EXPECT_EQ("", userTrash(""));
}

}  // namespace
}  // namespace kps::platform

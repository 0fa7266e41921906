// Private folders in the shared temporary folder: a folder whose owner lives (another process, or
// this one) is kept; one whose owner was killed with SIGKILL goes at the next sweep; nothing else
// is touched: a folder without the marker, a marker that is a link or a FIFO, a folder reached
// through a link, a folder whose owner was still starting, another user's folder.

#include "framework/util/TempFolderOwner.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestRoot.h"

namespace {

namespace fs = std::filesystem;
using kpstest::makeFolders;
using kpstest::readFile;
using kpstest::writeFile;

class TempFolderOwnerTest : public kpstest::RootTest {
 protected:
  std::string tmp() const { return root_ / "/tmp"; }
  std::string folder(const std::string& name) const { return tmp() + "/" + name; }
  static bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  // A child that claims folder, says so on a pipe and waits to be killed.
  pid_t liveOwner(const std::string& path) {
    int fds[2];
    EXPECT_EQ(0, ::pipe(fds));
    const pid_t pid = kpstest::forkChild([&] {
      ::close(fds[0]);
      ruxe::TempFolderOwner owner;
      const char answer = owner.claim(path) ? 'y' : 'n';
      (void)!::write(fds[1], &answer, 1);
      for (;;) ::pause();
      return 0;
    });
    ::close(fds[1]);
    char answer = 0;
    EXPECT_EQ(1, ::read(fds[0], &answer, 1));
    EXPECT_EQ('y', answer);
    ::close(fds[0]);
    return pid;
  }
};

TEST_F(TempFolderOwnerTest, OnlyFoldersOfEndedOwnersAreRemoved) {
  makeFolders(folder("killed"));
  writeFile(folder("killed") + "/partial.bin", "half a download");
  const pid_t owner = liveOwner(folder("killed"));
  makeFolders(folder("mine"));
  ruxe::TempFolderOwner mine;
  ASSERT_TRUE(mine.claim(folder("mine")));
  ruxe::TempFolderOwner nowhere;
  EXPECT_FALSE(nowhere.claim(folder("no-such-folder")));
  EXPECT_FALSE(nowhere.claimed());

  // Not ours to judge.
  writeFile(folder("unmarked") + "/file", "someone else's");
  writeFile(root_ / "/elsewhere/marker", "");
  makeFolders(folder("linked-marker"));
  fs::create_symlink(root_ / "/elsewhere/marker", folder("linked-marker") + "/.kps-owner");
  makeFolders(folder("fifo-marker"));
  ASSERT_EQ(0, ::mkfifo((folder("fifo-marker") + "/.kps-owner").c_str(), 0600));
  writeFile(root_ / "/outside/abandoned/.kps-owner", "");
  writeFile(root_ / "/outside/abandoned/keep", "kept");
  fs::create_symlink(root_ / "/outside/abandoned", folder("link-to-folder"));
  writeFile(folder("starting") + "/.kps-owner.new", "");
  writeFile(folder("plain-file"), "");

  EXPECT_EQ(0, ruxe::removeAbandonedTempFolders(tmp()));
  for (const char* name : {"killed", "mine", "unmarked", "linked-marker", "fifo-marker",
                           "link-to-folder", "starting", "plain-file"}) {
    EXPECT_TRUE(exists(folder(name))) << name;
  }
  EXPECT_EQ(readFile(folder("killed") + "/partial.bin"), "half a download");

  ASSERT_EQ(0, ::kill(owner, SIGKILL));
  (void)kpstest::waitChild(owner);
  EXPECT_EQ(1, ruxe::removeAbandonedTempFolders(tmp()));
  EXPECT_FALSE(exists(folder("killed")));
  EXPECT_TRUE(exists(folder("mine")));

  mine.release();
  EXPECT_EQ(1, ruxe::removeAbandonedTempFolders(tmp()));
  EXPECT_FALSE(exists(folder("mine")));
  for (const char* name :
       {"unmarked", "linked-marker", "fifo-marker", "link-to-folder", "starting", "plain-file"}) {
    EXPECT_TRUE(exists(folder(name))) << name;
  }
  EXPECT_EQ(readFile(root_ / "/outside/abandoned/keep"), "kept");
  EXPECT_TRUE(exists(root_ / "/elsewhere/marker"));
  EXPECT_EQ(0, ruxe::removeAbandonedTempFolders(root_ / "/no-such-folder"));
}

TEST_F(TempFolderOwnerTest, AnotherUsersAbandonedFolderIsKept) {
  if (!kpstest::runningAsRoot()) GTEST_SKIP() << "needs root to give a folder to another user";
  const passwd* other = ::getpwnam(kpstest::otherUserName().c_str());
  ASSERT_NE(other, nullptr);
  writeFile(folder("theirs") + "/.kps-owner", "");
  ASSERT_EQ(0, ::chown(folder("theirs").c_str(), other->pw_uid, other->pw_gid));
  ASSERT_EQ(0, ::chown((folder("theirs") + "/.kps-owner").c_str(), other->pw_uid, other->pw_gid));
  // Our folder with their marker in it is not ours either.
  writeFile(folder("planted") + "/.kps-owner", "");
  ASSERT_EQ(0, ::chown((folder("planted") + "/.kps-owner").c_str(), other->pw_uid, other->pw_gid));
  EXPECT_EQ(0, ruxe::removeAbandonedTempFolders(tmp()));
  EXPECT_TRUE(exists(folder("theirs")));
  EXPECT_TRUE(exists(folder("planted")));
}

}  // namespace

// The folder lock that every writer of a package-set folder holds: another process that holds it
// keeps a second one out for the bounded wait (81) until it ends, even killed; another user who
// may not write the folder cannot hold it (as root, with uid 65534); a nested writer on
// the same thread shares it while another thread waits; a link, a FIFO or a folder at the lock
// file's name is refused without blocking and without touching what a link points to; a missing
// folder is made first, or left alone by a caller that only removes; a folder moved aside by a
// swap is stood for by its newest numbered backup; a waiter whose lock file was replaced while
// it waited locks the file that is there now.

#include "install/FolderLock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "install/InstallTimings.h"
#include "libref/FolderUtils.h"
#include "tests/install/LockHolder.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestRoot.h"
#include "tests/support/WaitFor.h"

namespace kps {
namespace {

namespace fs = std::filesystem;
using kpstest::LockHolder;
using kpstest::runInChildWithin;

class FolderLockTest : public kpstest::RootTest {
 protected:
  void SetUp() override {
    InstallTimings timings;
    timings.folderLockWaitMs = 200;
    timings.folderLockPollMs = 5;
    setInstallTimingsForTesting(timings);
    folder_ = root_ / "/sets/one";
    kpstest::makeFolders(folder_);
  }
  void TearDown() override { setInstallTimingsForTesting(InstallTimings()); }

  // Whether a fresh process gets the lock of folder (its status).
  static int fromAnotherProcess(const std::string& folder, bool create = true) {
    return runInChildWithin([&] {
      FolderLock lock;
      return static_cast<int>(lock.acquire(folder, create));
    });
  }
  // A child that holds the lock of folder until it is killed.
  static LockHolder holderOf(const std::string& folder) {
    return LockHolder([folder] {
      auto* lock = new FolderLock();  // kept until the child is killed
      return lock->acquire(folder) == KPS_STATUS_SUCCESS && lock->held();
    });
  }
  std::string lockFile() const { return folder_ + "/" + kFolderLockFileName; }

  std::string folder_;
};

TEST_F(FolderLockTest, HeldByAnotherProcessGivesBusyUntilThatProcessEnds) {
  {
    LockHolder holder = holderOf(folder_);
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(KPS_STATUS_ANOTHER_INSTALLATION_RUNNING, fromAnotherProcess(folder_));
    FolderLock lock;
    EXPECT_EQ(KPS_STATUS_ANOTHER_INSTALLATION_RUNNING, lock.acquire(folder_));
    EXPECT_FALSE(lock.held());
  }  // killed with SIGKILL: the kernel drops its lock
  FolderLock lock;
  EXPECT_EQ(KPS_STATUS_SUCCESS, lock.acquire(folder_));
  EXPECT_TRUE(lock.held());
  struct stat info {};
  ASSERT_EQ(::lstat(lockFile().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0660u);
  struct stat folderInfo {};
  ASSERT_EQ(::stat(folder_.c_str(), &folderInfo), 0);
  EXPECT_EQ(info.st_uid, folderInfo.st_uid);
  EXPECT_EQ(info.st_gid, folderInfo.st_gid);
}

// Another user, who may not write the folder, cannot open its lock file, so cannot hold it
// against the folder's writers.
TEST_F(FolderLockTest, AnotherUserCannotHoldTheLockOfAFolderNotTheirs) {
  if (!kpstest::runningAsRoot()) GTEST_SKIP() << "needs root to act as uid 65534";
  {
    FolderLock made;
    ASSERT_EQ(KPS_STATUS_SUCCESS, made.acquire(folder_));
  }
  // nobody reaches the folder and may read it, but not write it.
  for (const std::string& at : {root_ / "", root_ / "/sets", folder_}) {
    ASSERT_EQ(::chmod(at.c_str(), 0755), 0) << at;
  }
  const pid_t other = kpstest::forkChild([&] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
    FolderLock lock;
    return lock.acquire(folder_) == KPS_STATUS_SUCCESS ? 11 : 0;
  });
  EXPECT_EQ(0, kpstest::waitChild(other));
  EXPECT_EQ(KPS_STATUS_SUCCESS, fromAnotherProcess(folder_));
}

TEST_F(FolderLockTest, NestedWriterOnOneThreadSharesItAndAnotherThreadWaits) {
  FolderLock outer;
  ASSERT_EQ(KPS_STATUS_SUCCESS, outer.acquire(folder_));
  {
    // Also through another spelling of the same folder.
    FolderLock inner;
    EXPECT_EQ(KPS_STATUS_SUCCESS, inner.acquire(folder_ + "/"));
    EXPECT_TRUE(inner.held());
    KPSStatus other = KPS_STATUS_SUCCESS;
    std::thread([&] {
      FolderLock lock;
      other = lock.acquire(folder_);
    }).join();
    EXPECT_EQ(KPS_STATUS_ANOTHER_INSTALLATION_RUNNING, other);
  }
  // The inner release leaves the outer lock held.
  EXPECT_EQ(KPS_STATUS_ANOTHER_INSTALLATION_RUNNING, fromAnotherProcess(folder_));
  outer.release();
  EXPECT_EQ(KPS_STATUS_SUCCESS, fromAnotherProcess(folder_));
  KPSStatus other = KPS_STATUS_ERROR;
  std::thread([&] {
    FolderLock lock;
    other = lock.acquire(folder_);
  }).join();
  EXPECT_EQ(KPS_STATUS_SUCCESS, other);
}

TEST_F(FolderLockTest, LinkFifoOrFolderAtTheLockFileNameIsRefusedWithoutBlocking) {
  const std::string elsewhere = root_ / "/elsewhere";
  struct Case {
    const char* label;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"link to a missing file", [&] { fs::create_symlink(elsewhere, lockFile()); }},
      {"link to a file",
       [&] {
         kpstest::writeFile(elsewhere, "keep");
         fs::create_symlink(elsewhere, lockFile());
       }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(lockFile().c_str(), 0666), 0); }},
      {"folder", [&] { kpstest::makeFolders(lockFile()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ec;
    fs::remove_all(lockFile(), ec);
    fs::remove_all(elsewhere, ec);
    c.make();
    // In a child with a deadline: an open that blocks would be seen as -2.
    EXPECT_EQ(KPS_STATUS_ERROR, fromAnotherProcess(folder_));
    if (std::string(c.label) == "link to a missing file") {
      EXPECT_FALSE(fs::exists(elsewhere));
    }
    if (std::string(c.label) == "link to a file") {
      EXPECT_EQ(kpstest::readFile(elsewhere), "keep");
    }
  }
}

TEST_F(FolderLockTest, MissingFolderIsMadeFirstOrLeftAloneByARemover) {
  const std::string missing = root_ / "/sets/new/deeper";
  EXPECT_EQ(KPS_STATUS_SUCCESS, fromAnotherProcess(missing, false));
  EXPECT_FALSE(fs::exists(missing));
  FolderLock lock;
  ASSERT_EQ(KPS_STATUS_SUCCESS, lock.acquire(missing));
  EXPECT_TRUE(lock.held());
  EXPECT_TRUE(fs::is_regular_file(missing + "/" + kFolderLockFileName));
  EXPECT_EQ(KPS_STATUS_ANOTHER_INSTALLATION_RUNNING, fromAnotherProcess(missing, false));
}

// While a swap has the folder aside in its numbered backup, that backup's lock file (the one the
// swap holds) stands for the folder; a remover does not make the folder meanwhile.
TEST_F(FolderLockTest, FolderMovedAsideIsStoodForByItsNewestBackup) {
  LockHolder holder = holderOf(folder_);
  ASSERT_TRUE(holder.held());
  fs::rename(folder_, folder_ + "_bkp3");
  kpstest::makeFolders(folder_ + "_bkp1");
  EXPECT_EQ(KPS_STATUS_ANOTHER_INSTALLATION_RUNNING, fromAnotherProcess(folder_, false));
  EXPECT_EQ(KPS_STATUS_ANOTHER_INSTALLATION_RUNNING, fromAnotherProcess(folder_, true));
  EXPECT_FALSE(fs::exists(folder_));
}

// The holder's folder is replaced (moved away, a new one made at its name) while a second
// process waits: once the holder ends, the waiter holds the lock file now at the name, so a
// third process is kept out of the new folder.
TEST_F(FolderLockTest, WaiterWhoseLockFileWasReplacedLocksTheNewOne) {
  InstallTimings timings = installTimings();
  timings.folderLockWaitMs = 60 * 1000;
  const std::string reported = root_ / "/waiter.inode";
  const std::string release = root_ / "/waiter.release";
  pid_t waiter = -1;
  {
    LockHolder holder = holderOf(folder_);
    ASSERT_TRUE(holder.held());
    waiter = kpstest::forkChild([&] {
      setInstallTimingsForTesting(timings);
      FolderLock lock;
      if (lock.acquire(folder_) != KPS_STATUS_SUCCESS) return 1;
      struct stat info {};
      if (::stat(lockFile().c_str(), &info) != 0) return 2;
      kpstest::writeFile(reported, std::to_string(info.st_ino));
      while (!fs::exists(release)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return 0;
    });
    fs::rename(folder_, root_ / "/sets/moved");
    kpstest::makeFolders(folder_);
  }
  EXPECT_TRUE(kpstest::waitFor([&] { return fs::exists(reported); }));
  EXPECT_EQ(KPS_STATUS_ANOTHER_INSTALLATION_RUNNING, fromAnotherProcess(folder_));
  kpstest::writeFile(release, "go");
  EXPECT_EQ(0, kpstest::waitChild(waiter));
  EXPECT_EQ(KPS_STATUS_SUCCESS, fromAnotherProcess(folder_));
}

}  // namespace
}  // namespace kps

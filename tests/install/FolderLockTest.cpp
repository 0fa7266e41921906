// The folder lock that every writer of a package-set folder holds: another process that holds it
// keeps a second one out for the bounded wait (81) until it ends, even killed; another user who
// may not write the folder cannot hold it (as root, with uid 65534); a nested writer on
// the same thread shares it while another thread waits; a link, a FIFO or a folder at the lock
// file's name is refused without blocking and without touching what a link points to; a missing
// folder is made first, or left alone by a caller that only removes; a folder moved aside by a
// swap is stood for by the backup the swap recorded, and by no other numbered backup nor through
// a forged record; a waiter whose lock file was replaced while it waited locks the file that is
// there now.

#include "install/FolderLock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "install/InstallTimings.h"
#include "install/SwapBackupRecord.h"
#include "libref/FolderUtils.h"
#include "tests/install/LockHolder.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/InstallStateCheck.h"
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

// While a swap has the folder aside in the backup it recorded, that backup's lock file (the one
// the swap holds) stands for the folder, though newer and older numbered backups lie beside it;
// a remover does not make the folder meanwhile.
TEST_F(FolderLockTest, FolderMovedAsideIsStoodForByTheBackupItsSwapRecorded) {
  LockHolder holder = holderOf(folder_);
  ASSERT_TRUE(holder.held());
  ASSERT_TRUE(recordSwapBackup(folder_, folder_ + "_bkp3"));
  fs::rename(folder_, folder_ + "_bkp3");
  for (const char* other : {"_bkp1", "_bkp9"}) kpstest::writeFile(folder_ + other + "/f", "x");
  EXPECT_EQ(KPS_STATUS_ANOTHER_INSTALLATION_RUNNING, fromAnotherProcess(folder_, false));
  EXPECT_EQ(KPS_STATUS_ANOTHER_INSTALLATION_RUNNING, fromAnotherProcess(folder_, true));
  EXPECT_FALSE(fs::exists(folder_));
  for (const char* other : {"_bkp1", "_bkp9"}) {
    EXPECT_FALSE(fs::exists(folder_ + other + "/" + kFolderLockFileName)) << other;
  }
}

// With the folder missing and no swap under way, a numbered backup beside it (a folder nobody
// named: the user's own copy, say) is neither locked nor changed in any way: a remover holds
// nothing, a writer makes the folder and locks that.
TEST_F(FolderLockTest, UnrecordedBackupOfAMissingFolderIsLeftByteForByte) {
  const std::string copy = folder_ + "_bkp7";
  kpstest::writeFile(copy + "/theirs.txt", "someone else's");
  kpstest::makeFolders(copy + "/inner");
  fs::remove_all(folder_);
  const auto before = kpstest::treeListing(copy, true);
  struct stat was {};
  ASSERT_EQ(::stat(copy.c_str(), &was), 0);

  EXPECT_EQ(KPS_STATUS_SUCCESS, fromAnotherProcess(folder_, false));
  {
    FolderLock remover;
    EXPECT_EQ(KPS_STATUS_SUCCESS, remover.acquire(folder_, false));
    EXPECT_FALSE(remover.held());
  }
  EXPECT_FALSE(fs::exists(folder_));
  {
    FolderLock writer;
    ASSERT_EQ(KPS_STATUS_SUCCESS, writer.acquire(folder_));
    EXPECT_TRUE(writer.held());
    EXPECT_TRUE(fs::is_regular_file(lockFile()));
    EXPECT_EQ(KPS_STATUS_ANOTHER_INSTALLATION_RUNNING, fromAnotherProcess(folder_, false));
  }
  EXPECT_EQ(kpstest::treeListing(copy, true), before);
  struct stat now {};
  ASSERT_EQ(::stat(copy.c_str(), &now), 0);
  EXPECT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec);
  EXPECT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
  EXPECT_FALSE(fs::exists(copy + "/" + kFolderLockFileName));
}

// A record that is not the swap's own is not followed: the folder it names is not locked and
// gets no lock file. The genuine record is the control: the same folder is then locked.
TEST_F(FolderLockTest, ForgedSwapRecordIsNotFollowed) {
  const std::string named = folder_ + "_bkp7";
  const std::string outside = root_ / "/outside";
  const std::string record = swapBackupRecordOf(folder_);
  struct Case {
    const char* name;
    std::string target;           // the folder the record names (made with a file)
    std::function<void()> forge;  // puts the record in place
    bool followed;
  };
  const auto plain = [&](const std::string& text) {
    return [&record, text] { kpstest::writeFile(record, text); };
  };
  std::vector<Case> cases = {
      {"genuine", named, plain(named), true},
      {"a link to a genuine record", named,
       [&] {
         kpstest::writeFile(outside + "/record", named);
         fs::create_symlink(outside + "/record", record);
       },
       false},
      {"a FIFO", named, [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }, false},
      {"a path outside the folder's parent", outside + "/one_bkp7", plain(outside + "/one_bkp7"),
       false},
      {"another folder's backup", folder_ + " Other_bkp1", plain(folder_ + " Other_bkp1"), false},
      {"not numbered", folder_ + "_bkpx", plain(folder_ + "_bkpx"), false},
      {"a trailing line break", named, plain(named + "\n"), false},
      {"a link at the backup's name", named,
       [&] {
         fs::remove_all(named);
         kpstest::writeFile(outside + "/linked/f", "x");
         fs::create_directory_symlink(outside + "/linked", named);
         kpstest::writeFile(record, named);
       },
       false},
  };
  if (kpstest::runningAsRoot()) {
    cases.push_back({"another user's record", named,
                     [&] {
                       kpstest::writeFile(record, named);
                       ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0);
                     },
                     false});
    // Root waits on a user's swap of that user's own folder.
    cases.push_back({"the record of the backup's owner", named,
                     [&] {
                       kpstest::writeFile(record, named);
                       ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0);
                       ASSERT_EQ(::chown(named.c_str(), 65534, 65534), 0);
                     },
                     true});
    cases.push_back({"another user's record of a backup of a third user's", named,
                     [&] {
                       kpstest::writeFile(record, named);
                       ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0);
                       ASSERT_EQ(::chown(named.c_str(), 65533, 65533), 0);
                     },
                     false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    for (const std::string& path : {folder_, record, outside, c.target}) fs::remove_all(path, ec);
    kpstest::writeFile(c.target + "/f", "theirs");
    c.forge();
    const std::string reached = fs::canonical(c.target).string();
    const auto before = kpstest::treeListing(reached, true);
    // In a child with a deadline: an open that blocks would be seen as -2.
    EXPECT_EQ(KPS_STATUS_SUCCESS, fromAnotherProcess(folder_, false));
    if (c.followed) {
      LockHolder holder = holderOf(folder_);
      ASSERT_TRUE(holder.held());
      EXPECT_EQ(KPS_STATUS_ANOTHER_INSTALLATION_RUNNING, fromAnotherProcess(folder_, false));
      EXPECT_TRUE(fs::is_regular_file(reached + "/" + kFolderLockFileName));
      EXPECT_FALSE(fs::exists(folder_));
    } else {
      FolderLock remover;
      EXPECT_EQ(KPS_STATUS_SUCCESS, remover.acquire(folder_, false));
      EXPECT_FALSE(remover.held());
      EXPECT_EQ(kpstest::treeListing(reached, true), before);
      EXPECT_FALSE(fs::exists(reached + "/" + kFolderLockFileName));
    }
    fs::remove_all(c.target, ec);
  }
}

// The record is flipped as fast as another process can between the genuine file, a link to a
// file naming another numbered backup and a FIFO: each read gives the genuine backup or nothing,
// never what the link names, and never blocks on the FIFO.
TEST_F(FolderLockTest, SwapRecordFlippedUnderTheReaderIsNeverFollowed) {
  const std::string genuine = folder_ + "_bkp3";
  const std::string linked = folder_ + "_bkp9";
  for (const std::string& backup : {genuine, linked}) kpstest::makeFolders(backup);
  const std::string record = swapBackupRecordOf(folder_);
  const std::string spare = root_ / "/records";
  kpstest::writeFile(spare + "/genuine", genuine);
  kpstest::writeFile(spare + "/linked", linked);
  fs::remove_all(folder_);
  const pid_t flipper = kpstest::forkChild([&] {
    const std::string next = record + ".next";
    for (int kind = 0;; kind = (kind + 1) % 3) {
      (void)::unlink(next.c_str());
      int made = -1;
      if (kind == 0) {
        made = ::link((spare + "/genuine").c_str(), next.c_str());
      } else if (kind == 1) {
        made = ::symlink((spare + "/linked").c_str(), next.c_str());
      } else {
        made = ::mkfifo(next.c_str(), 0600);
      }
      if (made == 0) (void)::rename(next.c_str(), record.c_str());
    }
    return 0;
  });
  ASSERT_GT(flipper, 0);
  // 0: only the genuine backup or nothing was read, 3 the linked one; -2 a read blocked.
  const int seen = runInChildWithin([&] {
    for (int i = 0; i < 20000; ++i) {
      const std::string read = recordedSwapBackup(folder_);
      if (read == linked) return 3;
      if (!read.empty() && read != genuine) return 4;
    }
    return 0;
  });
  ::kill(flipper, SIGKILL);
  (void)kpstest::waitChild(flipper);
  EXPECT_EQ(seen, 0);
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

// Installation and deployment locks between real processes: a forked child holds the
// installation lock or an instance slot and dies; semaphore sets planted by another user or of
// another size are refused; set life across objects; the bounded client loop.

#include "install/InstallLocks.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "install/InstallMode.h"
#include "install/InstallTimings.h"
#include "platform/Notifications.h"
#include "platform/Root.h"
#include "tests/support/TestRoot.h"
#include "tests/install/LockHolder.h"

namespace kps {
namespace {

using kpstest::LockHolder;

key_t keyOf(std::uint32_t id) {
  key_t key = 0;
  EXPECT_TRUE(platform::semaphoreKeyForPath(platform::semaphoreKeyFolder(), int(id), key));
  return key;
}

bool setExists(std::uint32_t id) { return ::semget(keyOf(id), 0, 0) != -1; }

class InstallLocksTest : public kpstest::RootTest {
 protected:
  void SetUp() override {
    InstallTimings fast;
    fast.lockPollMs = 1;
    fast.closeAppPolls = 2;
    fast.lockWaitLimitMs = 50;
    fast.siblingEndCheckMs = 1;
    fast.notificationSliceMs = 1;
    setInstallTimingsForTesting(fast);
  }
  void TearDown() override {
    setInstallTimingsForTesting(InstallTimings{});
    for (int id : planted_) ::semctl(id, 0, IPC_RMID);
  }
  std::vector<int> planted_;
};

TEST_F(InstallLocksTest, ChildHoldingTheLockKeepsItUntilItDies) {
  LockHolder child(kVQLInstallationLockId, kInstallationLockSlots);
  ASSERT_TRUE(child.held());
  EXPECT_TRUE(isInstallationLockHeld());
  InstallLockEntry entry;
  EXPECT_EQ(KPS_STATUS_ANOTHER_INSTALLATION_RUNNING,
            acquireInstallationLock(&entry, kLockTypeVQL, nullptr, false));
  ASSERT_NE(entry.lock, nullptr);
  releaseInstallationLockEntry(&entry);
  EXPECT_EQ(entry.lock, nullptr);
  // Releasing our failed entry neither gave back nor removed the child's hold.
  EXPECT_TRUE(isInstallationLockHeld());
  child.kill();
  EXPECT_FALSE(isInstallationLockHeld());
  EXPECT_EQ(KPS_STATUS_SUCCESS, acquireInstallationLock(&entry, kLockTypeVQL, nullptr, false));
  EXPECT_TRUE(isInstallationLockHeld());
  EXPECT_EQ(KPS_STATUS_SUCCESS, releaseInstallationLock(&entry));
  EXPECT_FALSE(setExists(kVQLInstallationLockId));
}

int gRounds = 0;
int answerPauseRetryCancel(KPSProgressInfo* info) {
  static const int kAnswers[] = {KPS_PROGRESS_ANSWER_PAUSE, KPS_PROGRESS_ANSWER_RESUME_ALT,
                                 KPS_PROGRESS_ANSWER_CANCEL};
  EXPECT_EQ(info->status, static_cast<std::uint32_t>(KPS_STATUS_INSTALLER_INSTANCE_RUNNING));
  EXPECT_EQ(info->flag, 1);
  return kAnswers[gRounds++ % 3];
}
LockHolder* gHolder = nullptr;
// Retries while the other instance runs; the holder dies after the second question.
int answerRetryThenKillHolder(KPSProgressInfo*) {
  if (++gRounds == 2) gHolder->kill();
  return KPS_PROGRESS_ANSWER_RESUME_ALT;
}
int answerNothing(KPSProgressInfo*) {
  ++gRounds;
  return 0;
}

TEST_F(InstallLocksTest, ClientDecidesWhileAnotherInstanceRunsAndSilenceIsBounded) {
  LockHolder instance(kVQLInstanceLockId, kInstanceLockSlots);
  ASSERT_TRUE(instance.held());
  InstallLockEntry entry;
  gRounds = 0;
  EXPECT_EQ(KPS_STATUS_INSTALLER_INSTANCE_RUNNING,
            acquireInstallationLock(&entry, kLockTypeVQL, answerPauseRetryCancel, true));
  EXPECT_EQ(gRounds, 3);
  ASSERT_NE(entry.lock, nullptr);
  EXPECT_TRUE(entry.lock->held());  // held while the client was asked
  releaseInstallationLockEntry(&entry);

  // A client that never says cancel or retry is asked for a bounded time only.
  gRounds = 0;
  EXPECT_EQ(KPS_STATUS_INSTALLER_INSTANCE_RUNNING,
            acquireInstallationLock(&entry, kLockTypeVQL, answerNothing, true));
  EXPECT_GT(gRounds, 1);
  releaseInstallationLockEntry(&entry);

  // The instance ends while the client waits: its next retry gets the lock.
  gHolder = &instance;
  gRounds = 0;
  EXPECT_EQ(KPS_STATUS_SUCCESS,
            acquireInstallationLock(&entry, kLockTypeVQL, answerRetryThenKillHolder, true));
  EXPECT_EQ(gRounds, 2);
  EXPECT_TRUE(entry.lock->held());
  releaseInstallationLockEntry(&entry);
  LockHolder again(kVQLInstanceLockId, kInstanceLockSlots);
  ASSERT_TRUE(again.held());

  // Without a callback the answer comes at once; once the instance is gone, the lock is ours.
  EXPECT_EQ(KPS_STATUS_INSTALLER_INSTANCE_RUNNING,
            acquireInstallationLock(&entry, kLockTypeVQL, nullptr, true));
  releaseInstallationLockEntry(&entry);
  again.kill();
  EXPECT_EQ(KPS_STATUS_SUCCESS, acquireInstallationLock(&entry, kLockTypeVQL, nullptr, true));
  releaseInstallationLockEntry(&entry);
}

TEST_F(InstallLocksTest, OtherTypesTakeNoLockAndSetsLiveAsLongAsTheirObjects) {
  InstallLockEntry entry;
  EXPECT_EQ(KPS_STATUS_SUCCESS, acquireInstallationLock(&entry, 2, nullptr, true));
  EXPECT_EQ(entry.type, 2u);
  EXPECT_EQ(entry.lock, nullptr);
  releaseInstallationLockEntry(&entry);

  auto first =
      std::make_unique<VLMSemaphoreLock>(kVCAInstanceLockId, kInstanceLockSlots, kLockPathTmp);
  auto second =
      std::make_unique<VLMSemaphoreLock>(kVCAInstanceLockId, kInstanceLockSlots, kLockPathTmp);
  ASSERT_TRUE(first->lock());
  EXPECT_TRUE(second->isLocked());  // also true for this process's own hold
  ASSERT_TRUE(first->unlock());
  first.reset();
  EXPECT_TRUE(setExists(kVCAInstanceLockId));
  second.reset();
  EXPECT_FALSE(setExists(kVCAInstanceLockId));

  VLMSystemLevelDeploymentLock unused(kWispDeploymentLockId);
  EXPECT_TRUE(unused.waitForUnlock());
  EXPECT_FALSE(setExists(kWispDeploymentLockId));
  VLMSystemLevelDeploymentLock bootstrapper(kBootstrapperDeploymentLockId);
  VLMSystemLevelDeploymentLock other(kBootstrapperDeploymentLockId);
  ASSERT_TRUE(bootstrapper.lock());
  EXPECT_TRUE(other.isLocked());
  ASSERT_TRUE(bootstrapper.unlock());
  EXPECT_FALSE(other.isLocked());
  EXPECT_TRUE(other.waitForUnlock());
}

TEST_F(InstallLocksTest, DesktopApplicationNotRunningIsStillAskedToQuit) {
  platform::NotificationWatcher watcher;
  InstallLockEntry entry;
  EXPECT_EQ(KPS_STATUS_SUCCESS, acquireInstallationLock(&entry, kLockTypeVCA, nullptr, true));
  ASSERT_NE(entry.lock, nullptr);
  EXPECT_TRUE(entry.lock->held());
  const std::vector<platform::Notification> posted = watcher.take();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].name, "com.velmo.velmo_quillet.VCANotifier.TerminateInstance_Notification");
  EXPECT_EQ(posted[0].object, "com.velmo.velmo_quillet.VCANotifier");
  releaseInstallationLockEntry(&entry);
  EXPECT_FALSE(setExists(kVCAInstallationLockId));
}

TEST_F(InstallLocksTest, PlantedSetOfAnotherSizeIsRefused) {
  // Someone made a one-semaphore set under the installation lock's key, free for all.
  const int planted = ::semget(keyOf(kVQLInstallationLockId), 1, IPC_CREAT | IPC_EXCL | 0666);
  ASSERT_NE(planted, -1);
  planted_.push_back(planted);
  InstallLockEntry entry;
  EXPECT_EQ(KPS_STATUS_ERROR, acquireInstallationLock(&entry, kLockTypeVQL, nullptr, false));
  releaseInstallationLockEntry(&entry);
  EXPECT_TRUE(setExists(kVQLInstallationLockId));  // left alone, never removed by us
}

TEST_F(InstallLocksTest, PeerSetInThePlainLayoutIsUsed) {
  // A program of the family made the lock's set with the slot counter and the open count only.
  const int peer = ::semget(keyOf(kVQLInstallationLockId), 2, IPC_CREAT | IPC_EXCL | 0666);
  ASSERT_NE(peer, -1);
  planted_.push_back(peer);
  union {
    int val;
  } arg{};
  arg.val = 1;
  ASSERT_EQ(::semctl(peer, 0, SETVAL, arg), 0);
  sembuf ready{};  // the peer's first operation marks the set ready
  ready.sem_num = 1;
  ready.sem_op = 0;
  ready.sem_flg = IPC_NOWAIT;
  ASSERT_EQ(::semop(peer, &ready, 1), 0);
  InstallLockEntry entry;
  ASSERT_EQ(KPS_STATUS_SUCCESS, acquireInstallationLock(&entry, kLockTypeVQL, nullptr, false));
  EXPECT_EQ(::semctl(peer, 0, GETVAL), 0);  // our slot is taken in the peer's set
  LockHolder other(kVQLInstallationLockId, kInstallationLockSlots);
  EXPECT_FALSE(other.held());
  releaseInstallationLockEntry(&entry);
}

TEST_F(InstallLocksTest, PlantedSetOfAnotherUserIsRefused) {
  if (!kpstest::runningAsRoot()) GTEST_SKIP() << "needs root to act as another user";
  const passwd* other = ::getpwnam(kpstest::otherUserName().c_str());
  ASSERT_NE(other, nullptr);
  const key_t key = keyOf(kVQLInstallationLockId);
  const pid_t child = ::fork();
  if (child == 0) {
    // The other user makes the set with the right size and all slots free, ready to be reset
    // or removed by them whenever they like.
    if (::setgid(other->pw_gid) != 0 || ::setuid(other->pw_uid) != 0) ::_exit(2);
    const int id = ::semget(key, 3, IPC_CREAT | IPC_EXCL | 0666);
    if (id == -1) ::_exit(3);
    union {
      int val;
    } arg{};
    arg.val = 1;
    ::semctl(id, 0, SETVAL, arg);
    arg.val = 0;
    ::semctl(id, 1, SETVAL, arg);
    arg.val = 1;
    ::semctl(id, 2, SETVAL, arg);
    ::_exit(0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  planted_.push_back(::semget(key, 0, 0));
  InstallLockEntry entry;
  EXPECT_EQ(KPS_STATUS_ERROR, acquireInstallationLock(&entry, kLockTypeVQL, nullptr, false));
  releaseInstallationLockEntry(&entry);
}

}  // namespace
}  // namespace kps

// The shared semaphore: key paths by location, the counter and attach count in the kernel, two
// processes excluding each other, race-free creation and removal by the last user.

#include "framework/util/SharedSemaphore.h"

#include <pwd.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/framework/logging/LogTestSupport.h"
#include "tests/support/TestRoot.h"

namespace {

using ruxe::SharedSemaphore;

constexpr int kProject = 42;
constexpr int kOtherLocation = 2;
constexpr int kInstallerInitialValue = 255;

int valueOf(int semId, int index) { return ::semctl(semId, index, GETVAL); }

// A peer process that keeps to the plain two-semaphore layout (counter and attach count, no
// guard), driven by one-letter commands over a pipe: 'c' creates or attaches (semget, SETVAL of
// the counter by a creator, attach +1 with undo), 't' takes a unit of the counter, 'g' gives it
// back, 'd' detaches as such a peer does (attach -1, then removes the set when the count is 0),
// 'q' ends. Each command is answered with 'y' or 'n'.
class PlainLayoutPeer {
 public:
  PlainLayoutPeer(const std::string& keyPath, int initialValue, bool swap) {
    if (::pipe(toPeer_) != 0 || ::pipe(fromPeer_) != 0) ADD_FAILURE() << "pipe";
    const int counter = swap ? 1 : 0;
    const int attach = swap ? 0 : 1;
    pid_ = kpstest::forkChild([=] {
      ::close(toPeer_[1]);
      ::close(fromPeer_[0]);
      int semId = -1;
      char command = 0;
      while (::read(toPeer_[0], &command, 1) == 1) {
        bool ok = false;
        if (command == 'c') {
          const key_t key = ::ftok(keyPath.c_str(), kProject);
          semId = ::semget(key, 0, 0);
          if (semId == -1) {
            semId = ::semget(key, 2, IPC_CREAT | 0666);
            ok = semId != -1 && ::semctl(semId, counter, SETVAL, initialValue) == 0;
          } else {
            ok = true;
          }
          sembuf op{static_cast<unsigned short>(attach), 1, SEM_UNDO};
          ok = ok && ::semop(semId, &op, 1) == 0;
        } else if (command == 't' || command == 'g') {
          sembuf op{static_cast<unsigned short>(counter),
                    static_cast<short>(command == 't' ? -1 : 1), IPC_NOWAIT | SEM_UNDO};
          ok = ::semop(semId, &op, 1) == 0;
        } else if (command == 'd') {
          sembuf op{static_cast<unsigned short>(attach), -1, IPC_NOWAIT | SEM_UNDO};
          ok = ::semop(semId, &op, 1) == 0;
          if (ok && ::semctl(semId, attach, GETVAL) == 0) ok = ::semctl(semId, 0, IPC_RMID) == 0;
        } else if (command == 'q') {
          break;
        }
        const char answer = ok ? 'y' : 'n';
        if (::write(fromPeer_[1], &answer, 1) != 1) break;
      }
      return 0;
    });
    ::close(toPeer_[0]);
    ::close(fromPeer_[1]);
  }
  ~PlainLayoutPeer() {
    const char quit = 'q';
    (void)!::write(toPeer_[1], &quit, 1);
    ::close(toPeer_[1]);
    ::close(fromPeer_[0]);
    kpstest::waitChild(pid_);
  }
  PlainLayoutPeer(const PlainLayoutPeer&) = delete;
  PlainLayoutPeer& operator=(const PlainLayoutPeer&) = delete;

  bool run(char command) {
    char answer = 0;
    return ::write(toPeer_[1], &command, 1) == 1 && ::read(fromPeer_[0], &answer, 1) == 1 &&
           answer == 'y';
  }

 private:
  int toPeer_[2] = {-1, -1};
  int fromPeer_[2] = {-1, -1};
  pid_t pid_ = -1;
};

class SharedSemaphoreTest : public kpstest::RootTest {
 protected:
  void TearDown() override {
    sets_.removeAll();
    ruxe::setSharedSemaphoreTimingsForTesting(ruxe::SharedSemaphoreTimings{});
  }

  // A key file of this test's own, so that its set collides with no other test's.
  std::string keyFile(const std::string& name) {
    const std::string path = root_ / ("/keys/" + name);
    kpstest::writeFile(path, "");
    sets_.addPath(path, kProject);
    return path;
  }

  kpstest::SemaphoreSets sets_;
};

TEST_F(SharedSemaphoreTest, KeyPathByLocation) {
  const std::string home = root_ / ("/Users/" + root_.userName());
  kpstest::makeFolders(home);
  struct Row {
    const char* label;
    int location;
    const char* name;
    std::string path;
    bool attached;
  };
  const Row rows[] = {
      {"tmp without a name", ruxe::kSharedSemaphoreLocationTmp, nullptr, root_ / "/tmp", true},
      {"tmp with a name", ruxe::kSharedSemaphoreLocationTmp, "kps.lock", root_ / "/tmp/kps.lock",
       true},
      {"home with a name", ruxe::kSharedSemaphoreLocationHome, "kps.lock", home + "/kps.lock",
       true},
      {"home without a name", ruxe::kSharedSemaphoreLocationHome, "", home, true},
      {"other location takes the name as the path", kOtherLocation, "", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto semaphore = std::make_unique<SharedSemaphore>(kProject, kInstallerInitialValue,
                                                       row.location, row.name, false);
    sets_.addId(semaphore->semaphoreIdForTesting());
    EXPECT_EQ(semaphore->path(), row.path);
    EXPECT_EQ(semaphore->isAttached(), row.attached);
    // A key file made for the key is removed again; existing folders stay.
    if (row.name != nullptr && row.name[0] != '\0') {
      EXPECT_NE(::access(row.path.c_str(), F_OK), 0);
    } else if (!row.path.empty()) {
      EXPECT_EQ(::access(row.path.c_str(), F_OK), 0);
    }
    EXPECT_EQ(semaphore->isLocked(), !row.attached);
  }
}

TEST_F(SharedSemaphoreTest, FreshSetLayoutAndSwappedIndexes) {
  struct Row {
    const char* label;
    bool swap;
    int counterIndex;
    int attachIndex;
  };
  const Row rows[] = {{"plain", false, 0, 1}, {"swapped", true, 1, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string path = keyFile(row.label);
    SharedSemaphore semaphore(kProject, kInstallerInitialValue, kOtherLocation, path.c_str(),
                              row.swap);
    ASSERT_TRUE(semaphore.isAttached());
    const int semId = kpstest::semaphoreSetOf(path, kProject);
    ASSERT_EQ(semId, semaphore.semaphoreIdForTesting());
    EXPECT_EQ(valueOf(semId, row.counterIndex), kInstallerInitialValue);
    EXPECT_EQ(valueOf(semId, row.attachIndex), 1);
    EXPECT_FALSE(semaphore.isLocked());
    // Someone takes a unit of the counter: locked.
    sembuf take{static_cast<unsigned short>(row.counterIndex), -1, 0};
    ASSERT_EQ(::semop(semId, &take, 1), 0);
    EXPECT_TRUE(semaphore.isLocked());
    sembuf give{static_cast<unsigned short>(row.counterIndex), 1, 0};
    ASSERT_EQ(::semop(semId, &give, 1), 0);
    EXPECT_FALSE(semaphore.isLocked());
  }
}

TEST_F(SharedSemaphoreTest, NotAttachedAnswersLocked) {
  struct Row {
    const char* label;
    int initialValue;
    bool locked;
  };
  const Row rows[] = {{"initial value above 0", kInstallerInitialValue, true},
                      {"initial value 0", 0, false}};
  const std::string missing = root_ / "/no/such/folder/key";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    SharedSemaphore semaphore(kProject, row.initialValue, kOtherLocation, missing.c_str(), false);
    EXPECT_FALSE(semaphore.isAttached());
    EXPECT_EQ(semaphore.isLocked(), row.locked);
    EXPECT_FALSE(semaphore.tryAcquire());
  }
}

TEST_F(SharedSemaphoreTest, TwoProcessesExcludeEachOther) {
  const std::string path = keyFile("exclusive");
  SharedSemaphore mine(kProject, 1, kOtherLocation, path.c_str(), false);
  ASSERT_TRUE(mine.tryAcquire());
  EXPECT_FALSE(mine.tryAcquire());  // held already
  // While this process holds the unit, the other sees it locked and cannot take it.
  EXPECT_EQ(kpstest::runInChild([&] {
              SharedSemaphore theirs(kProject, 1, kOtherLocation, path.c_str(), false);
              if (!theirs.isAttached()) return 2;
              if (!theirs.isLocked()) return 3;
              return theirs.tryAcquire() ? 4 : 0;
            }),
            0);
  mine.release();
  EXPECT_FALSE(mine.isHeld());
  // Released: the other takes it, and the system gives it back when that process ends.
  EXPECT_EQ(kpstest::runInChild([&] {
              SharedSemaphore theirs(kProject, 1, kOtherLocation, path.c_str(), false);
              if (!theirs.tryAcquire()) return 2;
              ::_exit(0);  // ends without the destructor: the system undoes the unit
              return 0;
            }),
            0);
  EXPECT_FALSE(mine.isLocked());
}

TEST_F(SharedSemaphoreTest, AttachCountAndRemovalByTheLastUser) {
  const std::string path = keyFile("shared");
  auto first = std::make_unique<SharedSemaphore>(kProject, kInstallerInitialValue, kOtherLocation,
                                                 path.c_str(), false);
  int pipeToChild[2];
  int pipeToParent[2];
  ASSERT_EQ(::pipe(pipeToChild), 0);
  ASSERT_EQ(::pipe(pipeToParent), 0);
  const pid_t child = kpstest::forkChild([&] {
    SharedSemaphore second(kProject, kInstallerInitialValue, kOtherLocation, path.c_str(), false);
    const char ready = second.isAttached() ? 'y' : 'n';
    if (::write(pipeToParent[1], &ready, 1) != 1) return 2;
    char go = 0;
    if (::read(pipeToChild[0], &go, 1) != 1) return 3;
    return 0;  // the destructor detaches
  });
  char ready = 0;
  ASSERT_EQ(::read(pipeToParent[0], &ready, 1), 1);
  ASSERT_EQ(ready, 'y');
  const int semId = kpstest::semaphoreSetOf(path, kProject);
  EXPECT_EQ(valueOf(semId, 1), 2);
  // The first destroyed leaves the set to the other.
  first.reset();
  EXPECT_EQ(kpstest::semaphoreSetOf(path, kProject), semId);
  EXPECT_EQ(valueOf(semId, 1), 1);
  const char go = 'g';
  ASSERT_EQ(::write(pipeToChild[1], &go, 1), 1);
  EXPECT_EQ(kpstest::waitChild(child), 0);
  // The second destroyed removed it.
  EXPECT_EQ(kpstest::semaphoreSetOf(path, kProject), -1);
  for (int fd : {pipeToChild[0], pipeToChild[1], pipeToParent[0], pipeToParent[1]}) ::close(fd);
}

TEST_F(SharedSemaphoreTest, ProcessesCreatingTogetherNeverResetATakenUnit) {
  constexpr int kChildren = 8;
  const std::string path = keyFile("race");
  int start[2];
  int done[2];
  int release[2];
  ASSERT_EQ(::pipe(start), 0);
  ASSERT_EQ(::pipe(done), 0);
  ASSERT_EQ(::pipe(release), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    children.push_back(kpstest::forkChild([&] {
      ::close(start[1]);
      ::close(release[1]);
      char byte = 0;
      while (::read(start[0], &byte, 1) > 0) {
      }
      // All race to create the set; with an initial value of 1 only one may hold it.
      SharedSemaphore semaphore(kProject, 1, kOtherLocation, path.c_str(), false);
      const bool got = semaphore.tryAcquire();
      const char report = !semaphore.isAttached() ? 'x' : (got ? 'h' : 'w');
      if (::write(done[1], &report, 1) != 1) return 2;
      while (::read(release[0], &byte, 1) > 0) {
      }
      return 0;
    }));
  }
  ::close(start[0]);
  ::close(start[1]);  // opens the start line
  int holders = 0;
  int waiting = 0;
  for (int i = 0; i < kChildren; ++i) {
    char report = 0;
    ASSERT_EQ(::read(done[0], &report, 1), 1);
    if (report == 'h') ++holders;
    if (report == 'w') ++waiting;
  }
  ::close(release[1]);  // lets the children end
  for (pid_t pid : children) EXPECT_EQ(kpstest::waitChild(pid), 0);
  EXPECT_EQ(holders, 1);
  EXPECT_EQ(waiting, kChildren - 1);
  EXPECT_EQ(kpstest::semaphoreSetOf(path, kProject), -1);
  for (int fd : {done[0], done[1], release[0]}) ::close(fd);
}

TEST_F(SharedSemaphoreTest, PeersOfThePlainTwoSemaphoreLayoutInteroperate) {
  struct Row {
    const char* label;
    bool peerCreates;  // else this object creates the set (three semaphores) and the peer joins
    bool swap;
  };
  const Row rows[] = {{"peer made the set", true, false},
                      {"peer made the set, swapped indexes", true, true},
                      {"peer joins a set made here", false, false},
                      {"peer joins a set made here, swapped indexes", false, true}};
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string path = keyFile("plain" + std::to_string(index++));
    PlainLayoutPeer peer(path, kInstallerInitialValue, row.swap);
    std::unique_ptr<SharedSemaphore> mine;
    if (row.peerCreates) {
      ASSERT_TRUE(peer.run('c'));
    }
    mine = std::make_unique<SharedSemaphore>(kProject, kInstallerInitialValue, kOtherLocation,
                                             path.c_str(), row.swap);
    if (!row.peerCreates) {
      ASSERT_TRUE(peer.run('c'));
    }
    ASSERT_TRUE(mine->isAttached());
    EXPECT_FALSE(mine->isLocked());
    ASSERT_TRUE(peer.run('t'));
    EXPECT_TRUE(mine->isLocked());
    ASSERT_TRUE(peer.run('g'));
    EXPECT_FALSE(mine->isLocked());
    // This object holding a unit is seen by the peer's counter too.
    ASSERT_TRUE(mine->tryAcquire());
    const int semId = kpstest::semaphoreSetOf(path, kProject);
    EXPECT_EQ(valueOf(semId, row.swap ? 1 : 0), kInstallerInitialValue - 1);
    mine->release();
    // The peer leaves first: the set stays for this object, which then removes it.
    ASSERT_TRUE(peer.run('d'));
    EXPECT_EQ(kpstest::semaphoreSetOf(path, kProject), semId);
    mine.reset();
    EXPECT_EQ(kpstest::semaphoreSetOf(path, kProject), -1);
  }
}

TEST_F(SharedSemaphoreTest, ASetRemovedByAPeerIsAttachedAnew) {
  const std::string path = keyFile("removed");
  PlainLayoutPeer first(path, kInstallerInitialValue, false);
  ASSERT_TRUE(first.run('c'));
  SharedSemaphore mine(kProject, kInstallerInitialValue, kOtherLocation, path.c_str(), false);
  ASSERT_TRUE(mine.isAttached());
  // A peer without the guard removed the set as this object attached (its count read 0 just
  // before this object's attach): the set is gone under the object.
  const int oldId = kpstest::semaphoreSetOf(path, kProject);
  ASSERT_EQ(::semctl(oldId, 0, IPC_RMID), 0);
  // A new installer makes the set again and holds it.
  PlainLayoutPeer second(path, kInstallerInitialValue, false);
  ASSERT_TRUE(second.run('c'));
  ASSERT_TRUE(second.run('t'));
  EXPECT_TRUE(mine.isLocked());
  ASSERT_TRUE(second.run('g'));
  // Not "locked" for ever: the object follows the set that is there now.
  EXPECT_FALSE(mine.isLocked());
  EXPECT_EQ(mine.semaphoreIdForTesting(), kpstest::semaphoreSetOf(path, kProject));
}

TEST_F(SharedSemaphoreTest, AGuardHeldForEverByAnotherUserNeverBlocks) {
  ruxe::SharedSemaphoreTimings quick;
  quick.guardWaitMs = 50;
  ruxe::setSharedSemaphoreTimingsForTesting(quick);
  const std::string path = keyFile("guard");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto first = std::make_unique<SharedSemaphore>(kProject, kInstallerInitialValue, kOtherLocation,
                                                 path.c_str(), false);
  ASSERT_TRUE(first->isAttached());
  const int semId = first->semaphoreIdForTesting();
  // Another user (nobody, when this runs as root) takes the guard and never gives it back.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = kpstest::forkChild([&] {
    ::close(ready[0]);
    ::close(release[1]);
    if (kpstest::runningAsRoot()) {
      const passwd* other = ::getpwnam(kpstest::otherUserName().c_str());
      if (other == nullptr || ::setgid(other->pw_gid) != 0 || ::setuid(other->pw_uid) != 0) {
        return 2;
      }
    }
    sembuf take{2, -1, SEM_UNDO};
    if (::semop(semId, &take, 1) != 0) return 3;
    const char byte = 'y';
    if (::write(ready[1], &byte, 1) != 1) return 4;
    char wait = 0;
    while (::read(release[0], &wait, 1) > 0) {
    }
    return 0;
  });
  ::close(ready[1]);
  ::close(release[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  // A second object cannot attach while the guard is held: it gives up and answers locked.
  {
    SharedSemaphore second(kProject, kInstallerInitialValue, kOtherLocation, path.c_str(), false);
    EXPECT_FALSE(second.isAttached());
    EXPECT_TRUE(second.isLocked());
  }
  // Detaching while the guard is held counts the object out and leaves the set.
  first.reset();
  EXPECT_EQ(valueOf(semId, 1), 0);
  EXPECT_EQ(kpstest::semaphoreSetOf(path, kProject), semId);
  ::close(release[1]);
  EXPECT_EQ(kpstest::waitChild(holder), 0);
  ::close(ready[0]);
}

}  // namespace

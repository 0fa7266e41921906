// The shared semaphore: key paths by location, the counter and attach count in the kernel, two
// processes excluding each other, race-free creation and removal by the last user.

#include "framework/util/SharedSemaphore.h"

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

class SharedSemaphoreTest : public kpstest::RootTest {
 protected:
  void TearDown() override { sets_.removeAll(); }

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
    auto semaphore =
        std::make_unique<SharedSemaphore>(kProject, kInstallerInitialValue, row.location,
                                          row.name, false);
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
  auto first = std::make_unique<SharedSemaphore>(kProject, kInstallerInitialValue,
                                                 kOtherLocation, path.c_str(), false);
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

}  // namespace

// Several processes writing one log file: whole, well-formed lines with credentials masked, the
// file's write lock excluding other processes, race-free creation of the lock's semaphore set
// and its removal by the last user.

#include "framework/logging/LogFileSemaphore.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/sem.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/logging/LogTargetDefault.h"
#include "framework/logging/LogTimings.h"
#include "tests/framework/logging/LogTestSupport.h"
#include "tests/support/TestRoot.h"

namespace {

using ruxe::LogFileSemaphore;
using ruxe::LogTargetDefault;

// A pipe whose read end children block on until the parent closes the write end: a start line.
class Gate {
 public:
  Gate() {
    if (::pipe(fds_) != 0) ADD_FAILURE() << "pipe";
  }
  ~Gate() {
    closeWrite();
    if (fds_[0] != -1) ::close(fds_[0]);
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  // In a child: waits until the parent opens the gate.
  void pass() {
    closeWrite();
    char byte = 0;
    while (::read(fds_[0], &byte, 1) > 0) {
    }
  }
  void open() { closeWrite(); }

 private:
  void closeWrite() {
    if (fds_[1] != -1) ::close(fds_[1]);
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
};

class LogFileSemaphoreTest : public kpstest::RootTest {
 protected:
  void TearDown() override {
    sets_.removeAll();
    ruxe::setLogTimingsForTesting(ruxe::LogTimings{});
  }

  std::string logPath(const std::string& name) {
    const std::string folder = root_ / "/logs";
    kpstest::makeFolders(folder);
    const std::string path = folder + "/" + name;
    if (::access(path.c_str(), F_OK) != 0) kpstest::writeFile(path, "");
    sets_.addPath(path, ruxe::kLogFileSemaphoreProjectId);
    return path;
  }

  kpstest::SemaphoreSets sets_;
};

TEST_F(LogFileSemaphoreTest, TwoProcessesWriteWholeLinesToOneFile) {
  constexpr int kLinesPerChild = 2000;
  const std::string path = logPath("shared.log");
  const std::string payload(300, 'p');
  Gate gate;
  std::vector<pid_t> children;
  for (int child = 0; child < 2; ++child) {
    children.push_back(kpstest::forkChild([&, child] {
      LogTargetDefault target("T");
      if (!target.setLogFile("shared.log", (root_ / "/logs").c_str())) return 2;
      if (!target.start()) return 3;
      gate.pass();
      for (int i = 0; i < kLinesPerChild; ++i) {
        const std::string text = "child " + std::to_string(child) + " line " + std::to_string(i) +
                                 " <password>secret" + std::to_string(i) + "</password> " + payload;
        target.log(30, "", "ZQU", "KPS", "KPS", "", "", text.c_str(), nullptr, true);
      }
      target.stop();
      return 0;
    }));
  }
  gate.open();
  for (pid_t pid : children) EXPECT_EQ(kpstest::waitChild(pid), 0);

  std::map<int, int> nextLine;
  int total = 0;
  for (const std::string& line : kpstest::readLines(path)) {
    kpstest::ParsedLine parsed;
    ASSERT_TRUE(kpstest::parseLine(line, parsed)) << line;
    EXPECT_EQ(parsed.level, "INFO");
    EXPECT_EQ(parsed.fields, (std::vector<std::string>{"", "ZQU", "KPS", "KPS", "", ""}));
    EXPECT_FALSE(parsed.threadId.empty());
    int child = -1;
    int index = -1;
    ASSERT_EQ(std::sscanf(parsed.message.c_str(), "child %d line %d", &child, &index), 2);
    EXPECT_EQ(index, nextLine[child]) << "lines of one process stay in order";
    nextLine[child] = index + 1;
    const std::string expected = "child " + std::to_string(child) + " line " +
                                 std::to_string(index) + " <password>****</password> " + payload;
    EXPECT_EQ(parsed.message, expected);
    ++total;
  }
  EXPECT_EQ(total, 2 * kLinesPerChild);
  // The second process to stop removed the set.
  EXPECT_EQ(kpstest::semaphoreSetOf(path, ruxe::kLogFileSemaphoreProjectId), -1);
}

TEST_F(LogFileSemaphoreTest, WriteLockHeldElsewhereBlocksAWriter) {
  // Within the bound a writer waits for the lock; the bound is made long here so that only the
  // holder's post can let it write.
  ruxe::LogTimings patient;
  patient.writeLockWaitMs = 600000;
  ruxe::setLogTimingsForTesting(patient);
  const std::string path = logPath("locked.log");
  LogFileSemaphore holder;
  ASSERT_TRUE(holder.open(path, ruxe::kLogFileSemaphoreProjectId));
  ASSERT_TRUE(holder.wait());
  const pid_t writer = kpstest::forkChild([&] {
    LogTargetDefault target("T");
    if (!target.setLogFile("locked.log", (root_ / "/logs").c_str()) || !target.start()) return 2;
    target.log(30, "", "", "", "", "", "", "written after the lock", nullptr, true);
    target.stop();
    return 0;
  });
  // Wait until the writer is queued on the write lock, then check it wrote nothing meanwhile.
  const bool queued = kpstest::waitFor([&] { return ::semctl(holder.semId(), 1, GETNCNT) == 1; });
  EXPECT_TRUE(queued);
  EXPECT_TRUE(kpstest::readFile(path).empty());
  holder.post();
  EXPECT_EQ(kpstest::waitChild(writer), 0);
  const std::vector<std::string> lines = kpstest::readLines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("written after the lock"), std::string::npos);
  // The holder is still attached, so the writer's detach left the set.
  EXPECT_EQ(kpstest::semaphoreSetOf(path, ruxe::kLogFileSemaphoreProjectId), holder.semId());
  EXPECT_TRUE(holder.close());
  EXPECT_EQ(kpstest::semaphoreSetOf(path, ruxe::kLogFileSemaphoreProjectId), -1);
}

TEST_F(LogFileSemaphoreTest, ProcessesCreatingTheSetTogetherShareOneLock) {
  constexpr int kChildren = 8;
  constexpr int kRounds = 100;
  const std::string path = logPath("counter.log");
  const std::string counter = root_ / "/logs/counter.txt";
  kpstest::writeFile(counter, "0");
  Gate gate;
  std::vector<pid_t> children;
  for (int child = 0; child < kChildren; ++child) {
    children.push_back(kpstest::forkChild([&] {
      gate.pass();
      // Every child finds no set and races to create it.
      LogFileSemaphore lock;
      if (!lock.open(path, ruxe::kLogFileSemaphoreProjectId)) return 2;
      for (int round = 0; round < kRounds; ++round) {
        if (!lock.wait()) return 3;
        // A read-modify-write that loses counts unless the lock excludes the others.
        const int value = std::atoi(kpstest::readFile(counter).c_str());
        const std::string next = std::to_string(value + 1);
        const int fd = ::open(counter.c_str(), O_WRONLY | O_TRUNC);
        if (fd == -1 ||
            ::write(fd, next.data(), next.size()) != static_cast<ssize_t>(next.size())) {
          return 4;
        }
        ::close(fd);
        lock.post();
      }
      return lock.close() ? 0 : 5;
    }));
  }
  gate.open();
  for (pid_t pid : children) EXPECT_EQ(kpstest::waitChild(pid), 0);
  EXPECT_EQ(kpstest::readFile(counter), std::to_string(kChildren * kRounds));
  EXPECT_EQ(kpstest::semaphoreSetOf(path, ruxe::kLogFileSemaphoreProjectId), -1);
}

TEST_F(LogFileSemaphoreTest, AWriterThatDiesHoldingTheLockReleasesIt) {
  const std::string path = logPath("crash.log");
  LogFileSemaphore survivor;
  ASSERT_TRUE(survivor.open(path, ruxe::kLogFileSemaphoreProjectId));
  EXPECT_EQ(kpstest::runInChild([&] {
              LogFileSemaphore dying;
              if (!dying.open(path, ruxe::kLogFileSemaphoreProjectId) || !dying.wait()) return 2;
              ::_exit(0);  // ends holding the lock, without detaching
              return 0;
            }),
            0);
  // The system gave the lock back and counted the dead process out.
  EXPECT_EQ(::semctl(survivor.semId(), 1, GETVAL), 1);
  EXPECT_EQ(::semctl(survivor.semId(), 0, GETVAL), 1);
  ASSERT_TRUE(survivor.wait());
  survivor.post();
  // So the survivor is the last user and removes the set.
  EXPECT_TRUE(survivor.close());
  EXPECT_EQ(kpstest::semaphoreSetOf(path, ruxe::kLogFileSemaphoreProjectId), -1);
}

TEST_F(LogFileSemaphoreTest, AForkedChildEndingItsInheritedTargetLeavesTheParentsLock) {
  const std::string path = logPath("inherited.log");
  LogTargetDefault target("T");
  ASSERT_TRUE(target.setLogFile("inherited.log", (root_ / "/logs").c_str()));
  ASSERT_TRUE(target.start());
  const int semId = target.semaphoreIdForTesting();
  ASSERT_NE(semId, -1);
  EXPECT_EQ(kpstest::runInChild([&] {
              target.log(30, "", "", "", "", "", "", "from the child", nullptr, true);
              target.stop();  // as the child's exit would
              return 0;
            }),
            0);
  EXPECT_EQ(kpstest::semaphoreSetOf(path, ruxe::kLogFileSemaphoreProjectId), semId);
  target.log(30, "", "", "", "", "", "", "from the parent", nullptr, true);
  const std::vector<std::string> lines = kpstest::readLines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("from the parent"), std::string::npos);
  target.stop();
  EXPECT_EQ(kpstest::semaphoreSetOf(path, ruxe::kLogFileSemaphoreProjectId), -1);
}

TEST_F(LogFileSemaphoreTest, OpenFailsWithoutAKeyPathAndLinesAreDropped) {
  LogFileSemaphore lock;
  EXPECT_FALSE(lock.open(root_ / "/missing/file.log", ruxe::kLogFileSemaphoreProjectId));
  EXPECT_FALSE(lock.wait());
  EXPECT_EQ(lock.semId(), -1);
  EXPECT_TRUE(lock.close());
}

TEST_F(LogFileSemaphoreTest, AWriteLockHeldForEverByAnotherUserNeverHangsAWriter) {
  ruxe::LogTimings quick;
  quick.writeLockWaitMs = 50;
  ruxe::setLogTimingsForTesting(quick);
  const std::string path = logPath("frozen.log");
  const std::string folder = root_ / "/logs";
  // A writer attached before the lock is taken.
  LogTargetDefault early("T");
  ASSERT_TRUE(early.setLogFile("frozen.log", folder.c_str()));
  ASSERT_TRUE(early.start());
  const int semId = early.semaphoreIdForTesting();
  ASSERT_NE(semId, -1);
  // Another user (nobody, when this runs as root) attaches to the 0666 set, takes the write
  // lock and never gives it back.
  Gate release;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = kpstest::forkChild([&] {
    ::close(ready[0]);
    if (kpstest::runningAsRoot()) {
      const passwd* other = ::getpwnam(kpstest::otherUserName().c_str());
      if (other == nullptr || ::setgid(other->pw_gid) != 0 || ::setuid(other->pw_uid) != 0) {
        return 2;
      }
    }
    LogFileSemaphore lock;
    if (!lock.open(path, ruxe::kLogFileSemaphoreProjectId) || !lock.waitWithin(0)) return 3;
    const char byte = 'y';
    if (::write(ready[1], &byte, 1) != 1) return 4;
    release.pass();
    lock.post();
    // Another user may not remove a set root made; then it stays for the next writer.
    (void)lock.close();
    return 0;
  });
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  // Lines are written without the lock and counted, each waiting at most the bound (and once
  // the lock was found stuck, not at all).
  for (int i = 0; i < 3; ++i) {
    const std::string text = "early line " + std::to_string(i);
    early.log(30, "", "", "", "", "", "", text.c_str(), nullptr, true);
  }
  EXPECT_EQ(early.linesWrittenWithoutLock(), 3u);
  // A writer that starts now cannot even attach (the write lock is also the set's guard): its
  // start, its lines and its stop still end.
  {
    LogTargetDefault late("T");
    ASSERT_TRUE(late.setLogFile("frozen.log", folder.c_str()));
    ASSERT_TRUE(late.start());
    late.log(30, "", "", "", "", "", "", "late line", nullptr, true);
    EXPECT_EQ(late.linesWrittenWithoutLock(), 1u);
    late.stop();
  }
  // The early writer detaches without the guard and leaves the set to the holder.
  early.stop();
  EXPECT_EQ(kpstest::semaphoreSetOf(path, ruxe::kLogFileSemaphoreProjectId), semId);
  std::vector<std::string> messages;
  for (const std::string& line : kpstest::readLines(path)) {
    kpstest::ParsedLine parsed;
    ASSERT_TRUE(kpstest::parseLine(line, parsed)) << line;
    messages.push_back(parsed.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"early line 0", "early line 1", "early line 2",
                                                "late line"}));
  release.open();
  EXPECT_EQ(kpstest::waitChild(holder), 0);
  if (!kpstest::runningAsRoot()) {
    // The holder was the last user and removed the set.
    EXPECT_EQ(kpstest::semaphoreSetOf(path, ruxe::kLogFileSemaphoreProjectId), -1);
  }
}

TEST_F(LogFileSemaphoreTest, TheWriterTakesTheLockAgainOnceItIsFree) {
  ruxe::LogTimings quick;
  quick.writeLockWaitMs = 50;
  ruxe::setLogTimingsForTesting(quick);
  const std::string path = logPath("thawed.log");
  LogTargetDefault writer("T");
  ASSERT_TRUE(writer.setLogFile("thawed.log", (root_ / "/logs").c_str()));
  ASSERT_TRUE(writer.start());
  LogFileSemaphore holder;
  ASSERT_TRUE(holder.open(path, ruxe::kLogFileSemaphoreProjectId));
  ASSERT_TRUE(holder.waitWithin(0));
  writer.log(30, "", "", "", "", "", "", "while held", nullptr, true);
  EXPECT_EQ(writer.linesWrittenWithoutLock(), 1u);
  holder.post();
  writer.log(30, "", "", "", "", "", "", "after", nullptr, true);
  // Taken again: the count stays and the lock is free once the line is written.
  EXPECT_EQ(writer.linesWrittenWithoutLock(), 1u);
  EXPECT_EQ(::semctl(holder.semId(), 1, GETVAL), 1);
  EXPECT_TRUE(holder.close());
  writer.stop();
  EXPECT_EQ(kpstest::semaphoreSetOf(path, ruxe::kLogFileSemaphoreProjectId), -1);
}

}  // namespace

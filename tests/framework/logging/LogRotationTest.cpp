// Rotation of the file log target: size limits by level (sparse files), dated backups, the
// banner, pruning of old backups and the "keeplogs" marker, the size-test interval, and that a
// failed copy never empties the live log.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "framework/logging/LogFunctions.h"
#include "framework/logging/LogTargetDefault.h"
#include "framework/logging/LogTimings.h"
#include "tests/framework/logging/LogTestSupport.h"
#include "tests/support/TestRoot.h"

namespace {

namespace fs = std::filesystem;
using ruxe::LogTargetDefault;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Fixture for the rotation tests. Each case gets its own folder under the test root, lays out
// files there, then builds a target with target() and triggers rotation through start(), log() or
// a direct call. The outcome is read back from the disk with names(), backups() and sizeOf(), not
// from the target's own state.
class LogRotationTest : public kpstest::RootTest {
 protected:
  void TearDown() override {
    // The timings are set by a free function and not on a target, so a zero interval left by one
    // case would carry over to the next one in the same process.
    ruxe::setLogTimingsForTesting(ruxe::LogTimings{});
    sets_.removeAll();
  }

  // A fresh folder for one case.
  std::string caseFolder(const std::string& name) {
    const std::string path = root_ / ("/logs/" + name);
    kpstest::makeFolders(path);
    return path;
  }

  // truncate() extends the empty file with a hole, so a 50 MiB log costs almost no disk space or
  // time while st_size still reports the full length. ASSERT_EQ leaves only this helper on
  // failure; the calling test carries on.
  static void makeSparse(const std::string& path, std::uint64_t size) {
    kpstest::writeFile(path, "");
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
  }

  // Returns a target that is configured but not started, so a case can still change the folder
  // before start(). The path is registered after setLogFile() because getPath() is asked for the
  // result. EXPECT_TRUE is used because ASSERT macros need a function returning void.
  std::unique_ptr<LogTargetDefault> target(const std::string& folder, int level) {
    auto made = std::make_unique<LogTargetDefault>("T");
    EXPECT_TRUE(made->setLogFile("VCA.log", folder.c_str()));
    made->setLevel(level);
    sets_.addPath(made->getPath(), ruxe::kLogFileSemaphoreProjectId);
    return made;
  }

  // Walks sub-folders too and lists folders as entries of their own: a file
  // "VelmoDownload/TRW.log" yields both "VelmoDownload" and "VelmoDownload/TRW.log". Paths are
  // relative to the folder, and sorting makes the result independent of directory order. An error
  // ends the walk, with the names found so far returned.
  static std::vector<std::string> names(const std::string& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      found.push_back(it->path().string().substr(folder.size() + 1));
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  static std::vector<std::string> backups(const std::string& folder) {
    // "VCA 2026-12-19 13-05-01.log", or with "_2"... before the extension.
    static const std::string kBackup = "VCA 9999-99-99 99-99-99";
    std::vector<std::string> found;
    for (const std::string& name : names(folder)) {
      // The length test must come first: with a name shorter than four characters, name.size() - 4
      // would wrap round and compare() would throw.
      if (name.size() < kBackup.size() + 4 || name.compare(name.size() - 4, 4, ".log") != 0 ||
          !kpstest::matchesDigits(name.substr(0, kBackup.size()), kBackup)) {
        continue;
      }
      // What lies between the date and the extension. The pattern has 23 characters, so a
      // 29-character name ending in "_2.log" leaves 29 - 4 - 23 = 2 characters, "_2".
      const std::string suffix = name.substr(kBackup.size(), name.size() - 4 - kBackup.size());
      // Accepts no suffix at all, or an underscore followed by digits only. The length test
      // rejects a lone "_", which the digit search would let through because it finds no wrong
      // character.
      if (suffix.empty() || (suffix.size() >= 2 && suffix[0] == '_' &&
                             suffix.find_first_not_of("0123456789", 1) == std::string::npos)) {
        found.push_back(name);
      }
    }
    return found;
  }

  // A missing file also gives 0, so an expected size of 0 does not by itself show that the file
  // exists. lstat() measures a link itself and not what it points to.
  static std::uint64_t sizeOf(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  }

  kpstest::SemaphoreSets sets_;
};

TEST_F(LogRotationTest, RotatesAtTheLimitOfTheTargetsLevel) {
  struct Row {
    const char* label;
    int level;
    std::uint64_t size;
    bool rotates;
  };
  // The limits are inclusive: 20971520 is 20 * 1024 * 1024 and rotates at level 20, while one byte
  // less stays. Level 15 shows that a level between 10 and 20 takes the 10 MiB limit and not one
  // of the larger ones.
  const Row rows[] = {
      {"trace keeps 30 MiB", 10, 30 * kMiB, false},
      {"trace rotates at 50 MiB", 10, 50 * kMiB, true},
      {"debug rotates at exactly 20 MiB", 20, 20971520, true},
      {"debug keeps one byte less", 20, 20971519, false},
      {"level 15 rotates at 10 MiB", 15, 10485760, true},
      {"info keeps one byte less than 10 MiB", 30, 10485759, false},
      {"error rotates at 10 MiB", 50, 10485760, true},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string folder = caseFolder("size" + std::to_string(index++));
    makeSparse(folder + "/VCA.log", row.size);
    auto made = target(folder, row.level);
    // The oversized file has to be in place before this call, since start() makes the first size
    // test.
    ASSERT_TRUE(made->start());
    const std::vector<std::string> found = backups(folder);
    if (!row.rotates) {
      EXPECT_TRUE(found.empty());
      EXPECT_EQ(sizeOf(folder + "/VCA.log"), row.size);
      continue;
    }
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(sizeOf(folder + "/" + found[0]), row.size);
    // The live log is still empty after start(): the banner waits for the first logged line.
    EXPECT_EQ(sizeOf(folder + "/VCA.log"), 0u);
  }
}

TEST_F(LogRotationTest, BannerPrecedesTheFirstLineAfterARotation) {
  // The desktop application's bundle, whose version the banner names.
  const std::string plist =
      root_ / "/Applications/Utilities/Velmo Cirrova/VCA/Cirrova.app/Contents/Info.plist";
  kpstest::writeFile(plist,
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<plist version=\"1.0\"><dict>"
                     "<key>CFBundleShortVersionString</key><string>7.1.2</string>"
                     "</dict></plist>\n");
  struct Row {
    const char* label;
    int level;
    bool bannerShown;
  };
  // The banner lines are at INFO level, so a target set to 30 writes them and one set to 40
  // filters them out. The two test messages use level 50 and pass in both rows.
  const Row rows[] = {{"info target shows the banner", 30, true},
                      {"warn target drops it and clears the flag", 40, false}};
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string folder = caseFolder("banner" + std::to_string(index++));
    makeSparse(folder + "/VCA.log", 10 * kMiB);
    auto made = target(folder, row.level);
    ASSERT_TRUE(made->start());
    made->log(50, "a", "b", "c", "d", "e", "f", "first", nullptr, true);
    // A second line shows that the banner is written once per rotation and not before each line.
    made->log(50, "a", "b", "c", "d", "e", "f", "second", nullptr, true);
    const std::vector<std::string> lines = kpstest::readLines(folder + "/VCA.log");
    std::vector<std::string> messages;
    for (const std::string& line : lines) {
      kpstest::ParsedLine parsed;
      ASSERT_TRUE(kpstest::parseLine(line, parsed)) << line;
      messages.push_back(parsed.message);
      if (parsed.message == "first" || parsed.message == "second") continue;
      EXPECT_EQ(parsed.level, "INFO");
      // Banner lines take the first four fields of the message that set them off and leave the
      // last two empty, although that message had "e" and "f" there.
      EXPECT_EQ(parsed.fields, (std::vector<std::string>{"a", "b", "c", "d", "", ""}));
    }
    if (!row.bannerShown) {
      EXPECT_EQ(messages, (std::vector<std::string>{"first", "second"}));
      continue;
    }
    const std::string rule(78, '*');
    const int bits = static_cast<int>(sizeof(void*) * 8);
    // Seven banner lines plus the two messages.
    ASSERT_EQ(messages.size(), 9u);
    EXPECT_EQ(messages[0], rule);
    EXPECT_EQ(messages[1], "VCA Version: 7.1.2");
    EXPECT_EQ(messages[2], "Bit: " + std::to_string(bits));
    // The locale depends on the machine running the test, so only the prefix and a value after it
    // are checked.
    EXPECT_EQ(messages[3].rfind("OS Locale: ", 0), 0u);
    EXPECT_GT(messages[3].size(), std::string("OS Locale: ").size());
    EXPECT_EQ(messages[4], "OS Name: Mac OS 14.0.0");
    EXPECT_EQ(messages[5], "OS Version: 14.0.0");
    EXPECT_EQ(messages[6], rule);
    EXPECT_EQ(messages[7], "first");
    EXPECT_EQ(messages[8], "second");
  }
}

TEST_F(LogRotationTest, PrunesOldBackupsUnlessKeepLogsAsksToKeepThem) {
  std::string today;
  std::string yesterday;
  std::string older;
  ASSERT_TRUE(ruxe::logGetDateText(today, 0));
  ASSERT_TRUE(ruxe::logGetDateText(yesterday, -1));
  ASSERT_TRUE(ruxe::logGetDateText(older, -3));
  // Dates are computed relative to today because pruning judges backups by their date. The list
  // mixes backups of three days, names that merely start like the log, and unrelated files, one of
  // them in a sub-folder.
  const std::vector<std::string> made = {"VCA " + today + " 00-00-01.log",
                                         "VCA " + today + " 00-00-02.log",
                                         "VCA " + today + " 00-00-03.log",
                                         "VCA " + yesterday + " 10-00-00.log",
                                         "VCA " + yesterday + " 11-00-00.log",
                                         "VCA " + older + " 10-00-00.log",
                                         "VCA.log.old",
                                         "VCAHelper.log",
                                         "other.log",
                                         "VelmoDownload/TRW.log"};
  struct Row {
    const char* label;
    const char* marker;  // null: no marker
    bool keepsAll;
  };
  // The marker must hold exactly "keeplogs"; a trailing newline is enough to make pruning go
  // ahead.
  const Row rows[] = {{"no marker", nullptr, false},
                      {"keeplogs keeps every backup", "keeplogs", true},
                      {"keeplogs with a newline does not", "keeplogs\n", false},
                      {"other content does not", "keep", false}};
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string folder = caseFolder("prune" + std::to_string(index++));
    for (const std::string& name : made) kpstest::writeFile(folder + "/" + name, "old");
    if (row.marker != nullptr) kpstest::writeFile(folder + "/zqu.trace", row.marker);
    makeSparse(folder + "/VCA.log", 10 * kMiB);
    // The local variable hides the member function of the same name from its own initializer
    // onwards, hence this->.
    auto target = this->target(folder, 30);
    ASSERT_TRUE(target->start());
    const std::vector<std::string> fresh = backups(folder);
    // Starts from everything that was laid out and later removes what pruning should take, so an
    // unexpected deletion and an unexpected survivor both make the sets differ.
    std::set<std::string> expected(made.begin(), made.end());
    expected.insert("VCA.log");
    if (row.marker != nullptr) expected.insert("zqu.trace");
    expected.insert("VelmoDownload");
    // The rotation's own backup, dated now.
    std::string own;
    // The new backup is named after the moment of rotation, which the test cannot know beforehand,
    // so it is found as the one backup that was not laid out.
    for (const std::string& name : fresh) {
      if (std::find(made.begin(), made.end(), name) == made.end()) own = name;
    }
    ASSERT_FALSE(own.empty());
    expected.insert(own);
    if (!row.keepsAll) {
      // The live log and the two newest backups of today and yesterday stay; any other file
      // named like the log goes; files with other names stay.
      for (const std::string& name :
           {"VCA " + today + " 00-00-01.log", "VCA " + today + " 00-00-02.log",
            "VCA " + yesterday + " 10-00-00.log", "VCA " + yesterday + " 11-00-00.log",
            "VCA " + older + " 10-00-00.log", std::string("VCA.log.old"),
            std::string("VCAHelper.log")}) {
        // Two backups are kept in total, not two per day. The rotation's own backup and today's
        // 00-00-03 fill both places, so today's earlier two and both of yesterday's go.
        expected.erase(name);
      }
    }
    const std::vector<std::string> left = names(folder);
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), expected);
  }
}

TEST_F(LogRotationTest, DeleteOldBackupsKeepsTheNewestOfTodayAndYesterday) {
  std::string today;
  std::string yesterday;
  ASSERT_TRUE(ruxe::logGetDateText(today, 0));
  ASSERT_TRUE(ruxe::logGetDateText(yesterday, -1));
  struct Row {
    const char* label;
    int keep;
    std::vector<std::string> files;
    std::vector<std::string> left;
  };
  // The expected lists are compared as vectors with the sorted output of names(), so they must be
  // in byte order: a space sorts before a dot, which puts "VCA 2026..." ahead of "VCA.log".
  const Row rows[] = {
      {"yesterday's backups are newest of what is left",
       2,
       {"VCA " + yesterday + " 01-00-00.log", "VCA " + yesterday + " 02-00-00.log",
        "VCA " + yesterday + " 03-00-00.log", "VCA.log"},
       {"VCA " + yesterday + " 02-00-00.log", "VCA " + yesterday + " 03-00-00.log", "VCA.log"}},
      {"keep 1 looks at today only",
       1,
       {"VCA " + yesterday + " 01-00-00.log", "VCA " + today + " 00-00-01.log",
        "VCA " + today + " 00-00-02.log", "VCA.log"},
       {"VCA " + today + " 00-00-02.log", "VCA.log"}},
      {"keep 0 deletes nothing",
       0,
       {"VCA.log.old", "VCA " + yesterday + " 01-00-00.log", "VCA.log"},
       {"VCA " + yesterday + " 01-00-00.log", "VCA.log", "VCA.log.old"}},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string folder = caseFolder("keep" + std::to_string(index++));
    for (const std::string& name : row.files) kpstest::writeFile(folder + "/" + name, "x");
    auto made = target(folder, 30);
    // Called directly on a target that was not started, so no rotation adds a backup of its own
    // and only the pruning rule is tested.
    made->deleteOldBackups(row.keep);
    EXPECT_EQ(names(folder), row.left);
  }
}

TEST_F(LogRotationTest, SizeIsTestedAgainOnlyAfterTheInterval) {
  const std::string folder = caseFolder("interval");
  auto made = target(folder, 30);
  ASSERT_TRUE(made->start());
  // The log grows behind the target's back, after start() has already tested its size. The next
  // line therefore finds a file at the limit but an interval that has not run out.
  ASSERT_EQ(::truncate((folder + "/VCA.log").c_str(), static_cast<off_t>(10 * kMiB)), 0);
  made->log(30, "", "", "", "", "", "", "within the interval", nullptr, true);
  EXPECT_TRUE(backups(folder).empty());

  ruxe::LogTimings quick;
  // With an interval of zero the next log() call tests the size again. TearDown() restores the
  // default timings.
  quick.rotationCheckIntervalSeconds = 0;
  ruxe::setLogTimingsForTesting(quick);
  made->log(30, "", "", "", "", "", "", "after the interval", nullptr, true);
  EXPECT_EQ(backups(folder).size(), 1u);
  std::vector<std::string> messages;
  // The earlier line, "within the interval", moved to the backup with the old contents, so the
  // live log holds only what was written after the rotation.
  for (const std::string& line : kpstest::readLines(folder + "/VCA.log")) {
    kpstest::ParsedLine parsed;
    ASSERT_TRUE(kpstest::parseLine(line, parsed)) << line;
    messages.push_back(parsed.message);
  }
  // Six banner lines (no desktop application installed, so no version line), then the line.
  ASSERT_EQ(messages.size(), 7u);
  EXPECT_EQ(messages.back(), "after the interval");
}

TEST_F(LogRotationTest, FailedCopyNeverEmptiesTheLiveLog) {
  const std::string folder = caseFolder("full");
  const std::string live = folder + "/VCA.log";
  // Ten MiB with real data at the end, so the copy must write past the size limit below.
  makeSparse(live, 10 * kMiB - 4);
  {
    // Appending puts the four bytes after the hole and brings the file to exactly 10 MiB, the
    // limit for level 30, so start() will try to rotate.
    const int fd = ::open(live.c_str(), O_WRONLY | O_APPEND);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(::write(fd, "tail", 4), 4);
    ::close(fd);
  }
  const std::string tail = kpstest::readFile(live).substr(10 * kMiB - 4);
  ASSERT_EQ(tail, "tail");
  // The target is built in the child process, so target() does not register this path and the
  // parent does it here.
  sets_.addPath(live, ruxe::kLogFileSemaphoreProjectId);
  // A file-size limit stands in for a full disk: every write past it fails.
  const int code = kpstest::runInChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // SIGXFSZ is ignored first because its default action would kill the child; with it ignored, a
    // write past the limit fails with an error. The limit is set in the child so that it does not
    // hold for the test process.
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = kMiB;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    LogTargetDefault made("T");
    if (!made.setLogFile("VCA.log", folder.c_str())) return 3;
    made.setLevel(30);
    // A rotation that fails must not stop logging: start() still has to succeed. The distinct exit
    // codes tell which step went wrong.
    if (!made.start()) return 4;
    made.stop();
    return 0;
  });
  ASSERT_EQ(code, 0);
  EXPECT_EQ(sizeOf(live), 10 * kMiB);
  // The size alone would not show lost contents, so the real bytes at the end are compared as
  // well.
  EXPECT_EQ(kpstest::readFile(live).substr(10 * kMiB - 4), "tail");
  // Nothing half-written stays behind.
  EXPECT_TRUE(backups(folder).empty());
}

TEST_F(LogRotationTest, CopyKeepsHolesAndRefusesAnExistingBackup) {
  const std::string folder = caseFolder("copy");
  const std::string source = folder + "/VCA.log";
  makeSparse(source, 4 * kMiB);
  kpstest::writeFile(folder + "/taken.log", "earlier backup");
  struct Row {
    const char* label;
    std::string destination;
    bool ok;
  };
  const Row rows[] = {{"new file", folder + "/copy.log", true},
                      {"existing backup is not overwritten", folder + "/taken.log", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // The second row must return false and leave the destination as it was, which the "earlier
    // backup" check below confirms.
    EXPECT_EQ(ruxe::logCopyFile(source, row.destination), row.ok);
  }
  EXPECT_EQ(sizeOf(folder + "/copy.log"), 4 * kMiB);
  EXPECT_EQ(kpstest::readFile(folder + "/taken.log"), "earlier backup");
  struct stat info {};
  ASSERT_EQ(::stat((folder + "/copy.log").c_str(), &info), 0);
  // st_blocks counts units of 512 bytes. A copy with its holes filled would take 4 MiB, or 8192
  // units; fewer than 2048 units shows that the holes were kept.
  EXPECT_LT(static_cast<std::uint64_t>(info.st_blocks) * 512, kMiB);
}

TEST_F(LogRotationTest, TwoRotationsInOneSecondKeepBothBackups) {
  const std::string folder = caseFolder("twice");
  // The marker turns pruning off, so a missing backup can only mean that one replaced the other.
  kpstest::writeFile(folder + "/zqu.trace", "keeplogs");
  auto made = target(folder, 30);
  ASSERT_TRUE(made->start());
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(::truncate((folder + "/VCA.log").c_str(), static_cast<off_t>(10 * kMiB)), 0);
    // The direct call does not wait for the size-test interval: both rounds rotate straight after
    // start() with the default timings.
    ASSERT_TRUE(made->rotateIfNeeded());
  }
  // Whether or not the second fell in the same second, no backup replaced the other.
  EXPECT_EQ(backups(folder).size(), 2u);
}

// Opening a FIFO normally waits until the other end is opened too, which would hang the logging
// process. The target therefore runs in a child with a time limit, and a hang becomes a failed row
// instead of a stuck test run.
TEST_F(LogRotationTest, AFifoAtTheLogOrTheKeepMarkerNeverBlocks) {
  struct Row {
    const char* label;
    bool fifoAtLog;    // else at the keep marker
    bool beforeSetup;  // the FIFO is there before setLogFile (else swapped in before start)
    int expected;      // the child's exit code
  };
  // Exit codes: 0 refused as it should be, 10 started and rotated past the marker.
  const Row rows[] = {
      {"FIFO at the log's name", true, true, 0},
      {"FIFO swapped in at the log's name before the start", true, false, 0},
      {"FIFO at the keep marker", false, true, 10},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string folder = caseFolder("fifo" + std::to_string(index++));
    const std::string log = folder + "/VCA.log";
    std::string old;
    ASSERT_TRUE(ruxe::logGetDateText(old, -3));
    if (row.fifoAtLog) {
      if (row.beforeSetup) {
        ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0);
      }
    } else {
      // A log at the limit makes start() rotate and prune, and pruning is what looks at the keep
      // marker.
      makeSparse(log, 10 * kMiB);
      kpstest::writeFile(folder + "/VCA " + old + " 10-00-00.log", "old");
      ASSERT_EQ(::mkfifo((folder + "/zqu.trace").c_str(), 0666), 0);
    }
    sets_.addPath(folder, ruxe::kLogFileSemaphoreProjectId);
    const auto body = [&] {
      LogTargetDefault made("T");
      const bool set = made.setLogFile("VCA.log", folder.c_str());
      // With the FIFO already there, refusal by setLogFile() is the right result, so false maps to
      // 0 and acceptance to 1.
      if (row.fifoAtLog && row.beforeSetup) return set ? 1 : 0;
      if (!set) return 2;
      if (row.fifoAtLog) {
        ::unlink(log.c_str());
        // The name was acceptable during setLogFile() and turns into a FIFO only now, so start()
        // has to check again and refuse.
        if (::mkfifo(log.c_str(), 0666) != 0) return 3;
        return made.start() ? 4 : 0;
      }
      if (!made.start()) return 5;
      made.log(30, "", "", "", "", "", "", "after", nullptr, true);
      made.stop();
      return 10;
    };
    const int code = kpstest::runInChildWithin(body, std::chrono::milliseconds(10000));
    EXPECT_EQ(code, row.expected) << "-2: the child blocked";
    // The one backup left is the rotation's own; the one from three days ago was pruned.
    if (!row.fifoAtLog) {
      // Not a regular file, so not a request to keep: the old backup went.
      EXPECT_EQ(backups(folder).size(), 1u);
      EXPECT_FALSE(fs::exists(folder + "/VCA " + old + " 10-00-00.log"));
    }
  }
}

TEST_F(LogRotationTest, PruningNeverDeletesThroughAFolderSwappedForALink) {
  // The console user owns the log folder: a sub-folder named like the log holds files named like
  // those of another folder, and is swapped for a link to that folder while the pruning walks
  // it, again and again.
  constexpr int kFiles = 1000;
  // The swap has to fall within the walk to matter, so many files and several rounds make that
  // overlap likely.
  constexpr int kRounds = 5;
  const std::string folder = caseFolder("swap");
  const std::string outside = root_ / "/elsewhere";
  const std::string sub = folder + "/VCAsub";
  // The names match those created in the sub-folder, f0 to f999, so a deletion that went through
  // the link would hit a real file here and show in the final count.
  for (int i = 0; i < kFiles; ++i) kpstest::writeFile(outside + "/f" + std::to_string(i), "keep");
  // Commands to the swapper: 'p' pauses it with the real folder in place (answered with 'y'),
  // any next byte resumes it; closing the pipe ends it.
  int command[2];
  int answer[2];
  ASSERT_EQ(::pipe(command), 0);
  ASSERT_EQ(::pipe(answer), 0);
  kpstest::makeFolders(sub);
  // The child closes its copy of the command pipe's write end; otherwise its own copy would keep
  // the pipe open and it would not see the end when the parent closes it.
  const pid_t swapper = kpstest::forkChild([&] {
    ::close(command[1]);
    ::close(answer[0]);
    const std::string real = folder + "/VCAsub.real";
    const std::string link = folder + "/VCAsub.link";
    for (;;) {
      pollfd check{command[0], POLLIN, 0};
      // The zero timeout lets the swapping go on when there is no command. A closed pipe also
      // makes poll() return, and the read then gets 0 bytes and ends the loop.
      if (::poll(&check, 1, 0) > 0) {
        char byte = 0;
        if (::read(command[0], &byte, 1) != 1) break;
        const char ok = 'y';
        if (::write(answer[1], &ok, 1) != 1) break;
        // Blocks until the parent sends the resume byte, which holds the real folder in place
        // while the parent fills it. Each pass of the loop ends with that folder back under its
        // own name, so a pause at the top finds it there.
        if (::read(command[0], &byte, 1) != 1) break;
      }
      // Folder out, link in, and back: the walk meets either at any moment.
      (void)::symlink(outside.c_str(), link.c_str());
      (void)::rename(sub.c_str(), real.c_str());
      (void)::rename(link.c_str(), sub.c_str());
      (void)::rename(sub.c_str(), link.c_str());
      (void)::rename(real.c_str(), sub.c_str());
      (void)::unlink(link.c_str());
    }
    return 0;
  });
  ::close(command[0]);
  ::close(answer[1]);
  auto made = target(folder, 30);
  for (int round = 0; round < kRounds; ++round) {
    const char pause = 'p';
    char ok = 0;
    ASSERT_EQ(::write(command[1], &pause, 1), 1);
    // Waiting for the answer is essential: without it the writes below could go through the link
    // and overwrite the outside files.
    ASSERT_EQ(::read(answer[0], &ok, 1), 1);
    for (int i = 0; i < kFiles; ++i) kpstest::writeFile(sub + "/f" + std::to_string(i), "x");
    const char resume = 'r';
    ASSERT_EQ(::write(command[1], &resume, 1), 1);
    // Runs while the swapper is moving again, so the walk can meet the folder, the link or nothing
    // at that name.
    made->deleteOldBackups(2);
  }
  ::close(command[1]);
  // The pipe must be closed before this wait, because its end is what makes the swapper leave its
  // loop.
  EXPECT_EQ(kpstest::waitChild(swapper), 0);
  ::close(answer[0]);
  int left = 0;
  for (int i = 0; i < kFiles; ++i) left += fs::exists(outside + "/f" + std::to_string(i)) ? 1 : 0;
  EXPECT_EQ(left, kFiles);
}

}  // namespace

// The engine log: TRW.log under the simulated root's console user, its level markers, one
// logger however many first uses, reopening after a close, and safe log folders.

#include "download_engine/DleLog.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/logging/LogManager.h"
#include "tests/download_engine/DleTestFixture.h"

namespace {

namespace fs = std::filesystem;

// Drives the process-wide engine logger through its free functions, then judges the outcome by
// reading TRW.log back or by counting the targets registered under the engine's logger name. The
// path helpers rebuild the expected location under the simulated root, independently of the
// engine. Because the logger outlives a single test body, the tests rely on the base fixture
// closing it afterwards, and several close it themselves to exercise reopening. Some tests open
// the log with an explicit init and others let the first log call do it.
class DleLogTest : public hfqtest::DleTest {
 protected:
  std::string home() const { return root_.path() + "/Users/" + root_.userName(); }
  std::string logFolder() const { return home() + "/Library/Logs/Cirrova/VCA/VelmoDownload"; }
  std::string logFile() const { return logFolder() + "/TRW.log"; }
  // Counts what LogManager holds for the engine's name, so a duplicate or leaked target shows up
  // as a number: 1 is expected while the log is open, 0 after a close or a refused opening.
  std::size_t registeredTargets() const {
    return ruxe::LogManager::getInstance()->targetsOf(hfq::kEngineLoggerName).size();
  }
};

TEST_F(DleLogTest, WritesUnderTheConsoleUsersLogFolder) {
  hfq::initEngineLogger();
  EXPECT_EQ(hfq::engineLogFolder(), logFolder());
  hfq::dleInfo("engine info line %d", 42);
  hfq::dleWarn("engine warn line");
  hfq::dleError("engine error line");
  hfq::dleTrace("engine trace line");
  // The file is read while the logger is still open, so each line must be on disk by the time its
  // log call has returned.
  const std::string text = kpstest::readFile(logFile());
  EXPECT_NE(text.find("engine info line 42"), std::string::npos) << text;
  EXPECT_NE(text.find("engine warn line"), std::string::npos);
  EXPECT_NE(text.find("engine error line"), std::string::npos);
  EXPECT_EQ(text.find("engine trace line"), std::string::npos);  // INFO unless a marker says so
  EXPECT_FALSE(hfq::dleLogEnabled(ruxe::kLogLevelTrace));
  EXPECT_TRUE(hfq::dleLogEnabled(ruxe::kLogLevelInfo));
}

TEST_F(DleLogTest, MarkersRaiseTheLevel) {
  struct Case {
    const char* marker;
    bool traceShown;
  };
  static const Case kCases[] = {
      {"TRW.trace", true}, {"zqu.trace", true}, {"TRW.debug", false}, {"other.trace", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.marker);
    const std::string marker = home() + "/Library/Logs/" + c.marker;
    // The marker is written empty, so its name alone has to decide the level.
    kpstest::writeFile(marker, "");
    hfq::initEngineLogger();
    EXPECT_EQ(hfq::dleLogEnabled(ruxe::kLogLevelTrace), c.traceShown);
    // The log file is shared by the rounds and appended to, so the text carries the marker's name;
    // otherwise the TRW.debug round would find the trace line of an earlier round.
    const std::string line = std::string("trace with marker ") + c.marker;
    hfq::dleTrace("%s", line.c_str());
    EXPECT_EQ(kpstest::readFile(logFile()).find(line) != std::string::npos, c.traceShown);
    // The next round's init has to look at the markers afresh, which needs a closed logger and the
    // old marker gone.
    hfq::closeEngineLogger();
    fs::remove(marker);
  }
}

TEST_F(DleLogTest, OneLoggerAcrossInitsAndFirstUses) {
  hfq::initEngineLogger();
  ruxe::AbstractLogger* first = hfq::getEngineLogger();
  hfq::initEngineLogger();
  EXPECT_EQ(hfq::getEngineLogger(), first);
  EXPECT_EQ(registeredTargets(), 1u);
  hfq::closeEngineLogger();
  EXPECT_EQ(registeredTargets(), 0u);

  // Many threads logging first at the same moment make one logger and one target.
  std::vector<std::thread> threads;
  // The close above leaves no logger, so the eight threads race to create it.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i]() { hfq::dleInfo("first use from thread %d", i); });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(registeredTargets(), 1u);
  const std::string text = kpstest::readFile(logFile());
  for (int i = 0; i < 8; ++i) {
    EXPECT_NE(text.find("first use from thread " + std::to_string(i)), std::string::npos) << i;
  }
}

TEST_F(DleLogTest, LoggingAfterCloseReopensAndAppends) {
  hfq::dleInfo("before close");
  hfq::closeEngineLogger();
  // With the folders gone, reopening must create them again. The later close leaves the file in
  // place, so the third opening must append to it.
  fs::remove_all(home() + "/Library/Logs/Cirrova");
  hfq::dleInfo("after close");
  EXPECT_EQ(registeredTargets(), 1u);
  const std::string text = kpstest::readFile(logFile());
  EXPECT_NE(text.find("after close"), std::string::npos);
  hfq::closeEngineLogger();
  hfq::dleInfo("third opening");
  const std::string again = kpstest::readFile(logFile());
  EXPECT_NE(again.find("after close"), std::string::npos);
  EXPECT_NE(again.find("third opening"), std::string::npos);
}

TEST_F(DleLogTest, FoldersBelongToTheConsoleUserAndAreNotWorldWritable) {
  hfq::initEngineLogger();
  const std::string folders[] = {home() + "/Library/Logs/Cirrova",
                                 home() + "/Library/Logs/Cirrova/VCA", logFolder()};
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    // lstat does not follow links, so a link in place of a folder would fail the directory check.
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & S_IWOTH, 0u);
    EXPECT_EQ(info.st_uid, ::geteuid());
  }
}

// Without a console user the process's own home receives the log; owners stay as they are.
TEST_F(DleLogTest, NoConsoleUserUsesTheProcessHome) {
  ::setenv("KPS_CONSOLE_USER", "no-such-console-user-kps", 1);
  // No init comes first: this call opens the log itself.
  hfq::dleInfo("line without a console user");
  EXPECT_NE(kpstest::readFile(logFile()).find("line without a console user"), std::string::npos);
  EXPECT_EQ(hfq::engineLogFolder(), "");
  EXPECT_FALSE(fs::exists(root_.path() + "/Users/no-such-console-user-kps"));
}

// A planted link in the log path is never followed: nothing is written where it points.
TEST_F(DleLogTest, LinkInTheLogPathIsRefused) {
  kpstest::makeFolders(home() + "/Library/Logs");
  kpstest::makeFolders(root_.path() + "/elsewhere");
  fs::create_directory_symlink(root_.path() + "/elsewhere", home() + "/Library/Logs/Cirrova");
  hfq::initEngineLogger();
  hfq::dleError("line that has nowhere to go");
  // VCA is the first folder that would appear behind the link if it were followed.
  EXPECT_FALSE(fs::exists(root_.path() + "/elsewhere/VCA"));
  EXPECT_TRUE(fs::is_empty(root_.path() + "/elsewhere"));
  EXPECT_EQ(registeredTargets(), 0u);
}

}  // namespace

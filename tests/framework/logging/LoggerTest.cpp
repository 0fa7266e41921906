// The library's process-wide Logger (each case in a child process, since the logger is made once
// per process), the framework's ruxe::Logger and the LogManager registry.

#include "framework/logging/Logger.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/logging/LogManager.h"
#include "framework/logging/LogTargetDefault.h"
#include "tests/framework/logging/LogTestSupport.h"
#include "tests/support/TestRoot.h"

namespace {

using kpstest::ParsedLine;

// The parent process never calls Logger::getInstance() itself. It only reads the file the child
// leaves behind, so each run starts with a new logger.
class LoggerTest : public kpstest::RootTest {
 protected:
  void TearDown() override { sets_.removeAll(); }

  std::string libraryLog() { return kpstest::defaultLogFolder(root_) + "/VCA.log"; }

  // Runs body with the library's Logger in a child that ends through exit(), so the logger is
  // destroyed as at the end of a real process; returns the parsed lines of VCA.log.
  std::vector<ParsedLine> runLogger(const std::function<void(Logger&)>& body) {
    // The lambda captures by reference, which works across the process boundary only for reading:
    // what the body changes in the child is not seen by the parent. Results come back through the
    // log file and the exit code.
    const int code = kpstest::runInChild([&] {
      body(*Logger::getInstance());
      // exit() runs the destructors of static objects, which _exit() would skip. The return after
      // it is not reached and only gives the lambda its int result.
      std::exit(0);
      return 0;
    });
    EXPECT_EQ(code, 0);
    std::vector<ParsedLine> parsed;
    for (const std::string& line : kpstest::readLines(libraryLog())) {
      ParsedLine one;
      // A line that does not parse fails the test but is still added, so the counts in the tests
      // match the lines in the file.
      EXPECT_TRUE(kpstest::parseLine(line, one)) << line;
      parsed.push_back(one);
    }
    // The last user of the file's lock removed it when the logger went.
    EXPECT_EQ(kpstest::semaphoreSetOf(libraryLog(), ruxe::kLogFileSemaphoreProjectId), -1);
    // The set should be gone by now. Its path is recorded all the same, so that a set left by a
    // failing run is removed at the end of the test.
    sets_.addPath(libraryLog(), ruxe::kLogFileSemaphoreProjectId);
    return parsed;
  }

  static std::vector<std::string> messages(const std::vector<ParsedLine>& lines) {
    std::vector<std::string> out;
    for (const ParsedLine& line : lines) out.push_back(line.message);
    return out;
  }

  kpstest::SemaphoreSets sets_;
};

TEST_F(LoggerTest, WritesNothingBeforeVerbosityThenTheVerbosityLines) {
  const std::vector<ParsedLine> lines = runLogger([](Logger& logger) {
    // Calls that take a category write nothing until setVerbosity() has enabled their level.
    logger.logInfo("KPS", "before %d", 0);
    logger.setVerbosity(4, "KPS", nullptr);
    logger.logInfo("KPS", "after %d", 1);
    logger.logDebug("KPS", "debug is below info");
    // The argument itself contains "%d". It must come out as it is, which shows that the expanded
    // message is not used as a format a second time.
    logger.logWarn("KPS", "Failed to open %s", "/p%d/x");
    (void)logger.flush();
  });
  EXPECT_EQ(messages(lines), (std::vector<std::string>{"Build Version - 4.3.0.256",
                                                       "Logging Level verbosity Set  to 4",
                                                       "after 1", "Failed to open /p%d/x"}));
  ASSERT_EQ(lines.size(), 4u);
  // The third field is the category given to setVerbosity() and the fourth is the category of the
  // call. Here both are KPS.
  EXPECT_EQ(lines[0].fields, (std::vector<std::string>{"", "ZQU", "KPS", "KPS", "", ""}));
  EXPECT_EQ(lines[2].level, "INFO");
  EXPECT_EQ(lines[2].fields, (std::vector<std::string>{"", "ZQU", "KPS", "KPS", "", ""}));
  EXPECT_EQ(lines[3].level, "WARN");
  // The logger made the process's own "Library/Logs" for its user alone.
  struct stat info {};
  ASSERT_EQ(::lstat((root_ / ("/Users/" + root_.userName() + "/Library/Logs")).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

TEST_F(LoggerTest, WithoutACategoryVerbosityWritesNoLines) {
  const std::vector<ParsedLine> lines = runLogger([](Logger& logger) {
    // A null category still enables the levels, so the next line is written, but the two verbosity
    // lines are left out.
    logger.setVerbosity(4, nullptr, nullptr);
    logger.logInfo("KPS", "after");
    logger.logInfo(nullptr, "no category, no line");
    logger.setVerbosity(4, "KPS-Uninstall", nullptr);
    logger.logInfo("KPS-Uninstall", "cleaner");
  });
  EXPECT_EQ(messages(lines),
            (std::vector<std::string>{"after", "Build Version - 4.3.0.256",
                                      "Logging Level verbosity Set  to 4", "cleaner"}));
  ASSERT_EQ(lines.size(), 4u);
  // The third field is empty because setVerbosity() had no category at that point, while the
  // fourth comes from the logInfo() call.
  EXPECT_EQ(lines[0].fields, (std::vector<std::string>{"", "ZQU", "", "KPS", "", ""}));
  EXPECT_EQ(lines[3].fields,
            (std::vector<std::string>{"", "ZQU", "KPS-Uninstall", "KPS-Uninstall", "", ""}));
}

TEST_F(LoggerTest, VerbositySetsTheLevelAndOnlyEverEnablesFlags) {
  struct Row {
    const char* label;
    std::vector<int> verbosities;
    std::vector<std::string> expected;
  };
  // Two gates decide: a flag for each level, which is never switched off again, and the level of
  // the file, which follows the last valid verbosity. After 6 then 1 the flags still let "error"
  // through, but the file now takes only "fatal". With 9 the file keeps its starting level of
  // info, so "trace" and "debug" are missing.
  const Row rows[] = {
      {"verbosity 2 writes errors, no verbosity lines", {2}, {"error", "fatal"}},
      {"verbosity 6 writes everything",
       {6},
       {"Build Version - 4.3.0.256", "Logging Level verbosity Set  to 6", "trace", "debug", "info",
        "warn", "error", "fatal"}},
      {"6 then 1: flags stay, the file's level drops the rest",
       {6, 1},
       {"Build Version - 4.3.0.256", "Logging Level verbosity Set  to 6", "fatal"}},
      {"out of range keeps the level but writes the lines",
       {9},
       {"Build Version - 4.3.0.256", "Logging Level verbosity Set  to 9", "info", "warn", "error",
        "fatal"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Each child appends to the same file, so the previous row's lines have to go first. On the
    // first row there is no file, and the failure is ignored.
    std::remove(libraryLog().c_str());
    const std::vector<ParsedLine> lines = runLogger([&](Logger& logger) {
      for (int verbosity : row.verbosities) logger.setVerbosity(verbosity, "KPS", nullptr);
      logger.logTrace("KPS", "trace");
      logger.logDebug("KPS", "debug");
      logger.logInfo("KPS", "info");
      logger.logWarn("KPS", "warn");
      logger.logError("KPS", "error");
      logger.logFatal("KPS", "fatal");
    });
    EXPECT_EQ(messages(lines), row.expected);
  }
}

TEST_F(LoggerTest, CutsMessagesAfterMaskingCredentials) {
  const std::string longText(2000, 'x');
  const std::string secret = "<password>" + std::string(1100, 's') + "</password>";
  const std::vector<ParsedLine> lines = runLogger([&](Logger& logger) {
    // Verbosity 2 writes no verbosity lines, so lines[0] is the first message logged below.
    logger.setVerbosity(2, "KPS", nullptr);
    logger.logError("KPS", "%s", longText.c_str());
    // Had the cut come first and taken the closing tag with it, the element would no longer be
    // complete and the value would stay readable.
    logger.logError("KPS", "%s", secret.c_str());
    // The tags are in the format and the value is an argument, so masking has to work on the
    // expanded text.
    logger.logError("KPS", "<proxyusername>%s</proxyusername>", "alice");
  });
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, std::string(Logger::kMaxMessageChars, 'x'));
  EXPECT_EQ(lines[1].message, "<password>****</password>");
  EXPECT_EQ(lines[2].message, "<proxyusername>****</proxyusername>");
}

TEST_F(LoggerTest, InterfaceCallsWriteAtTheFilesLevelBeforeVerbosity) {
  const std::vector<ParsedLine> lines = runLogger([](Logger& logger) {
    // Calls through the base class do not wait for setVerbosity(). They pass only the level filter
    // of the file, which starts at info, so the debug call below is dropped.
    ruxe::AbstractLogger* generic = &logger;
    generic->info("info %d", 1);
    // With two strings the first one is the context and lands in the fifth field. The third and
    // fourth stay empty, as no category is given.
    generic->warn("Class::method", "warn %s", "w");
    // Level 35 lies above info, so it is written, but it has no name of its own and shows as ALL.
    // "FileUtils" goes to the sixth field.
    generic->log(35, nullptr, "FileUtils", "between");
    generic->debug("dropped at info");
    generic->logWarn("KPS", "Ctx::m", "three-part warn");
    // The whole message is replaced by a fixed text and shown as WARN, although the call was made
    // at info.
    generic->info("token eyJhbGc.eyJzdWI.sig");
  });
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(messages(lines),
            (std::vector<std::string>{"info 1", "warn w", "between", "three-part warn",
                                      "Found access/device token. Log skipped."}));
  EXPECT_EQ(lines[1].fields, (std::vector<std::string>{"", "ZQU", "", "", "Class::method", ""}));
  EXPECT_EQ(lines[2].level, "ALL");
  EXPECT_EQ(lines[2].fields, (std::vector<std::string>{"", "ZQU", "", "", "", "FileUtils"}));
  EXPECT_EQ(lines[3].fields, (std::vector<std::string>{"", "ZQU", "", "KPS", "Ctx::m", ""}));
  EXPECT_EQ(lines[4].level, "WARN");
}

TEST_F(LoggerTest, LevelMarkerIsReadWhenTheLevelIsSet) {
  const std::string logs = kpstest::logsFolder(root_);
  kpstest::makeFolders(logs);
  kpstest::writeFile(logs + "/VCA.trace", "");
  const std::vector<ParsedLine> lines = runLogger([](Logger& logger) {
    // Verbosity 4 asks for info, and the marker lowers that to trace. The trace call must then
    // pass the flag for its level as well as the file's level.
    logger.setVerbosity(4, "KPS", "Sub");
    logger.logTrace("KPS", "trace through the marker");
  });
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].message, "trace through the marker");
  EXPECT_EQ(lines[2].level, "TRACE");
  // The third argument of setVerbosity() becomes the first field, which is empty when null is
  // passed.
  EXPECT_EQ(lines[2].fields, (std::vector<std::string>{"Sub", "ZQU", "KPS", "KPS", "", ""}));
}

TEST_F(LoggerTest, ThreadsMixingBothKindsOfCallsWriteWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 200;
  const std::vector<ParsedLine> lines = runLogger([&](Logger& logger) {
    logger.setVerbosity(4, "KPS", nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the threads run. The
      // logger is shared by reference, which is the point of the test.
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < kLinesPerThread; ++i) {
          if (i % 2 == 0) {
            // Even lines use the category call with a value to mask, odd lines use the interface
            // call, so both paths write to the file at the same time.
            logger.logInfo("KPS", "thread %d line %d <user>u%d</user>", t, i, i);
          } else {
            static_cast<ruxe::AbstractLogger&>(logger).info("thread %d line %d", t, i);
          }
        }
      });
    }
    // Verbosity changes while others log must be safe too.
    logger.setVerbosity(4, "KPS", "Main");
    // The threads must be joined before the body returns: destroying a joinable std::thread ends
    // the process, and the logger goes away at exit().
    for (std::thread& thread : threads) thread.join();
  });
  int written = 0;
  for (const ParsedLine& line : lines) {
    // The verbosity lines are skipped. They come from two setVerbosity() calls and are not part of
    // the count.
    if (line.message.rfind("thread ", 0) != 0) continue;
    ++written;
    EXPECT_EQ(line.message.find("<user>u"), std::string::npos) << line.message;
  }
  // 8 threads with 200 lines each make 1600. Lost lines show up here, and lines mixed into each
  // other fail to parse in runLogger().
  EXPECT_EQ(written, kThreads * kLinesPerThread);
}

// A real file target that records its starts, stops and lines.
class RecordingTarget : public ruxe::LogTargetDefault {
 public:
  // The journal is not owned and must outlive the target. Several targets share one, which is how
  // the order of writes between them can be seen.
  RecordingTarget(const char* name, std::vector<std::string>* journal, std::string tag)
      : LogTargetDefault(name), journal_(journal), tag_(std::move(tag)) {}
  bool start() override {
    // The call is counted before the real start, so a start that fails counts as well.
    ++starts;
    return LogTargetDefault::start();
  }
  bool stop() override {
    ++stops;
    return LogTargetDefault::stop();
  }
  void writeLine(const std::string& line) override {
    // The message is what follows the last separator, whose length is 3, so the line ending "|
    // hello pair" is recorded as "hello pair". A message that contains " | " itself would lose its
    // front part.
    journal_->push_back(tag_ + ":" + line.substr(line.rfind(" | ") + 3));
    LogTargetDefault::writeLine(line);
  }
  int starts = 0;
  int stops = 0;

 private:
  std::vector<std::string>* journal_;
  std::string tag_;
};

// These tests run in the test process itself and share one LogManager, so each test unregisters
// what it registered.
class LogManagerTest : public kpstest::RootTest {
 protected:
  void TearDown() override { sets_.removeAll(); }

  // The target is returned with its file set but not started, because registerTarget() does the
  // starting. The tag names both the file and the journal entries, so two targets can have the
  // same name.
  std::unique_ptr<RecordingTarget> target(const char* name, const std::string& tag) {
    auto made = std::make_unique<RecordingTarget>(name, &journal_, tag);
    const std::string folder = root_ / "/logs";
    kpstest::makeFolders(folder);
    EXPECT_TRUE(made->setLogFile((tag + ".log").c_str(), folder.c_str()));
    sets_.addPath(made->getPath(), ruxe::kLogFileSemaphoreProjectId);
    return made;
  }

  std::vector<std::string> journal_;
  kpstest::SemaphoreSets sets_;
};

TEST_F(LogManagerTest, RegisteringTwiceStartsTwiceWithOneReference) {
  ruxe::LogManager* manager = ruxe::LogManager::getInstance();
  auto one = target("twice", "one");
  ASSERT_TRUE(manager->registerTarget(one.get()));
  // Registering again starts the target once more but adds neither a list entry nor a reference,
  // so a single unregister call is enough to stop it and take it out.
  ASSERT_TRUE(manager->registerTarget(one.get()));
  EXPECT_EQ(one->starts, 2);
  EXPECT_EQ(one->getRefCount(), 1);
  EXPECT_EQ(manager->targetsOf("twice").size(), 1u);
  EXPECT_TRUE(manager->unregisterTarget(one.get()));
  EXPECT_EQ(one->stops, 1);
  EXPECT_EQ(one->getRefCount(), 0);
  EXPECT_TRUE(manager->targetsOf("twice").empty());
  // One stop is enough to remove the file's semaphore set, even after two starts.
  EXPECT_EQ(kpstest::semaphoreSetOf(one->getPath(), ruxe::kLogFileSemaphoreProjectId), -1);
}

TEST_F(LogManagerTest, LinesReachEveryTargetOfTheNameInRegistrationOrder) {
  ruxe::LogManager* manager = ruxe::LogManager::getInstance();
  auto first = target("pair", "first");
  auto second = target("pair", "second");
  auto other = target("other", "other");
  // "second" is registered first, so the expected order can only come from registration and not
  // from creation or from the tags.
  ASSERT_TRUE(manager->registerTarget(second.get()));
  ASSERT_TRUE(manager->registerTarget(first.get()));
  ASSERT_TRUE(manager->registerTarget(other.get()));
  ruxe::Logger logger("pair");
  logger.info("hello %s", "pair");
  // A name without targets and a null name are both accepted, and the line goes nowhere.
  manager->dispatchText("nobody", 30, "", "", "", "", "", "", "ignored");
  manager->dispatchText(nullptr, 30, "", "", "", "", "", "", "ignored");
  EXPECT_EQ(journal_, (std::vector<std::string>{"second:hello pair", "first:hello pair"}));
  // The manager is given plain pointers, so each target must be unregistered before its unique_ptr
  // destroys it at the end of the test.
  for (auto* made : {first.get(), second.get(), other.get()}) {
    EXPECT_TRUE(manager->unregisterTarget(made));
  }
}

TEST_F(LogManagerTest, UnregisterResults) {
  ruxe::LogManager* manager = ruxe::LogManager::getInstance();
  auto registered = target("known", "known");
  auto stranger = target("known", "stranger");
  auto unknown = target("never", "never");
  ASSERT_TRUE(manager->registerTarget(registered.get()));
  struct Row {
    const char* label;
    ruxe::LogTargetBase* target;
    bool result;
  };
  // A name the manager does not know counts as success, while a known name whose list lacks the
  // target is a failure. The registered target comes last so that "known" still has an entry when
  // the stranger is tried.
  const Row rows[] = {{"null target", nullptr, false},
                      {"name never registered", unknown.get(), true},
                      {"name known, target not in its list", stranger.get(), false},
                      {"registered target", registered.get(), true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(manager->unregisterTarget(row.target), row.result);
  }
  // Targets that were never registered must not be stopped, whichever result the call returned.
  EXPECT_EQ(unknown->stops, 0);
  EXPECT_EQ(stranger->stops, 0);
  EXPECT_EQ(registered->stops, 1);
  EXPECT_FALSE(manager->registerTarget(nullptr));
}

}  // namespace

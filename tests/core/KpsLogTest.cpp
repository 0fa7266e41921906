// The KPS log's one front end (kps::log): its lines reach VCA.log under the category "KPS" with
// the message as data, credentials are masked before the Logger cuts a line, and the framework
// components get the same logger. Each case runs in a child process, since the process-wide
// Logger is made once per process.

#include "core/KpsLog.h"

#include <gtest/gtest.h>

#include <cstdarg>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "framework/logging/LogFileSemaphore.h"
#include "framework/logging/Logger.h"
#include "tests/framework/logging/LogTestSupport.h"
#include "tests/support/TestRoot.h"

namespace {

using kpstest::ParsedLine;

class KpsLogTest : public kpstest::RootTest {
 protected:
  void TearDown() override { sets_.removeAll(); }

  std::string libraryLog() { return kpstest::defaultLogFolder(root_) + "/VCA.log"; }

  // Runs body in a child that ends through exit(), then parses VCA.log.
  std::vector<ParsedLine> run(const std::function<void()>& body) {
    const int code = kpstest::runInChild([&] {
      body();
      std::exit(0);
      return 0;
    });
    EXPECT_EQ(code, 0);
    std::vector<ParsedLine> parsed;
    for (const std::string& line : kpstest::readLines(libraryLog())) {
      ParsedLine one;
      EXPECT_TRUE(kpstest::parseLine(line, one)) << line;
      parsed.push_back(one);
    }
    sets_.addPath(libraryLog(), ruxe::kLogFileSemaphoreProjectId);
    return parsed;
  }

  kpstest::SemaphoreSets sets_;
};

TEST_F(KpsLogTest, LinesCarryTheCategoryAndTheMessageAsData) {
  const std::vector<ParsedLine> lines = run([] {
    kps::log::info("before the verbosity");
    kps::log::setExportVerbosity();
    // Format characters inside an argument stay text.
    kps::log::warn("Failed to open %s", "/Users/a/100%s%n%d/kps.db");
    kps::log::debug("below the export verbosity");
    kps::log::fatal("code %d", 62);
    kps::log::flush();
  });
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].message, "Build Version - 4.3.0.256");
  EXPECT_EQ(lines[2].level, "WARN");
  EXPECT_EQ(lines[2].message, "Failed to open /Users/a/100%s%n%d/kps.db");
  EXPECT_EQ(lines[2].fields, (std::vector<std::string>{"", "ZQU", "KPS", "KPS", "", ""}));
  EXPECT_EQ(lines[3].level, "FATAL");
  EXPECT_EQ(lines[3].message, "code 62");
}

// A secret that straddles the Logger's cut: formatting into a buffer of the Logger's size first
// would cut off the closing tag and leave the start of the value in clear.
TEST_F(KpsLogTest, SecretAcrossTheCutIsMaskedBeforeTheCut) {
  const std::string secret = "<password>" + std::string(1100, 's') + "</password>";
  const std::string longText(2000, 'x');
  const std::vector<ParsedLine> lines = run([&] {
    kps::log::setExportVerbosity();
    kps::log::error("login %s", secret.c_str());
    kps::log::error("%s", longText.c_str());
  });
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2].message, "login <password>****</password>");
  EXPECT_EQ(lines[3].message, std::string(Logger::kMaxMessageChars, 'x'));
}

// A line under another category through the same front end, as the cleaner tools write.
void errorIn(const char* category, const char* format, ...) KPS_PRINTF_FORMAT(2, 3);
void errorIn(const char* category, const char* format, ...) {
  va_list args;
  va_start(args, format);
  kps::log::vlogIn(category, ruxe::kLogLevelError, format, args);
  va_end(args);
}

TEST_F(KpsLogTest, OtherCategoriesAreMaskedBeforeTheCutToo) {
  const std::string secret = "<password>" + std::string(1100, 's') + "</password>";
  const std::vector<ParsedLine> lines = run([&] {
    kps::log::setExportVerbosity();
    errorIn("KPS-Uninstall", "login %s", secret.c_str());
  });
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().message, "login <password>****</password>");
}

TEST_F(KpsLogTest, FrameworkComponentsWriteThroughTheSameLogger) {
  const std::vector<ParsedLine> lines = run([] {
    ruxe::AbstractLogger* framework = kps::log::frameworkLogger();
    // A failure here ends the child with a code the parent sees.
    if (framework != static_cast<ruxe::AbstractLogger*>(Logger::getInstance())) std::exit(3);
    framework->log(ruxe::kLogLevelWarn, "", ruxe::kLogDetailXMLParser, "query %s", "/a");
  });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "query /a");
  EXPECT_EQ(lines[0].fields, (std::vector<std::string>{"", "ZQU", "", "", "", "XMLParser"}));
}

}  // namespace

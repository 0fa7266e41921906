/*
 * Checks the parser that turns "--key=value" arguments into a map, along with the messages it logs
 * on the way. A malformed option is logged as an error and dropped, yet parse still returns true
 * and goes on to the next one; it returns false when there is no usable argument vector. The map
 * lives in the parser and grows over repeated parse calls, with the first value of a key kept. A
 * logger is optional and is set before parse so that it sees the messages.
 */
#include "framework/util/CommandLineParser.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/RecordingLogger.h"
#include "tests/support/TestRoot.h"

namespace {

using kpstest::RecordingLogger;
using ruxe::CommandLineParser;
using Map = std::map<std::string, std::string>;

constexpr const char* kNoEquals = "The argument does not contain any \"=\"";
constexpr const char* kNoDashes =
    "The \"--\" is not there for the argument. Every argument should have \"--\"";

class CommandLineParserTest : public kpstest::RootTest {};

// The result borrows pointers from args, so args must outlive it and stay unchanged; a temporary
// passed here would leave them dangling. No null terminator is added, since parse gets the count
// separately.
std::vector<const char*> argvOf(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  return argv;
}

TEST_F(CommandLineParserTest, ParsesOptionsAndRejectsMalformedOnes) {
  struct Case {
    const char* label;
    std::vector<std::string> args;  // args[0] is the program path
    Map expected;
    std::vector<std::string> errors;  // level-50 lines, in order
  };
  // The equals sign is checked before the dashes: "bad" lacks both and is reported for the missing
  // "=", while "name=value" gets as far as the dash check. The key ends at the first "=", so
  // "--name=a=b" gives the value "a=b". Of "-ps" and "-psn", just the first is reported, because
  // the second already has the full skipped prefix.
  const Case cases[] = {
      {"only the program", {"/Applications/Tool"}, {}, {}},
      {"one option", {"prog", "--qrtWorkFlow=1"}, {{"qrtWorkFlow", "1"}}, {}},
      {"program path is never an option", {"--first=1", "--second=2"}, {{"second", "2"}}, {}},
      {"launcher serial number skipped", {"prog", "-psn_0_12345", "--a=b"}, {{"a", "b"}}, {}},
      {"only a full -psn prefix is skipped", {"prog", "-ps", "-psn"}, {}, {kNoEquals}},
      {"single dash", {"prog", "-name=value"}, {}, {kNoDashes}},
      {"no dash", {"prog", "name=value"}, {}, {kNoDashes}},
      {"no equals", {"prog", "--flag"}, {}, {kNoEquals}},
      {"value keeps later equals", {"prog", "--name=a=b"}, {{"name", "a=b"}}, {}},
      {"empty key", {"prog", "--=value"}, {}, {"The argument key or value is empty for --=value"}},
      {"empty value", {"prog", "--name="}, {}, {"The argument key or value is empty for --name="}},
      {"first value wins",
       {"prog", "--name=first", "--name=second"},
       {{"name", "first"}},
       {"The argument name already sepecified"}},
      {"keys are case-sensitive", {"prog", "--Key=1", "--key=2"}, {{"Key", "1"}, {"key", "2"}}, {}},
      {"rejection does not stop parsing",
       {"prog", "bad", "--good=yes", "--flag", "--also=ok"},
       {{"also", "ok"}, {"good", "yes"}},
       {kNoEquals, kNoEquals}},
      {"percent signs are data", {"prog", "--fmt=%s%n"}, {{"fmt", "%s%n"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RecordingLogger logger;
    CommandLineParser parser;
    parser.setLogger(&logger);
    std::vector<const char*> argv = argvOf(c.args);
    EXPECT_TRUE(parser.parse(static_cast<int>(argv.size()), argv.data()));
    EXPECT_EQ(parser.arguments(), c.expected);
    EXPECT_EQ(logger.textsAt(ruxe::kLogLevelError), c.errors);
    for (const kpstest::LogRecord& record : logger.records) {
      EXPECT_EQ(record.detail, "CommandLineParser");
      EXPECT_EQ(record.context, "");
    }
    EXPECT_EQ(logger.otherCalls, 0);

    // Without a logger the result is the same.
    CommandLineParser silent;
    // A fresh parser is needed, as parsing again into the first one would find every accepted key
    // already taken.
    EXPECT_TRUE(silent.parse(static_cast<int>(argv.size()), argv.data()));
    EXPECT_EQ(silent.arguments(), c.expected);
  }
}

TEST_F(CommandLineParserTest, LogsTheCountAndEachArgument) {
  RecordingLogger logger;
  CommandLineParser parser;
  parser.setLogger(&logger);
  std::vector<const char*> argv = {"prog", "-psn_0_1", "--a=b"};
  ASSERT_TRUE(parser.parse(3, argv.data()));
  // The count is the raw argc, so it includes the program path and the skipped -psn argument: 3
  // here, although one option is stored.
  EXPECT_EQ(logger.textsAt(ruxe::kLogLevelInfo),
            std::vector<std::string>{
                "Parsing the command line provided. Number of command line arguments is 3"});
  // Arguments are logged before they are filtered, which is why the -psn entry shows up even
  // though it never reaches the map.
  EXPECT_EQ(logger.textsAt(ruxe::kLogLevelDebug),
            (std::vector<std::string>{
                "First command line argument is prog, Assuming the first argument to be "
                "executable address ignoring it.",
                "Argument specified is -psn_0_1", "Argument specified is --a=b"}));
}

TEST_F(CommandLineParserTest, NoArgumentsIsTheOnlyFailure) {
  struct Case {
    const char* label;
    int argc;
    bool nullArgv;
  };
  // The last row has a positive count, so the pointer has to be tested on its own; looking at argc
  // alone would dereference null.
  static const Case kCases[] = {
      {"zero count", 0, false}, {"negative count", -1, false}, {"null vector", 2, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    RecordingLogger logger;
    CommandLineParser parser;
    parser.setLogger(&logger);
    const char* argv[] = {"prog", "--a=b"};
    EXPECT_FALSE(parser.parse(c.argc, c.nullArgv ? nullptr : argv));
    EXPECT_TRUE(parser.arguments().empty());
    EXPECT_EQ(logger.textsAt(ruxe::kLogLevelError),
              std::vector<std::string>{"Argument count is zero. There should be at least one "
                                       "i.e. name of application."});
  }
}

TEST_F(CommandLineParserTest, SecondParseAddsAndNullEntriesAreSkipped) {
  CommandLineParser parser;
  const char* first[] = {"prog", "--a=1"};
  // The null entry counts towards the 4 but does not end the parse. "--a=2" then loses to the "1"
  // kept from the first call, and "--b=3" is added, leaving a=1 and b=3.
  const char* second[] = {"prog", nullptr, "--a=2", "--b=3"};
  ASSERT_TRUE(parser.parse(2, first));
  ASSERT_TRUE(parser.parse(4, second));
  EXPECT_EQ(parser.arguments(), (Map{{"a", "1"}, {"b", "3"}}));
}

TEST_F(CommandLineParserTest, LookupsTakeTheNameWithoutDashes) {
  CommandLineParser parser;
  const char* argv[] = {"prog", "--qrtWorkFlow=repair", "--empty=x"};
  ASSERT_TRUE(parser.parse(3, argv));
  struct Case {
    const char* key;
    bool present;
    const char* value;
  };
  static const Case kCases[] = {
      {"qrtWorkFlow", true, "repair"},
      {"--qrtWorkFlow", false, nullptr},
      {"qrtworkflow", false, nullptr},
      {"", false, nullptr},
      {"empty", true, "x"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(parser.hasArgument(c.key), c.present);
    // A lookup that finds nothing leaves the output as it was, so a caller can preset a default
    // but cannot tell a miss from the string alone; hasArgument answers that.
    std::string out = "untouched";
    parser.getArgumentValue(c.key, out);
    EXPECT_EQ(out, c.present ? c.value : "untouched");
  }
}

}  // namespace

// The program's own path and arguments, as a child started with known arguments sees them, and
// the program path of the simulated machine.

#include "platform/SelfPath.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/Process.h"
#include "tests/support/TestRoot.h"

namespace {

class SelfPathTest : public kpstest::RootTest {
 protected:
  void TearDown() override { ::unsetenv("KPS_PROGRAM_PATH"); }
};

// Runs in a child started with known arguments: prints them back, one per line.
TEST(SelfPathChildTest, DISABLED_PrintArguments) {
  std::vector<std::string> args;
  ASSERT_TRUE(kps::platform::selfArguments(args));
  std::string text;
  for (const std::string& arg : args) text += "[" + arg + "]";
  std::printf("ARGS%sEND\n", text.c_str());
}

TEST_F(SelfPathTest, ArgumentsComeBackExactly) {
  std::string self;
  ASSERT_TRUE(kps::platform::selfExecutablePath(self));
  std::int64_t status = -1;
  std::string output;
  kps::platform::StartResult result;
  ASSERT_TRUE(kps::platform::runProcess(self,
                                        {"--gtest_filter=SelfPathChildTest.DISABLED_PrintArguments",
                                         "--gtest_also_run_disabled_tests", "", "two words"},
                                        status, &output, result));
  EXPECT_EQ(status, 0);
  EXPECT_NE(output.find("ARGS[" + self +
                        "][--gtest_filter=SelfPathChildTest.DISABLED_PrintArguments]"
                        "[--gtest_also_run_disabled_tests][][two words]END"),
            std::string::npos)
      << output;
}

TEST_F(SelfPathTest, ProgramPathFollowsTheSimulatedMachine) {
  std::string self;
  ASSERT_TRUE(kps::platform::selfExecutablePath(self));
  std::string program;
  ASSERT_TRUE(kps::platform::programExecutablePath(program));
  EXPECT_EQ(program, self);
  ::setenv("KPS_PROGRAM_PATH", "/Applications/X.app/Contents/MacOS/X", 1);
  ASSERT_TRUE(kps::platform::programExecutablePath(program));
  EXPECT_EQ(program, root_ / "/Applications/X.app/Contents/MacOS/X");
}

}  // namespace

// Tool lookup: a program placed at the tool's path under the root wins, else the stand-in the
// build put beside the library, else the machine's own tool.

#include "platform/Tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/TestRoot.h"

namespace {

class ToolsTest : public kpstest::RootTest {};

TEST_F(ToolsTest, ResolutionOrder) {
  const std::string standIn = std::string(KPS_TOOLS_DIR) + "/hdiutil";
  EXPECT_EQ(kps::platform::resolveTool("/usr/bin/hdiutil"), standIn);

  const std::string fake = root_ / "/usr/bin/hdiutil";
  kpstest::writeFile(fake, "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(kps::platform::resolveTool("/usr/bin/hdiutil"), standIn);  // not executable yet
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  EXPECT_EQ(kps::platform::resolveTool("/usr/bin/hdiutil"), fake);

  EXPECT_EQ(kps::platform::resolveTool("/bin/chmod"), "/bin/chmod");
  EXPECT_EQ(kps::platform::resolveTool("relative/tool"), "relative/tool");
  EXPECT_EQ(kps::platform::resolveTool(""), "");
}

}  // namespace

// The service installer hook runs the tool below the shared components' folder with its two
// arguments and waits for it; a missing tool changes nothing.

#include "install/ServiceInstallerHook.h"

#include <gtest/gtest.h>

#include "framework/util/FileUtils.h"
#include "tests/install/InstallTestSupport.h"

namespace kps {
namespace {

class ServiceInstallerHookTest : public kpstest::RootTest {};

TEST_F(ServiceInstallerHookTest, RunsTheToolWithItsArgumentsAndToleratesItsAbsence) {
  ascenderUninstallCustomHook();  // no tool: nothing happens, nothing is reported
  std::string folder;
  ASSERT_TRUE(ruxe::FileUtils::getFolderPath(ruxe::kHearthFolder, folder));
  const std::string record = root_ / "/hook.log";
  const kpstest::PackageEntry script =
      kpstest::recordingScript("Ascender/VelmoServiceInstaller", record, "hook", 9);
  kpstest::writeFile(folder + "/" + script.path, script.data);
  ASSERT_EQ(::chmod((folder + "/" + script.path).c_str(), 0755), 0);
  ascenderUninstallCustomHook();
  // Waited for: the record is complete when the hook returns; the exit status 9 is not used.
  EXPECT_EQ(kpstest::readFile(record),
            "hook --deregister=1 --serviceLabel=com.velmo.velmoupdatedaemon\n");
}

TEST_F(ServiceInstallerHookTest, ToolOthersCouldChangeIsNotStarted) {
  std::string folder;
  ASSERT_TRUE(ruxe::FileUtils::getFolderPath(ruxe::kHearthFolder, folder));
  const std::string record = root_ / "/hook.log";
  const kpstest::PackageEntry script =
      kpstest::recordingScript("Ascender/VelmoServiceInstaller", record, "hook", 0);
  const std::string tool = folder + "/" + script.path;
  kpstest::writeFile(tool, script.data);
  // Writable by others, or by its group, or lying in a folder others can write: never run.
  const struct {
    const char* label;
    mode_t toolMode;
    mode_t folderMode;
  } cases[] = {{"tool world-writable", 0757, 0755},
               {"tool group-writable", 0775, 0755},
               {"folder world-writable", 0755, 0777}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(::chmod(tool.c_str(), c.toolMode), 0);
    ASSERT_EQ(::chmod((folder + "/Ascender").c_str(), c.folderMode), 0);
    ascenderUninstallCustomHook();
    EXPECT_EQ(kpstest::readFile(record), "");
  }
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((folder + "/Ascender").c_str(), 0755), 0);
  ascenderUninstallCustomHook();
  EXPECT_EQ(kpstest::readFile(record),
            "hook --deregister=1 --serviceLabel=com.velmo.velmoupdatedaemon\n");
}

}  // namespace
}  // namespace kps

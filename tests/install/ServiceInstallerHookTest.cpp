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

}  // namespace
}  // namespace kps

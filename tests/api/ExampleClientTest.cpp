// The example client, run as a real child process against the built libkps.so, in a fresh root.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/database/SqliteTestUtil.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestRoot.h"

namespace {

namespace fs = std::filesystem;

using RunResult = kpstest::ProgramRun;

RunResult run(const std::vector<std::string>& argv) { return kpstest::runProgram(argv); }

class ExampleClientTest : public kpstest::RootTest {};

TEST_F(ExampleClientTest, PrintsEveryQueryOfAnUpgradedDatabase) {
  const std::string client = std::string(KPS_TOOLS_DIR) + "/kps_client";
  ASSERT_TRUE(fs::exists(client)) << client << " was not built";
  const std::string folder = root_ / "/Library/Application Support/Velmo/Demo Set";
  kpstest::makeFolders(folder);
  {
    kpstest::RawDb raw(folder + "/kps.db");
    raw.mustExec(
        "CREATE TABLE package_installation_info ( packageid char(36), version char(16), name  "
        "varchar(128), target_location varchar(512), constraint pk PRIMARY KEY (packageid) );"
        "CREATE TABLE package_upgrade_info ( packageid char(36), old_packageid char(36), "
        "constraint pk PRIMARY KEY (packageid, old_packageid) );"
        "CREATE TABLE applet_registration_info ( name char(16), type char(8), version char(16), "
        "display_name varchar(128), module_path varchar(512), packageid char(36), constraint pk "
        "PRIMARY KEY (name, type, version) );"
        "INSERT INTO package_installation_info VALUES ('id-1', '4.3', 'Core & <More>', '/c');");
  }
  const RunResult result = run({client, KPS_LIBKPS_PATH, folder});
  EXPECT_EQ(0, result.exitStatus) << result.output;
  static const char* const kExpected[] = {
      "== kps_createLibraryRef: status 0",
      "== kps_getInstalledPackagesInfo: status 0",
      "<name>Core &amp; &lt;More&gt;</name>",
      "== kps_getAppletAndPackageInfo: status 0",
      "<package_version>Core &amp; &lt;More&gt;:4.3</package_version>",
      "<meta_data_element key=\"schema_version\" value=\"4\"/>",
      "== kps_freeLibraryRef: status 0",
      "<install_result>",
  };
  for (const char* expected : kExpected) {
    SCOPED_TRACE(expected);
    EXPECT_NE(std::string::npos, result.output.find(expected)) << result.output;
  }
  EXPECT_EQ(2, run({client}).exitStatus);
}

}  // namespace

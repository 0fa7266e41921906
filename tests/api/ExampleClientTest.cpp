// The example client, run as a real child process against the built libkps.so, in a fresh root.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/database/SqliteTestUtil.h"
#include "tests/support/TestRoot.h"

namespace {

namespace fs = std::filesystem;

struct RunResult {
  int exitStatus = -1;
  std::string output;
};

// Runs the program with its arguments and collects its standard output until it closes it.
RunResult run(const std::vector<std::string>& argv) {
  RunResult result;
  int out[2];
  if (::pipe(out) != 0) {
    ADD_FAILURE() << "pipe";
    return result;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(out[0], buffer, sizeof buffer)) > 0) {
    result.output.append(buffer, static_cast<size_t>(got));
  }
  ::close(out[0]);
  int status = 0;
  if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  }
  return result;
}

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

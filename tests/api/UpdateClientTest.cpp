// The example update client, run as a real child process against the built libkps.so and the
// loopback content server with packages made by the package builder: it updates, lists what it
// installed, then finds nothing to do; a failing update gives its status and exit status 1.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/LoopbackServers.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestRoot.h"
#include "tests/support/UpdateFixture.h"

namespace {

namespace fs = std::filesystem;

using RunResult = kpstest::ProgramRun;

RunResult run(const std::vector<std::string>& argv) { return kpstest::runProgram(argv); }

class UpdateClientTest : public kpstest::RootTest {
 protected:
  void SetUp() override {
    kpstest::makeFolders(root_ / "/tmp");
    ASSERT_TRUE(cdn_.start());
  }
  RunResult update(const std::string& xml) {
    const std::string file = root_ / "/ApplicationInfo.xml";
    kpstest::writeFile(file, xml);
    return run({client_, KPS_LIBKPS_PATH, file, vca()});
  }
  // The desktop application's set, which an ordinary user may install as well.
  std::string vca() const { return root_ / "/Applications/Utilities/Velmo Cirrova"; }

  const std::string client_ = std::string(KPS_TOOLS_DIR) + "/kps_update_client";
  kpstest::CdnServer cdn_{root_ / "/cdn-server"};
};

TEST_F(UpdateClientTest, UpdatesListsAndThenFindsNothingToDo) {
  ASSERT_TRUE(fs::exists(client_)) << client_ << " was not built";
  const auto core = kpstest::publishBuiltPackage(cdn_, root_ / "/build", root_ / "/cdn",
                                                 kpstest::simplePackage("Core", "1.0.0.0", "core"));
  const std::string xml = kpstest::updateDescription(cdn_.url(""), {{"VCA", {core}}});
  const RunResult first = update(xml);
  EXPECT_EQ(first.exitStatus, 0) << first.output;
  EXPECT_NE(first.output.find("== kps_startWorkflow: status 0"), std::string::npos) << first.output;
  // Not a terminal: one progress line per phase, the last at 100 %.
  EXPECT_NE(first.output.find("downloading"), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("100.0 %"), std::string::npos) << first.output;
  // The installed packages, one line each: name, version, place.
  EXPECT_NE(first.output.find("== installed in " + vca() + "\n   Core"), std::string::npos)
      << first.output;
  EXPECT_NE(first.output.find("1.0.0.0      Contents/Core\n"), std::string::npos) << first.output;
  EXPECT_EQ(kpstest::readFile(vca() + "/Contents/Core/payload.txt"), "core");

  const RunResult second = update(xml);
  EXPECT_EQ(second.exitStatus, 0) << second.output;
  EXPECT_NE(second.output.find("status 6, nothing to update"), std::string::npos) << second.output;

  // A package signed with another key: the update fails and the client says so.
  const auto foreign = kpstest::publishBuiltPackage(
      cdn_, root_ / "/build", root_ / "/cdn", kpstest::simplePackage("Core", "2.0.0.0", "other"),
      kpstest::Signing::kForeignKey);
  const RunResult refused = update(kpstest::updateDescription(cdn_.url(""), {{"VCA", {foreign}}}));
  EXPECT_EQ(refused.exitStatus, 1) << refused.output;
  EXPECT_NE(refused.output.find("status 4, failed"), std::string::npos) << refused.output;
  EXPECT_EQ(kpstest::readFile(vca() + "/Contents/Core/payload.txt"), "core");
}

}  // namespace

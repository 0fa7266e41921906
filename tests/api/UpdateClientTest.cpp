// The example update client, run as a real child process against the built libkps.so and the
// loopback content server with packages made by the package builder: it updates, lists what it
// installed, then finds nothing to do; a failing update gives its status by name, the install
// status and the log's place, and exit status 1; behind a proxy that asks for credentials it hands
// over KPS_PROXY_USER and KPS_PROXY_PASSWORD and completes; against an address where nothing
// answers it shows the status, the URLs, the retries and the time before the library gives up.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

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
  for (const char* expected : {"status 4, failed: KPS_STATUS_SIGNATURE_VALIDATION_FAILED (",
                               "== install status:", "== log: "}) {
    EXPECT_NE(refused.output.find(expected), std::string::npos) << expected << "\n"
                                                                << refused.output;
  }
  EXPECT_NE(refused.output.find("/Library/Logs/Cirrova/VCA/VCA.log"), std::string::npos)
      << refused.output;
  EXPECT_EQ(kpstest::readFile(vca() + "/Contents/Core/payload.txt"), "core");

  // A description that is not there: the system's reason, before anything runs.
  const RunResult missing =
      kpstest::runProgram({client_, KPS_LIBKPS_PATH, root_ / "/no such description.xml"}, true);
  EXPECT_EQ(missing.exitStatus, 2) << missing.output;
  EXPECT_NE(missing.output.find("No such file or directory"), std::string::npos) << missing.output;
}

// Sets an environment variable for the test's children and takes it away again.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
};

TEST_F(UpdateClientTest, HandsOverProxyCredentialsAndCompletes) {
  const auto core = kpstest::publishBuiltPackage(cdn_, root_ / "/build", root_ / "/cdn",
                                                 kpstest::simplePackage("Core", "1.0.0.0", "core"));
  kpstest::ProxyServer proxy(root_ / "/proxy");
  ASSERT_TRUE(proxy.start("puser", "ppass"));
  const ScopedEnv httpProxy("http_proxy", proxy.address());
  const ScopedEnv user("KPS_PROXY_USER", "puser");
  const ScopedEnv password("KPS_PROXY_PASSWORD", "ppass");
  const std::string file = root_ / "/ApplicationInfo.xml";
  kpstest::writeFile(file, kpstest::updateDescription(cdn_.url(""), {{"VCA", {core}}}));
  // The deadline only guards against a client that never answers the proxy's question.
  const kpstest::WatchedRun ran = kpstest::runProgramUntil({client_, KPS_LIBKPS_PATH, file, vca()},
                                                           "", std::chrono::seconds(150));
  EXPECT_EQ(ran.exitStatus, 0) << ran.output;
  EXPECT_NE(ran.output.find("the proxy asks for credentials: handing over KPS_PROXY_USER puser"),
            std::string::npos)
      << ran.output;
  EXPECT_NE(ran.output.find("== kps_startWorkflow: status 0"), std::string::npos) << ran.output;
  EXPECT_EQ(kpstest::readFile(vca() + "/Contents/Core/payload.txt"), "core");
  // The proxy saw the requests without credentials and then with them.
  bool refused = false;
  bool accepted = false;
  for (const kpstest::LoggedRequest& request : proxy.requests()) {
    refused = refused || !request.hasHeader("Proxy-Authorization");
    accepted = accepted || request.hasHeader("Proxy-Authorization");
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(accepted);
}

TEST_F(UpdateClientTest, AnAddressWhereNothingAnswersShowsStatusUrlsAndTheTimeLeft) {
  // A port held but not listening: every connection to it is refused.
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address));
  socklen_t length = sizeof address;
  ASSERT_EQ(0, ::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length));
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  kpstest::ServedPackage core{"Core", "1.0.0.0", 4096, "/pkgs/Core/1.0.0.0/asset.zip"};
  const std::string file = root_ / "/ApplicationInfo.xml";
  kpstest::writeFile(file, kpstest::updateDescription(base, {{"VCA", {core}}}));
  // The library waits five minutes before it gives up; the client is stopped once it has told
  // what it waits for.
  const std::string lastLine = "the download goes on (answer 3 resumes it, 4 cancels)\n";
  const kpstest::WatchedRun ran = kpstest::runProgramUntil({client_, KPS_LIBKPS_PATH, file},
                                                           lastLine, std::chrono::seconds(120));
  ::close(held);
  ASSERT_TRUE(ran.stoppedAtText) << ran.output;
  for (const std::string& expected : {
           std::string("status 207 KPS_STATUS_CONNECTION_FAILED: the connection failed or timed "
                       "out (downloading)\n"),
           std::string("     failed URL: "),
           std::string("     downloading (set/package version  URL):\n       VCA/Core 1.0.0.0  ") +
               base + "/pkgs/Core/1.0.0.0/manifest.xml\n",
           std::string("     retries: "),
       }) {
    EXPECT_NE(ran.output.find(expected), std::string::npos) << expected << "\n" << ran.output;
  }
  const std::string left = "the library gives up in ";
  const std::size_t at = ran.output.find(left);
  ASSERT_NE(at, std::string::npos) << ran.output;
  const int seconds = std::atoi(ran.output.c_str() + at + left.size());
  EXPECT_GT(seconds, 0);
  EXPECT_LE(seconds, 300);
  EXPECT_EQ(ran.output.compare(at + left.size() + std::to_string(seconds).size(), 2, " s"), 0);
}

}  // namespace

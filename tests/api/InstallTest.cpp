// The installed library as a client meets it: `cmake --install` of this build into a prefix in a
// fresh root, the example clients compiled against the installed header with the flags that
// pkg-config gives (no path of the repository), then the query client run against the
// installed libkps.so.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestRoot.h"

namespace {

namespace fs = std::filesystem;

using RunResult = kpstest::ProgramRun;

// Runs the program and collects its standard output and standard error.
RunResult run(const std::vector<std::string>& argv) { return kpstest::runProgram(argv, true); }

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class InstallTest : public kpstest::RootTest {};

TEST_F(InstallTest, ClientBuildsAgainstTheInstalledLibraryWithPkgConfig) {
  // cmake --install records what it installed in the build folder.
  if (::access(KPS_BINARY_DIR, W_OK) != 0) {
    GTEST_SKIP() << "the build folder " << KPS_BINARY_DIR << " is not writable by this user";
  }
  const std::string prefix = root_ / "/opt/kps";
  const RunResult install =
      run({KPS_CMAKE_COMMAND, "--install", KPS_BINARY_DIR, "--prefix", prefix});
  ASSERT_EQ(install.exitStatus, 0) << install.output;

  // The installed header stands alone: it includes system headers only.
  const std::string header = readAll(prefix + "/include/kps.h");
  ASSERT_FALSE(header.empty());
  EXPECT_EQ(header.find("#include \""), std::string::npos);

  ::setenv("PKG_CONFIG_PATH", (prefix + "/lib/pkgconfig").c_str(), 1);
  const RunResult version = run({KPS_PKG_CONFIG, "--modversion", "kps"});
  ASSERT_EQ(version.exitStatus, 0) << version.output;
  EXPECT_EQ(version.output, "4.3.0.256\n");
  const RunResult flags = run({KPS_PKG_CONFIG, "--cflags", "--libs", "kps"});
  ::unsetenv("PKG_CONFIG_PATH");
  ASSERT_EQ(flags.exitStatus, 0) << flags.output;
  EXPECT_EQ(flags.output.find(KPS_SOURCE_DIR), std::string::npos) << flags.output;

  // Both example clients, compiled from inside the prefix, so nothing of the repository is on
  // the include path.
  const std::string client = prefix + "/kps_client";
  for (const char* example : {"kps_client", "kps_update_client"}) {
    SCOPED_TRACE(example);
    std::vector<std::string> compile = {KPS_C_COMPILER};
    for (const std::string& flag : words(KPS_CLIENT_FLAGS)) compile.push_back(flag);
    for (const char* flag : {"-std=c11", "-Wall", "-Wextra", "-pedantic", "-Werror"}) {
      compile.push_back(flag);
    }
    for (const std::string& flag : words(flags.output)) compile.push_back(flag);
    compile.push_back(std::string(KPS_SOURCE_DIR) + "/examples/" + example + ".c");
    compile.push_back("-ldl");
    compile.push_back("-o");
    compile.push_back(prefix + "/" + example);
    const fs::path here = fs::current_path();
    fs::current_path(prefix);
    const RunResult built = run(compile);
    fs::current_path(here);
    ASSERT_EQ(built.exitStatus, 0) << built.output;
  }
  const std::string folder = root_ / "/Library/Application Support/Velmo/Installed";
  // A prefix outside the loader's folders is found the usual way.
  ::setenv("LD_LIBRARY_PATH", (prefix + "/lib").c_str(), 1);
  const RunResult ran = run({client, prefix + "/lib/libkps.so", folder});
  // The update client refuses a call without its arguments before it loads anything.
  const RunResult usage = run({prefix + "/kps_update_client"});
  ::unsetenv("LD_LIBRARY_PATH");
  EXPECT_EQ(usage.exitStatus, 2) << usage.output;
  EXPECT_EQ(ran.exitStatus, 0) << ran.output;
  for (const char* expected :
       {"== kps_createLibraryRef: status 0", "== kps_freeLibraryRef: status 0"}) {
    EXPECT_NE(ran.output.find(expected), std::string::npos) << ran.output;
  }
}

}  // namespace

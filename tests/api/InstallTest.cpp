// The installed library as a client meets it: `cmake --install` of this build into a prefix in a
// fresh root (a sanitizer build is refused unless asked for), then clients built against the
// prefix alone: a client linked with -lkps through pkg-config and one built with
// find_package(kps) each create a reference, run a whole update from the loopback content
// server and sync the installed folder (which starts the copy tool installed beside libkps.so),
// with libkps.so found through the run path, without LD_LIBRARY_PATH; the example clients
// compile against the installed header, and the query client runs against the installed library.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/LoopbackServers.h"
#include "tests/support/TestRoot.h"
#include "tests/support/UpdateFixture.h"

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

// The items of a comma-separated list.
std::vector<std::string> listOf(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

class InstallTest : public kpstest::RootTest {
 protected:
  void SetUp() override {
    // cmake --install records what it installed in the build folder.
    if (::access(KPS_BINARY_DIR, W_OK) != 0) {
      GTEST_SKIP() << "the build folder " << KPS_BINARY_DIR << " is not writable by this user";
    }
    // Nothing here may reach the library through the loader's search path.
    ::unsetenv("LD_LIBRARY_PATH");
    kpstest::makeFolders(root_ / "/tmp");
  }

  RunResult install(const std::string& prefix, bool sanitizedAllowed) {
    if (sanitizedAllowed) ::setenv("KPS_INSTALL_SANITIZED", "1", 1);
    RunResult result = run({KPS_CMAKE_COMMAND, "--install", KPS_BINARY_DIR, "--prefix", prefix});
    ::unsetenv("KPS_INSTALL_SANITIZED");
    return result;
  }

  // A description naming one package of the desktop application's set, written to a file.
  std::string publishUpdate(const std::string& version, const std::string& payload) {
    const kpstest::ServedPackage core = kpstest::publishBuiltPackage(
        cdn_, root_ / "/build", root_ / "/cdn", kpstest::simplePackage("Core", version, payload));
    const std::string file = root_ / ("/ApplicationInfo-" + version + ".xml");
    kpstest::writeFile(file, kpstest::updateDescription(cdn_.url(""), {{"VCA", {core}}}));
    return file;
  }

  // Runs a client built against the prefix: reference, update, sync; checks what it did.
  void runLinkedClient(const std::string& client, const std::string& version,
                       const std::string& payload, const std::string& syncDestination) {
    const std::string description = publishUpdate(version, payload);
    const std::string refFolder = root_ / "/Library/Application Support/Velmo/Client";
    const RunResult ran = run({client, refFolder, description, vca(), syncDestination});
    EXPECT_EQ(ran.exitStatus, 0) << ran.output;
    for (const char* expected : {"header version 4.", "kps_createLibraryRef: 0 KPS_STATUS_SUCCESS",
                                 "kps_startWorkflow: 0 KPS_STATUS_SUCCESS",
                                 "kps_syncFromPathToPath: 0 KPS_STATUS_SUCCESS"}) {
      EXPECT_NE(ran.output.find(expected), std::string::npos) << expected << "\n" << ran.output;
    }
    EXPECT_EQ(kpstest::readFile(vca() + "/Contents/Core/payload.txt"), payload);
    // The destination had no kps.db: the whole folder was copied by the installed copy tool.
    EXPECT_EQ(kpstest::readFile(syncDestination + "/Contents/Core/payload.txt"), payload);
    EXPECT_TRUE(fs::exists(syncDestination + "/kps.db"));
  }

  std::string vca() const { return root_ / "/Applications/Utilities/Velmo Cirrova"; }

  kpstest::CdnServer cdn_{root_ / "/cdn-server"};
};

TEST_F(InstallTest, ASanitizerBuildIsInstalledOnlyWhenAskedFor) {
  if (std::string(KPS_CLIENT_FLAGS).empty()) {
    GTEST_SKIP() << "this build uses no sanitizers";
  }
  const std::string prefix = root_ / "/opt/refused";
  const RunResult refused = install(prefix, false);
  EXPECT_NE(refused.exitStatus, 0) << refused.output;
  EXPECT_NE(refused.output.find("uses sanitizers"), std::string::npos) << refused.output;
  EXPECT_NE(refused.output.find("-DKPS_SANITIZE=OFF"), std::string::npos) << refused.output;
  EXPECT_FALSE(fs::exists(prefix + "/lib/libkps.so"));
}

TEST_F(InstallTest, ClientsBuildAgainstTheInstalledLibraryAndRunWithoutTheLoaderPath) {
  const std::string prefix = root_ / "/opt/kps";
  const RunResult installed = install(prefix, true);
  ASSERT_EQ(installed.exitStatus, 0) << installed.output;
  const std::string lib = prefix + "/lib";

  // The library under its SONAME, with the usual links, and every tool it starts beside it.
  const std::string major = std::to_string(KPS_VERSION_MAJOR_EXPECTED);
  EXPECT_EQ(fs::read_symlink(lib + "/libkps.so").string(), "libkps.so." + major);
  EXPECT_EQ(fs::read_symlink(lib + "/libkps.so." + major).string(),
            std::string("libkps.so.") + KPS_PROJECT_VERSION);
  const RunResult dynamic = run({KPS_OBJDUMP, "-p", lib + "/libkps.so"});
  ASSERT_EQ(dynamic.exitStatus, 0) << dynamic.output;
  EXPECT_EQ(words(dynamic.output.substr(dynamic.output.find("SONAME"))).at(1), "libkps.so." + major)
      << dynamic.output;
  const std::vector<std::string> tools = listOf(KPS_RUNTIME_TOOLS);
  EXPECT_FALSE(tools.empty());
  for (const std::string& tool : tools) {
    EXPECT_TRUE(isExecutableFile(lib + "/" + tool)) << tool << " is not installed beside libkps.so";
  }

  // The installed header stands alone (system headers only) and carries the project's version.
  const std::string header = readAll(prefix + "/include/kps.h");
  ASSERT_FALSE(header.empty());
  EXPECT_EQ(header.find("#include \""), std::string::npos);
  EXPECT_TRUE(fs::exists(prefix + "/share/doc/kps/status-codes.md"));
  std::string headerVersion;
  for (const char* part : {"MAJOR", "MINOR", "PATCH"}) {
    const std::string macro = std::string("#define KPS_VERSION_") + part + " ";
    const std::size_t at = header.find(macro);
    ASSERT_NE(at, std::string::npos) << macro;
    headerVersion +=
        (headerVersion.empty() ? "" : ".") + words(header.substr(at + macro.size()))[0];
  }
  EXPECT_EQ(std::string(KPS_PROJECT_VERSION).rfind(headerVersion + ".", 0), 0u) << headerVersion;

  ::setenv("PKG_CONFIG_PATH", (lib + "/pkgconfig").c_str(), 1);
  const RunResult modversion = run({KPS_PKG_CONFIG, "--modversion", "kps"});
  const RunResult flags = run({KPS_PKG_CONFIG, "--cflags", "--libs", "kps"});
  const RunResult cflags = run({KPS_PKG_CONFIG, "--cflags", "kps"});
  const RunResult libdir = run({KPS_PKG_CONFIG, "--variable=libdir", "kps"});
  ::unsetenv("PKG_CONFIG_PATH");
  ASSERT_EQ(modversion.exitStatus, 0) << modversion.output;
  EXPECT_EQ(modversion.output, std::string(KPS_PROJECT_VERSION) + "\n");
  ASSERT_EQ(flags.exitStatus, 0) << flags.output;
  ASSERT_EQ(libdir.exitStatus, 0) << libdir.output;
  EXPECT_EQ(flags.output.find(KPS_SOURCE_DIR), std::string::npos) << flags.output;
  EXPECT_EQ(fs::canonical(words(libdir.output).at(0)), fs::canonical(lib));

  // Everything is compiled from inside the prefix, so nothing of the repository is on the
  // include path.
  const fs::path here = fs::current_path();
  fs::current_path(prefix);
  auto compile = [&](const std::string& source, const std::string& output,
                     const std::vector<std::string>& extra, bool linked) {
    std::vector<std::string> argv = {KPS_C_COMPILER};
    for (const std::string& flag : words(KPS_CLIENT_FLAGS)) argv.push_back(flag);
    for (const char* flag : {"-std=c11", "-Wall", "-Wextra", "-pedantic", "-Werror"}) {
      argv.push_back(flag);
    }
    argv.push_back(source);
    for (const std::string& flag : words(linked ? flags.output : cflags.output)) {
      argv.push_back(flag);
    }
    for (const std::string& flag : extra) argv.push_back(flag);
    argv.push_back("-o");
    argv.push_back(output);
    return run(argv);
  };
  // The pkg-config client, linked with -lkps after its source, finds libkps.so through the run
  // path of pkg-config's libdir.
  const std::string linked = prefix + "/pkgconfig-client";
  const RunResult built =
      compile(std::string(KPS_SOURCE_DIR) + "/tests/fixtures/installedclient/client.c", linked,
              {"-Wl,-rpath," + words(libdir.output).at(0)}, true);
  // The example clients load the library with dlopen: the header's flags alone.
  for (const char* example : {"kps_client", "kps_update_client"}) {
    const RunResult exampleBuilt =
        compile(std::string(KPS_SOURCE_DIR) + "/examples/" + example + ".c", prefix + "/" + example,
                {"-ldl"}, false);
    EXPECT_EQ(exampleBuilt.exitStatus, 0) << example << "\n" << exampleBuilt.output;
  }
  // The CMake client, configured against the prefix alone.
  const std::string cmakeBuild = prefix + "/cmake-client";
  const RunResult configured =
      run({KPS_CMAKE_COMMAND, "-S", std::string(KPS_SOURCE_DIR) + "/tests/fixtures/installedclient",
           "-B", cmakeBuild, "-DCMAKE_PREFIX_PATH=" + prefix,
           std::string("-DCMAKE_C_COMPILER=") + KPS_C_COMPILER});
  const RunResult cmakeBuilt =
      configured.exitStatus == 0 ? run({KPS_CMAKE_COMMAND, "--build", cmakeBuild}) : configured;
  fs::current_path(here);
  ASSERT_EQ(built.exitStatus, 0) << built.output;
  ASSERT_EQ(configured.exitStatus, 0) << configured.output;
  ASSERT_EQ(cmakeBuilt.exitStatus, 0) << cmakeBuilt.output;

  ASSERT_TRUE(cdn_.start());
  {
    SCOPED_TRACE("pkg-config client");
    runLinkedClient(linked, "1.0.0.0", "core one", root_ / "/Users/Shared/Copy One");
  }
  {
    SCOPED_TRACE("find_package client");
    runLinkedClient(cmakeBuild + "/client", "1.1.0.0", "core two",
                    root_ / "/Users/Shared/Copy Two");
  }

  // The query client loads the installed library by its path.
  const std::string folder = root_ / "/Library/Application Support/Velmo/Installed";
  const RunResult queried = run({prefix + "/kps_client", lib + "/libkps.so", folder});
  EXPECT_EQ(queried.exitStatus, 0) << queried.output;
  for (const char* expected :
       {"== kps_createLibraryRef: status 0", "== kps_freeLibraryRef: status 0"}) {
    EXPECT_NE(queried.output.find(expected), std::string::npos) << queried.output;
  }
  // The update client refuses a call without its arguments before it loads anything.
  EXPECT_EQ(run({prefix + "/kps_update_client"}).exitStatus, 2);
}

}  // namespace

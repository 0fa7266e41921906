// executeModifier in a temporary root with the compiled recording modifier program: variant
// choice, path tokens, arguments, retries and tolerated failures, programs that are not there,
// the result parameters that kps_getInstallStatus reports, the console user's ids, the
// environment a modifier sees, a hung modifier and the processes it started, and the refusals of
// programs and installation files that lead out of their folder or that another user can change.

#include "install/Modifiers.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/logging/Logger.h"
#include "framework/util/FileUtils.h"
#include "install/InstallTimings.h"
#include "platform/HostArguments.h"
#include "platform/Users.h"
#include "tests/support/FaultyEnv.h"
#include "tests/support/TestRoot.h"
#include "tests/support/WaitFor.h"
#include "libref/KPSInstallResult.h"

namespace kps {
namespace {

namespace fs = std::filesystem;
const std::string kRecorder = std::string(KPS_TOOLS_DIR) + "/kps-modifier-recorder";

// One modifier element: tag is install_modifier or uninstall_modifier.
std::string modifierXml(const std::string& tag, const std::string& exe,
                        const std::vector<std::string>& args, const std::string& elevation = "") {
  std::string xml = "<modifiers><" + tag + "><executable_path>" + exe + "</executable_path>";
  xml += "<arguments>";
  for (const std::string& a : args) xml += "<argument>" + a + "</argument>";
  xml += "</arguments>";
  if (!elevation.empty()) xml += "<elevation>" + elevation + "</elevation>";
  return xml + "</" + tag + "></modifiers>";
}

std::string variantXml(const std::string& min, const std::string& max, const std::string& body) {
  std::string xml = "<kpsaInfo><name>v</name>";
  if (!min.empty() || !max.empty()) {
    xml += "<checks><os_version>";
    if (!min.empty()) xml += "<macos_minversion>" + min + "</macos_minversion>";
    if (!max.empty()) xml += "<macos_maxversion>" + max + "</macos_maxversion>";
    xml += "</os_version></checks>";
  }
  return xml + body + "</kpsaInfo>";
}

std::string kpsxDocument(const std::string& version, const std::string& body) {
  return "<?xml version=\"1.0\"?>\n<package_installation_info" +
         (version.empty() ? std::string() : " version=\"" + version + "\"") + "><name>Pkg</name>" +
         body + "</package_installation_info>\n";
}

std::string multiVariant(const std::vector<std::string>& variants,
                         const std::string& version = "2.0") {
  std::string body = "<packages>";
  for (const std::string& v : variants) body += v;
  return kpsxDocument(version, body + "</packages>");
}

class ModifiersTest : public kpstest::RootTest {
 protected:
  void SetUp() override {
    Logger::getInstance()->setVerbosity(4, "KPS", nullptr);
    pkg_ = root_ / "/sets/main/Pkg";
    records_ = root_ / "/records";
    kpstest::makeFolders(pkg_);
    kpstest::makeFolders(records_);
    ::setenv("KPS_OS_VERSION", "14.0", 1);
    updateInProgress = false;
    InstallTimings timings;
    timings.modifierPollMs = 10;
    timings.modifierKillRetryMs = 10;
    timings.modifierRetryMs = 1;
    setInstallTimingsForTesting(timings);
  }
  void TearDown() override {
    setInstallTimingsForTesting(InstallTimings{});
    platform::setHostArgumentsForTesting(std::nullopt);
    ::unsetenv("KPS_OS_VERSION");
    ::unsetenv("KPS_TEST_CANARY");
    ::unsetenv("KPS_CONSOLE_USER");
    updateInProgress = false;
  }

  // A shell script at path, made executable.
  std::string placeScript(const std::string& path, const std::string& text) {
    kpstest::makeFolders(fs::path(path).parent_path().string());
    kpstest::writeFile(path, "#!/bin/sh\n" + text);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // Lets the user nobody reach the package folder and write the records (a de-elevated run as
  // root with that console user).
  void openToOtherUser() {
    for (fs::path at = pkg_; at.string().size() >= root_.path().size(); at = at.parent_path()) {
      ::chmod(at.c_str(), 0755);
    }
    ::chmod(records_.c_str(), 0777);
  }

  // Copies the recorder to path (made executable) with its configuration; codes are its answers.
  std::string placeRecorder(const std::string& path, const std::string& codes = "0") {
    kpstest::makeFolders(fs::path(path).parent_path().string());
    fs::copy_file(kRecorder, path, fs::copy_options::overwrite_existing);
    ::chmod(path.c_str(), 0755);
    kpstest::writeFile(path + ".conf", log() + "\n" + codesFile() + "\n");
    kpstest::writeFile(codesFile(), codes);
    return path;
  }
  std::string writeKpsx(const std::string& text) {
    const std::string path = pkg_ + "/Pkg.kpsx";
    kpstest::writeFile(path, text);
    return path;
  }
  std::string log() const { return records_ + "/run.log"; }
  std::string codesFile() const { return records_ + "/codes"; }
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    std::string text = kpstest::readFile(log());
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      out.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  }
  std::string argsOfRun(std::size_t i) const {
    const std::vector<std::string> all = runs();
    if (i >= all.size()) return "<no run>";
    return all[i].substr(all[i].find(" args=") + 6);
  }
  // The document kps_getInstallStatus hands out.
  std::string installStatus() {
    std::string xml;
    EXPECT_TRUE(KPSInstallResult::getInstance().toXML(xml));
    return xml;
  }

  std::string pkg_;
  std::string records_;
};

TEST_F(ModifiersTest, VariantChoiceByOperatingSystemRange) {
  placeRecorder(pkg_ + "/bin/rec");
  const std::string a = modifierXml("install_modifier", "bin/rec", {"A"});
  const std::string b = modifierXml("install_modifier", "bin/rec", {"B"});
  struct Case {
    const char* os;
    std::string kpsx;
    KPSStatus status;
    const char* args;  // of the one run, or "" for none
  } cases[] = {
      // Overlapping ranges: the first in document order; bounds are inclusive.
      {"14.0", multiVariant({variantXml("10.9", "", a), variantXml("14.0", "14.0", b)}), 0, "[A]"},
      {"14.0", multiVariant({variantXml("14.1", "", a), variantXml("", "14.0", b)}), 0, "[B]"},
      {"10.9", multiVariant({variantXml("10.9", "", a)}), 0, "[A]"},
      {"100.100.100", multiVariant({variantXml("10.9", "", a)}), 0, "[A]"},
      // None fits: 21 even when no variant describes a modifier.
      {"10.8", multiVariant({variantXml("10.9", "", a)}), KPS_STATUS_NO_PACKAGE_FOR_OS, ""},
      {"10.8", multiVariant({variantXml("10.9", "", "")}), KPS_STATUS_NO_PACKAGE_FOR_OS, ""},
      {"14.0", kpsxDocument("2.0", "<packages/>"), KPS_STATUS_PACKAGE_FILE_UNREADABLE, ""},
      // Another version: the whole document, the first path, every argument.
      {"10.8", multiVariant({variantXml("10.9", "", a), variantXml("99", "", b)}, "3.0"), 0,
       "[A][B]"},
      {"14.0", kpsxDocument("", a), 0, "[A]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.os) + " " + c.kpsx);
    ::setenv("KPS_OS_VERSION", c.os, 1);
    fs::remove(log());
    EXPECT_EQ(c.status, executeModifier(writeKpsx(c.kpsx), false, true));
    EXPECT_EQ(std::string(c.args).empty() ? "<no run>" : c.args, argsOfRun(0));
    EXPECT_EQ(runs().size(), std::string(c.args).empty() ? 0u : 1u);
  }
  EXPECT_EQ(KPS_STATUS_PACKAGE_FILE_UNREADABLE, executeModifier(pkg_ + "/none.kpsx", false, true));
  kpstest::writeFile(pkg_ + "/bad.kpsx", "<not xml");
  EXPECT_EQ(KPS_STATUS_PACKAGE_FILE_UNREADABLE, executeModifier(pkg_ + "/bad.kpsx", false, true));
  // No modifier of the wanted kind.
  EXPECT_EQ(0, executeModifier(writeKpsx(kpsxDocument("", a)), true, true));
}

TEST_F(ModifiersTest, PathTokensRelativePathsAndTheUpdateArgument) {
  std::string vql;
  ASSERT_TRUE(ruxe::FileUtils::getFolderPath(ruxe::kQuilletUtilitiesFolder, vql));
  placeRecorder(vql + "/bin/rec");
  writeKpsx(
      kpsxDocument("", modifierXml("install_modifier", "[VQLPATH]bin/rec",
                                   {"[VHTPATH]x[VQLPATH]y", "plain", "[VCACPATH]a[VCACPATH]"})));
  ASSERT_EQ(0, executeModifier(pkg_ + "/Pkg.kpsx", false, true));
  std::string vht;
  std::string vca;
  ASSERT_TRUE(ruxe::FileUtils::getFolderPath(ruxe::kHearthFolder, vht));
  ASSERT_TRUE(ruxe::FileUtils::getFolderPath(ruxe::kCirrovaUtilitiesFolder, vca));
  EXPECT_EQ("[[VHTPATH]x" + vql + "y][plain][" + vca + "a[VCACPATH]]", argsOfRun(0));
  std::string realVql = fs::canonical(vql).string();
  EXPECT_NE(runs()[0].find(" cwd=" + realVql + "/bin "), std::string::npos) << runs()[0];

  // Relative to the installation file's folder; "--update=true" only from a workflow while an
  // upgrade runs; an empty argument list stays empty.
  placeRecorder(pkg_ + "/hooks/rec");
  writeKpsx(kpsxDocument("", modifierXml("uninstall_modifier", "hooks/rec", {})));
  fs::remove(log());
  updateInProgress = true;
  ASSERT_EQ(0, executeModifier(pkg_ + "/Pkg.kpsx", true, true));
  ASSERT_EQ(0, executeModifier(pkg_ + "/Pkg.kpsx", true, false));
  updateInProgress = false;
  ASSERT_EQ(0, executeModifier(pkg_ + "/Pkg.kpsx", true, true));
  EXPECT_EQ("[--update=true]", argsOfRun(0));
  EXPECT_EQ("", argsOfRun(1));
  EXPECT_EQ("", argsOfRun(2));
  EXPECT_NE(runs()[0].find(" cwd=" + fs::canonical(pkg_).string() + "/hooks "), std::string::npos);
}

TEST_F(ModifiersTest, ExitCodesRetriesAndToleratedPrograms) {
  struct Case {
    const char* program;  // relative to the package folder
    const char* codes;    // null: nothing is placed there, the program cannot be started
    bool uninstall;
    const char* elevation;
    KPSStatus status;
    std::size_t runs;
  } cases[] = {
      // Not there: an elevated run fails with exit status 0 unless its path is tolerated; a
      // de-elevated one that cannot be started is ignored.
      {"bin/gone", nullptr, false, "", 1, 0},
      {"bin/gone", nullptr, true, "", 1, 0},
      {"gone/rec", nullptr, false, "", 1, 0},
      {"bin/gone", nullptr, false, "false", 0, 0},
      {"bin/gone", nullptr, true, "FALSE", 0, 0},
      {"Gone.app", nullptr, false, "false", 0, 0},
      {"Tidewell/gone", nullptr, false, "", 0, 0},
      {"Redirection/gone", nullptr, true, "", 0, 0},
      {"bin/rec", "2 0", false, "", 0, 2},     // the retry succeeds
      {"bin/rec", "2 2", false, "", 1, 2},     // failed twice
      {"bin/rec", "2 2", true, "true", 1, 2},  // any elevation text but false is elevated
      {"bin/rec", "2", false, "FALSE", 0, 1},  // de-elevated: an exit status is no failure
      {"bin/rec", "2", true, "False", 0, 1},
      {"Tidewell/rec", "5", false, "", 0, 2},
      {"Redirection/rec", "5", true, "", 0, 2},
      {"Fenwick/Setup.app/Contents/MacOS/Setup", "33", true, "", 0, 2},
      {"Fenwick/Setup.app/Contents/MacOS/Setup", "33", false, "", 1, 2},
      {"Fenwick/Setup.app/Contents/MacOS/Setup", "34", true, "", 1, 2},
  };
  for (const Case& c : cases) {
    const std::string codes = c.codes != nullptr ? c.codes : "0";
    SCOPED_TRACE(std::string(c.program) + " " + codes + (c.uninstall ? " uninstall" : ""));
    fs::remove(log());
    if (c.codes != nullptr) placeRecorder(pkg_ + "/" + c.program, c.codes);
    const char* tag = c.uninstall ? "uninstall_modifier" : "install_modifier";
    writeKpsx(kpsxDocument("", modifierXml(tag, c.program, {"x"}, c.elevation)));
    EXPECT_EQ(c.status, executeModifier(pkg_ + "/Pkg.kpsx", c.uninstall, true));
    EXPECT_EQ(c.runs, runs().size());
    if (c.status == KPS_STATUS_ERROR) {
      // kps_getInstallStatus names the program and the last exit status.
      const std::string status = installStatus();
      EXPECT_NE(status.find("<param name=\"FailedCustomHookPath\">" + pkg_ + "/" + c.program +
                            "</param>"),
                std::string::npos)
          << status;
      EXPECT_NE(status.find("<param name=\"FailedCustomHookRetCode\">" +
                            codes.substr(codes.rfind(' ') + 1) + "</param>"),
                std::string::npos)
          << status;
    }
  }
  // An application bundle runs its executable, with or without the caller's rights.
  for (const char* elevation : {"", "false"}) {
    fs::remove(log());
    placeRecorder(pkg_ + "/Tool.app/Contents/MacOS/Tool", "0");
    writeKpsx(kpsxDocument("", modifierXml("install_modifier", "Tool.app", {"b"}, elevation)));
    EXPECT_EQ(0, executeModifier(pkg_ + "/Pkg.kpsx", false, true));
    EXPECT_EQ("[b]", argsOfRun(0)) << elevation;
  }
  // The last failure reported as 1 is what kps_getInstallStatus shows.
  const std::string status = installStatus();
  EXPECT_NE(status.find("<param name=\"FailedCustomHookPath\">" + pkg_ +
                        "/Fenwick/Setup.app/Contents/MacOS/Setup</param>"),
            std::string::npos)
      << status;
  EXPECT_NE(status.find("<param name=\"FailedCustomHookRetCode\">34</param>"), std::string::npos);
  EXPECT_NE(status.find("<param name=\"Tidewell_CustomHook_Return_Code\">5</param>"),
            std::string::npos);
  EXPECT_NE(status.find("<param name=\"Modifier_Workflow\">Install</param>"), std::string::npos);
}

TEST_F(ModifiersTest, RuntimeModifierSkippedInTheQrtWorkflow) {
  placeRecorder(pkg_ + "/Runtime/rec");
  writeKpsx(kpsxDocument("", modifierXml("install_modifier", "Runtime/rec", {})));
  platform::setHostArgumentsForTesting(std::vector<std::string>{"/bin/host", "--qrtWorkFlow=1"});
  EXPECT_EQ(0, executeModifier(pkg_ + "/Pkg.kpsx", false, true));
  EXPECT_TRUE(runs().empty());
  platform::setHostArgumentsForTesting(std::vector<std::string>{"/bin/host", "--qrtWorkFlow=0"});
  EXPECT_EQ(0, executeModifier(pkg_ + "/Pkg.kpsx", false, true));
  platform::setHostArgumentsForTesting(std::vector<std::string>{"/bin/host"});
  EXPECT_EQ(0, executeModifier(pkg_ + "/Pkg.kpsx", false, true));
  EXPECT_EQ(2u, runs().size());
}

// The marker changes a program's arguments, so only root may have placed it.
TEST_F(ModifiersTest, RedirectionMarkerCountsOnlyWhenRootsAlone) {
  placeRecorder(pkg_ + "/Redirection/rec");
  // Both kinds in one file: the uninstall modifier keeps its own arguments.
  const std::string kpsx =
      writeKpsx(kpsxDocument("",
                             "<modifiers><install_modifier><executable_path>Redirection/rec"
                             "</executable_path><arguments><argument>own</argument></arguments>"
                             "</install_modifier><uninstall_modifier><executable_path>"
                             "Redirection/rec</executable_path><arguments><argument>own"
                             "</argument></arguments></uninstall_modifier></modifiers>"));
  const std::string logs = platform::userHome(root_.userName()) + "/Library/Logs";
  kpstest::makeFolders(logs);
  ::chmod(logs.c_str(), 0755);
  kpstest::writeFile(logs + "/yoz.trace", "");
  updateInProgress = true;
  ASSERT_EQ(0, executeModifier(kpsx, false, true));
  ASSERT_EQ(0, executeModifier(kpsx, true, true));
  if (kpstest::runningAsRoot()) {
    EXPECT_EQ("[-u]", argsOfRun(0));
  } else {
    EXPECT_EQ("[own][--update=true]", argsOfRun(0)) << "a marker of an ordinary user counts not";
  }
  EXPECT_EQ("[own][--update=true]", argsOfRun(1));
  if (!kpstest::runningAsRoot()) {
    GTEST_SKIP() << "the marker of another user and in an open folder need root";
  }
  passwd* other = ::getpwnam(kpstest::otherUserName().c_str());
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(0, ::chown((logs + "/yoz.trace").c_str(), other->pw_uid, other->pw_gid));
  ASSERT_EQ(0, executeModifier(kpsx, false, true));
  EXPECT_EQ("[own][--update=true]", argsOfRun(2));
  ASSERT_EQ(0, ::chown((logs + "/yoz.trace").c_str(), 0, 0));
  ::chmod(logs.c_str(), 0777);
  ASSERT_EQ(0, executeModifier(kpsx, false, true));
  EXPECT_EQ("[own][--update=true]", argsOfRun(3));
}

TEST_F(ModifiersTest, ElevatedRunGetsACleanEnvironment) {
  ::setenv("KPS_TEST_CANARY", "caller-secret", 1);
  placeRecorder(pkg_ + "/bin/rec");
  writeKpsx(kpsxDocument("", modifierXml("install_modifier", "bin/rec", {})));
  ASSERT_EQ(0, executeModifier(pkg_ + "/Pkg.kpsx", false, true));
  ASSERT_EQ(1u, runs().size());
  EXPECT_NE(runs()[0].find(" path=/usr/bin:/bin:/usr/sbin:/sbin "), std::string::npos) << runs()[0];
  EXPECT_NE(runs()[0].find(" canary=- "), std::string::npos) << runs()[0];
}

// Whoever runs it, a modifier sees the fixed environment with its own user's HOME, USER and
// LOGNAME, and nothing of the caller's: no proxy password, no library path, no HOME of root.
TEST_F(ModifiersTest, ModifierSeesOnlyTheFixedEnvironmentOfItsUser) {
  const char* callerHome = std::getenv("HOME");
  const std::optional<std::string> savedHome =
      callerHome != nullptr ? std::optional<std::string>(callerHome) : std::nullopt;
  ::setenv("HOME", "/caller-home", 1);
  ::setenv("KPS_TEST_CANARY", "caller-secret", 1);
  ::setenv("LD_LIBRARY_PATH", "/caller/lib", 1);
  ::setenv("https_proxy", "http://user:proxy-password@127.0.0.1:3128", 1);
  placeScript(pkg_ + "/bin/env.sh", "/usr/bin/env > \"$1\"\n");
  openToOtherUser();
  platform::UserInfo self;
  ASSERT_TRUE(platform::lookupUserById(::geteuid(), self));
  struct Case {
    const char* label;
    const char* elevation;
    bool otherConsoleUser;  // as root only: the console user is nobody
  } cases[] = {{"elevated", "", false},
               {"de-elevated", "false", false},
               {"de-elevated as another user", "false", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.otherConsoleUser && !kpstest::runningAsRoot()) continue;  // needs root
    std::string user = self.name;
    if (c.otherConsoleUser) {
      user = kpstest::otherUserName();
      ::setenv("KPS_CONSOLE_USER", user.c_str(), 1);
    } else {
      ::unsetenv("KPS_CONSOLE_USER");
    }
    const std::string out = records_ + "/env-" + std::to_string(&c - cases);
    writeKpsx(kpsxDocument("", modifierXml("install_modifier", "bin/env.sh", {out}, c.elevation)));
    ASSERT_EQ(0, executeModifier(pkg_ + "/Pkg.kpsx", false, true));
    std::map<std::string, std::string> seen;
    const std::string text = kpstest::readFile(out);
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      const std::size_t equals = line.find('=');
      if (equals != std::string::npos) seen[line.substr(0, equals)] = line.substr(equals + 1);
      at = end + 1;
    }
    EXPECT_EQ(seen["PATH"], "/usr/bin:/bin:/usr/sbin:/sbin");
    EXPECT_EQ(seen["HOME"], platform::userHome(user));
    EXPECT_EQ(seen["USER"], user);
    EXPECT_EQ(seen["LOGNAME"], user);
    EXPECT_EQ(seen["KPS_ROOT"], root_.path());
    // Nothing else but what the shell itself adds.
    for (const auto& [name, value] : seen) {
      const bool allowed = name == "PATH" || name == "HOME" || name == "USER" ||
                           name == "LOGNAME" || name == "KPS_ROOT" || name == "PWD" ||
                           name == "OLDPWD" || name == "SHLVL" || name == "_";
      EXPECT_TRUE(allowed) << name << "=" << value;
    }
    EXPECT_EQ(text.find("caller"), std::string::npos) << text;
    EXPECT_EQ(text.find("proxy-password"), std::string::npos) << text;
  }
  ::unsetenv("LD_LIBRARY_PATH");
  ::unsetenv("https_proxy");
  if (savedHome) {
    ::setenv("HOME", savedHome->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST_F(ModifiersTest, DeElevatedModifierRunsWithTheConsoleUsersIds) {
  if (!kpstest::runningAsRoot()) {
    GTEST_SKIP() << "running a modifier as another console user needs root";
  }
  platform::UserInfo other;
  ASSERT_TRUE(platform::lookupUser(kpstest::otherUserName(), other));
  ::setenv("KPS_CONSOLE_USER", other.name.c_str(), 1);
  // The other user must reach the program and write its records.
  for (fs::path at = pkg_; at.string().size() >= root_.path().size(); at = at.parent_path()) {
    ::chmod(at.c_str(), 0755);
  }
  placeRecorder(pkg_ + "/bin/rec");
  ::chmod(records_.c_str(), 0777);
  ::chmod(log().c_str(), 0666);
  kpstest::writeFile(log(), "");
  ::chmod(log().c_str(), 0666);
  ::chmod(codesFile().c_str(), 0666);
  writeKpsx(kpsxDocument("", modifierXml("install_modifier", "bin/rec", {}, "false")));
  ASSERT_EQ(0, executeModifier(pkg_ + "/Pkg.kpsx", false, true));
  ASSERT_EQ(1u, runs().size());
  EXPECT_EQ(0u, runs()[0].find("uid=" + std::to_string(other.uid) +
                               " gid=" + std::to_string(other.gid) + " "))
      << runs()[0];
}

TEST_F(ModifiersTest, HungModifierIsEndedAndFailsWith89) {
  InstallTimings timings = installTimings();
  timings.modifierRunLimitMs = 300;
  setInstallTimingsForTesting(timings);
  for (const char* elevation : {"", "false"}) {
    SCOPED_TRACE(elevation);
    fs::remove(log());
    placeRecorder(pkg_ + "/bin/rec", "hang");
    writeKpsx(kpsxDocument("", modifierXml("install_modifier", "bin/rec", {}, elevation)));
    EXPECT_EQ(KPS_STATUS_APP_OR_MODIFIER_DID_NOT_QUIT,
              executeModifier(pkg_ + "/Pkg.kpsx", false, true));
    EXPECT_EQ(1u, runs().size()) << "a hung modifier is not started again";
    EXPECT_NE(installStatus().find("<param name=\"LockedProcesses\">" + pkg_ + "/bin/rec</param>"),
              std::string::npos);
  }
}

// A modifier ended at its time limit takes the processes it started with it.
TEST_F(ModifiersTest, HungModifierIsEndedWithTheProcessesItStarted) {
  InstallTimings timings = installTimings();
  timings.modifierRunLimitMs = 1500;
  setInstallTimingsForTesting(timings);
  placeScript(pkg_ + "/bin/spawn.sh", "/bin/sleep 60 &\necho $! > \"$1\"\nwait\n");
  for (const char* elevation : {"", "false"}) {
    SCOPED_TRACE(elevation);
    const std::string pidFile = records_ + "/child" + elevation;
    writeKpsx(
        kpsxDocument("", modifierXml("install_modifier", "bin/spawn.sh", {pidFile}, elevation)));
    EXPECT_EQ(KPS_STATUS_APP_OR_MODIFIER_DID_NOT_QUIT,
              executeModifier(pkg_ + "/Pkg.kpsx", false, true));
    const std::string text = kpstest::readFile(pidFile);
    ASSERT_FALSE(text.empty()) << "the shell did not start its child in time";
    const pid_t child = static_cast<pid_t>(std::stol(text));
    ASSERT_GT(child, 1);
    // Gone, or a zombie that only waits for whoever adopted it to reap it.
    const auto gone = [&] {
      const std::string stat = kpstest::readFile("/proc/" + std::to_string(child) + "/stat");
      if (stat.empty()) return true;
      const std::size_t close = stat.rfind(')');
      return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    };
    EXPECT_TRUE(kpstest::waitFor(gone)) << "the modifier's child " << child << " lives on";
    if (!gone()) ::kill(child, SIGKILL);
  }
}

TEST_F(ModifiersTest, ProgramOrFileLeadingOutOfItsFolderIsRefused) {
  const std::string outside = placeRecorder(root_ / "/elsewhere/rec");
  placeRecorder(pkg_ + "/bin/rec");
  fs::create_symlink(outside, pkg_ + "/bin/link");
  struct Case {
    const char* exe;
  } cases[] = {{"../../../elsewhere/rec"}, {"bin/link"}, {"/elsewhere/rec"}, {"bin/../../Pkg"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    writeKpsx(kpsxDocument("", modifierXml("install_modifier", c.exe, {})));
    EXPECT_EQ(KPS_STATUS_ERROR, executeModifier(pkg_ + "/Pkg.kpsx", false, true));
  }
  // A token's program must stay in the token's folder.
  writeKpsx(
      kpsxDocument("", modifierXml("install_modifier", "[VQLPATH]../../../elsewhere/rec", {})));
  EXPECT_EQ(KPS_STATUS_ERROR, executeModifier(pkg_ + "/Pkg.kpsx", false, true));
  // The installation file itself may not be a link to a description elsewhere.
  kpstest::writeFile(root_ / "/elsewhere/Pkg.kpsx",
                     kpsxDocument("", modifierXml("install_modifier", "rec", {})));
  fs::remove(pkg_ + "/Pkg.kpsx");
  fs::create_symlink(root_ / "/elsewhere/Pkg.kpsx", pkg_ + "/Pkg.kpsx");
  EXPECT_EQ(KPS_STATUS_ERROR, executeModifier(pkg_ + "/Pkg.kpsx", false, true));
  // A link that leads nowhere is there all the same: refused, also for a de-elevated run and
  // below a tolerated folder, never taken for a program that could not be started.
  fs::remove(pkg_ + "/Pkg.kpsx");
  fs::create_symlink(root_ / "/elsewhere/missing", pkg_ + "/bin/dangling");
  kpstest::makeFolders(pkg_ + "/Tidewell");
  fs::create_symlink(root_ / "/elsewhere/missing", pkg_ + "/Tidewell/dangling");
  for (const char* exe : {"bin/dangling", "Tidewell/dangling"}) {
    for (const char* elevation : {"", "false"}) {
      SCOPED_TRACE(std::string(exe) + " " + elevation);
      writeKpsx(kpsxDocument("", modifierXml("install_modifier", exe, {}, elevation)));
      EXPECT_EQ(KPS_STATUS_ERROR, executeModifier(pkg_ + "/Pkg.kpsx", false, true));
    }
  }
  EXPECT_TRUE(runs().empty());
}

// As root, a program or description another user can change would run that user's code as root.
TEST_F(ModifiersTest, AsRootWhatAnotherUserCanChangeIsRefused) {
  placeRecorder(pkg_ + "/bin/rec");
  const std::string kpsx =
      writeKpsx(kpsxDocument("", modifierXml("install_modifier", "bin/rec", {})));
  if (!kpstest::runningAsRoot()) {
    // The files are the test user's, not root's: as root they would be refused.
    kpstest::FaultyEnv env;
    env.fakeEffectiveUid = 0;
    EXPECT_EQ(KPS_STATUS_ERROR, executeModifier(kpsx, false, true, env));
    EXPECT_TRUE(runs().empty());
    GTEST_SKIP() << "files owned by another user and open folders are checked as root";
  }
  passwd* other = ::getpwnam(kpstest::otherUserName().c_str());
  ASSERT_NE(other, nullptr);
  struct Case {
    std::string path;
    bool chownOther;
    mode_t mode;  // 0: keep
    mode_t restore;
  } cases[] = {
      {pkg_ + "/bin/rec", true, 0, 0755},
      {pkg_ + "/bin/rec", false, 0757, 0755},
      {pkg_ + "/bin/rec", false, 0775, 0755},
      {pkg_ + "/bin", false, 0777, 0755},
      {pkg_ + "/bin", true, 0, 0755},
      {pkg_, false, 0777, 0755},
      {kpsx, true, 0, 0644},
      {kpsx, false, 0666, 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.chownOther ? " owned by another user" : " open"));
    if (c.chownOther) {
      ASSERT_EQ(0, ::chown(c.path.c_str(), other->pw_uid, other->pw_gid));
    }
    if (c.mode != 0) {
      ASSERT_EQ(0, ::chmod(c.path.c_str(), c.mode));
    }
    EXPECT_EQ(KPS_STATUS_ERROR, executeModifier(kpsx, false, true));
    ASSERT_EQ(0, ::chown(c.path.c_str(), 0, 0));
    ASSERT_EQ(0, ::chmod(c.path.c_str(), c.restore));
  }
  EXPECT_TRUE(runs().empty());
  EXPECT_EQ(0, executeModifier(kpsx, false, true));
  EXPECT_EQ(1u, runs().size());
}

}  // namespace
}  // namespace kps

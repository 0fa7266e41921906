/*
 * Checks the path getters, the launch agent plist copy and the marker-file flag on real files
 * below the fixture's root folder. Expected values are built from root_ and compared as plain
 * strings, so trailing slashes and ".." segments count. Results come back through reference
 * arguments that are filled with stale values beforehand, while the bool return tells success. The
 * steps within a test build on one another: a folder is asserted absent before the step that makes
 * it.
 */
#include "install/WellKnownPaths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/FaultyEnv.h"
#include "tests/support/TestRoot.h"

namespace kps {
namespace {

namespace fs = std::filesystem;

class WellKnownPathsTest : public kpstest::RootTest {};

TEST_F(WellKnownPathsTest, EveryPathResolvesUnderTheRoot) {
  using Getter = bool (*)(std::string&);
  struct Case {
    const char* label;
    Getter get;
    std::string expected;
  };
  const std::string support = root_ / "/Library/Application Support";
  // The slash at the end belongs to the contract: the TKApp and LaunchAgents paths carry one, the
  // others do not. The LaunchAgents path also keeps its "/../" unresolved, so a getter that
  // normalised it would fail here.
  const Case kCases[] = {
      {"TKApp", &utilGetTKAppSFZPath, support + "/Velmo/RUXE/TKApp/"},
      {"Utilities", &utilGetApplicationUtilitiesPath, root_ / "/Applications/Utilities"},
      {"Applications link", &utilGetApplicationsUninstallerLinkPath,
       root_ / "/Applications/Velmo Cirrova/Uninstall Velmo Cirrova"},
      {"LaunchAgents", &utilGetLaunchAgentsPath, support + "/../LaunchAgents/"},
      {"Trash", &utilGetUserTrashPath, root_ / ("/Users/" + root_.userName() + "/.Trash")},
      {"console home", &utilGetConsoleUserHome, root_ / ("/Users/" + root_.userName())},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::string out = "old";
    ASSERT_TRUE(c.get(out));
    EXPECT_EQ(c.expected, out) << "replaced, not appended to";
  }
  std::string link;
  // With false the getter just computes the path; with true it also creates the parent folder. The
  // false call has to come first, or the folder's absence would prove nothing.
  ASSERT_TRUE(utilGetVQLUninstallerLinkPath(link, false));
  EXPECT_EQ(root_ / "/Applications/Utilities/Velmo Installers/Uninstall Velmo Cirrova", link);
  EXPECT_FALSE(fs::exists(root_ / "/Applications/Utilities/Velmo Installers"));
  ASSERT_TRUE(utilGetVQLUninstallerLinkPath(link, true));
  EXPECT_TRUE(fs::is_directory(root_ / "/Applications/Utilities/Velmo Installers"));

  // Nobody at the console: the process user's home, from the user database.
  ::setenv("KPS_CONSOLE_USER", "no-such-user-kps", 1);
  std::string home;
  ASSERT_TRUE(utilGetConsoleUserHome(home));
  EXPECT_EQ(root_ / ("/Users/" + root_.userName()), home);
}

TEST_F(WellKnownPathsTest, LaunchAgentPlistCopy) {
  const std::string plist = root_ / "/pkg/agent.plist";
  kpstest::writeFile(plist, "<plist/>");
  // Deliberately different from the 0644 expected of the copy below, so a copy that inherited the
  // source's mode would be noticed.
  ASSERT_EQ(0, ::chmod(plist.c_str(), 0600));
  EXPECT_FALSE(utilCopyLaunchAgentPlist(plist)) << "no LaunchAgents folder: nothing copied";
  const std::string agents = root_ / "/Library/LaunchAgents";
  EXPECT_FALSE(fs::exists(agents + "/com.velmo.VelmoCirrova.plist"));
  kpstest::makeFolders(agents);

  // A link put at the name in advance is replaced, never written through.
  const std::string victim = root_ / "/victim";
  kpstest::writeFile(victim, "victim");
  fs::create_symlink(victim, agents + "/com.velmo.VelmoCirrova.plist");
  ASSERT_TRUE(utilCopyLaunchAgentPlist(plist));
  const std::string copy = agents + "/com.velmo.VelmoCirrova.plist";
  EXPECT_FALSE(fs::is_symlink(copy));
  EXPECT_EQ("<plist/>", kpstest::readFile(copy));
  EXPECT_EQ("victim", kpstest::readFile(victim));
  // lstat reports a link as itself. The mask drops the file type but keeps the setuid, setgid and
  // sticky bits: 0100644 & 07777 gives 0644.
  struct stat info {};
  ASSERT_EQ(0, ::lstat(copy.c_str(), &info));
  EXPECT_EQ(0644u, info.st_mode & 07777);
  if (kpstest::runningAsRoot()) {
    EXPECT_EQ(0u, info.st_uid);
  }

  // Overwrites; refuses a source that is a link or a pipe.
  kpstest::writeFile(plist, "<plist>2</plist>");
  ASSERT_TRUE(utilCopyLaunchAgentPlist(plist));
  EXPECT_EQ("<plist>2</plist>", kpstest::readFile(copy));
  fs::create_symlink(victim, root_ / "/linked.plist");
  EXPECT_FALSE(utilCopyLaunchAgentPlist(root_ / "/linked.plist"));
  // Opening a pipe for reading normally blocks until a writer appears, so a copy that did so would
  // hang here.
  ASSERT_EQ(0, ::mkfifo((root_ / "/pipe.plist").c_str(), 0644));
  EXPECT_FALSE(utilCopyLaunchAgentPlist(root_ / "/pipe.plist"));
  kpstest::FaultyEnv env;
  // This source was copied successfully above, so the false result comes from the injected ENOSPC
  // alone.
  env.failNth(kpstest::EnvCall::kCopyTree, 1, ENOSPC);
  EXPECT_FALSE(utilCopyLaunchAgentPlist(plist, env));
}

TEST_F(WellKnownPathsTest, RefFileFlag) {
  const std::string refs = root_ / "/refs";
  struct Case {
    const char* label;
    std::vector<std::string> files;
    bool ok;
    std::uint32_t flag;
  };
  // The result is a flag, 0 or 1: three markers still give 1. A missing folder is a success with
  // 0.
  const Case kCases[] = {
      {"missing folder", {}, true, 0},
      {"three markers", {"a.vqlref", "b.vqlref", "c.vqlref"}, true, 1},
      {"upper case does not count", {"A.VQLREF"}, true, 0},
      {"other files", {"a.vhtref", "vqlref.txt"}, true, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::error_code ec;
    fs::remove_all(refs, ec);
    for (const std::string& file : c.files) kpstest::writeFile(refs + "/" + file, "");
    // No case expects 7, so a call that left the flag unwritten would show.
    std::uint32_t flag = 7;
    EXPECT_EQ(c.ok, utilGetVQLRefFileCount(refs, flag));
    EXPECT_EQ(c.flag, flag);
  }
  kpstest::writeFile(root_ / "/file", "x");
  std::uint32_t flag = 7;
  EXPECT_TRUE(utilGetVQLRefFileCount(root_ / "/file", flag));
  EXPECT_EQ(0u, flag);
  EXPECT_FALSE(utilGetVQLRefFileCount("", flag));
}

}  // namespace
}  // namespace kps

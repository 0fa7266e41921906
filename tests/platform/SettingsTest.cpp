// The simulated machine's settings: root mapping, console user and preferred languages.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "framework/util/FileUtils.h"
#include "platform/PathSyntax.h"
#include "platform/Root.h"
#include "platform/Settings.h"
#include "platform/Users.h"
#include "tests/support/TestRoot.h"

namespace {

using kps::platform::hostPath;
using kps::platform::macPath;

// The tests start with KPS_ROOT pointing at root_. Those that change it set it back before they
// end.
class SettingsTest : public kpstest::RootTest {};

// Checks the mapping in both directions: hostPath puts absolute Mac paths under the root and
// leaves relative or empty ones alone, and macPath strips the root again.
TEST_F(SettingsTest, MacPathsResolveUnderTheRootAndBack) {
  const std::string root = root_.path();
  struct Case {
    const char* label;
    std::string mac;
    std::string host;
  } cases[] = {
      {"library", "/Library/Logs", root + "/Library/Logs"},
      {"root itself", "/", root + "/"},
      {"relative stays", "relative/x", "relative/x"},
      {"empty stays", "", ""},
      {"trailing slash kept", "/Applications/Utilities/Velmo Quillet/",
       root + "/Applications/Utilities/Velmo Quillet/"},
      {"climbing out stops at the root", "/../..", root + "/"},
      {"climbing out and back in", "/../../Library/x", root + "/Library/x"},
      {"climbing inside", "/a/b/../../../c/./d", root + "/c/d"},
      {"backslashes climbing out", "/..\\..\\Library", root + "/Library"},
      {"leading backslash is absolute", "\\..\\etc", root + "/etc"},
      {"doubled slashes", "//Library//Logs", root + "/Library/Logs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Dot segments are resolved before the root is put in front. For "/a/b/../../../c/./d" two
    // climbs undo b and a, the third has nothing left to undo, and the result is the root plus
    // "/c/d".
    EXPECT_EQ(hostPath(c.mac), c.host);
    // Whatever the path utilities do to the result later, it stays under the root.
    std::string normalized = hostPath(c.mac);
    // normalizePath changes its argument in place, so it works on a second copy of the mapped
    // path.
    ASSERT_TRUE(ruxe::FileUtils::normalizePath(normalized));
    // Relative and empty paths are never mapped, so the check is skipped for them. A backslash
    // counts as a separator, which keeps the row starting with one in the check.
    if (!c.mac.empty() && kps::platform::isPathSeparator(c.mac[0])) {
      // The slash added on both sides lets the root itself pass, while a sibling whose name merely
      // starts with the root's name fails.
      EXPECT_EQ(0u, (normalized + "/").find(root + "/")) << normalized;
    }
  }
  EXPECT_EQ(macPath(root + "/Users/x"), "/Users/x");
  // The root itself maps to "/", not to the empty string that cutting off the prefix would leave.
  EXPECT_EQ(macPath(root), "/");
  EXPECT_EQ(macPath(root + "extra/y"), root + "extra/y")
      << "a sibling with the same prefix is outside";
  // A path outside the root comes back unchanged.
  EXPECT_EQ(macPath("/elsewhere"), "/elsewhere");
}

TEST_F(SettingsTest, RootWithoutSettingIsTheFileSystemRoot) {
  ::unsetenv("KPS_ROOT");
  EXPECT_EQ(kps::platform::root(), "/");
  // With "/" as the root, joining must not double the slash into "//Library".
  EXPECT_EQ(hostPath("/Library"), "/Library");
  ::setenv("KPS_ROOT", (root_.path() + "///").c_str(), 1);
  EXPECT_EQ(kps::platform::root(), root_.path()) << "trailing slashes are dropped";
  ::setenv("KPS_ROOT", "not/absolute", 1);
  EXPECT_EQ(kps::platform::root(), "/") << "a relative root is not used";
  ::setenv("KPS_ROOT", root_.path().c_str(), 1);
}

TEST_F(SettingsTest, ConsoleUserComesFromTheSettingOrTheProcessOwner) {
  kps::platform::UserInfo user;
  ASSERT_TRUE(kps::platform::consoleUser(user));
  EXPECT_EQ(user.name, root_.userName());
  // The home folder is expected under the simulated root's /Users, not wherever the host's account
  // puts it.
  EXPECT_EQ(user.home, root_.path() + "/Users/" + root_.userName());
  EXPECT_EQ(user.uid, ::getuid());

  ::setenv("KPS_CONSOLE_USER", "nobody", 1);
  ASSERT_TRUE(kps::platform::consoleUser(user));
  EXPECT_EQ(user.name, "nobody");
  EXPECT_EQ(user.home, root_.path() + "/Users/nobody");

  ::setenv("KPS_CONSOLE_USER", "no-such-user-kps", 1);
  // A configured name without an account is a failure, not a reason to fall back to the process
  // owner. consoleUserName reports the same case as an empty string.
  EXPECT_FALSE(kps::platform::consoleUser(user));
  EXPECT_EQ(kps::platform::consoleUserName(), "");

  ::unsetenv("KPS_CONSOLE_USER");
  // Only with the setting removed does the process owner's name take over.
  EXPECT_EQ(kps::platform::consoleUserName(), root_.userName());
}

TEST_F(SettingsTest, PreferredLanguagesFollowLanguageThenLcAllThenLang) {
  struct Case {
    const char* label;
    const char* language;
    const char* lcAll;
    const char* lang;
    std::vector<std::string> expected;
  } cases[] = {
      {"all three",
       "fr_FR:de",
       "es_ES.UTF-8",
       "it_IT.UTF-8@euro",
       {"fr_FR", "de", "es_ES", "it_IT"}},
      {"C is skipped", "", "C", "POSIX", {}},
      {"empty entries", "::ja_JP:", nullptr, "en_US.UTF-8", {"ja_JP", "en_US"}},
      {"only LANG", nullptr, nullptr, "pt_BR", {"pt_BR"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row sets or removes all three variables, null meaning removed, so nothing leaks in from
    // the row before or from the caller's environment.
    c.language ? ::setenv("LANGUAGE", c.language, 1) : ::unsetenv("LANGUAGE");
    c.lcAll ? ::setenv("LC_ALL", c.lcAll, 1) : ::unsetenv("LC_ALL");
    c.lang ? ::setenv("LANG", c.lang, 1) : ::unsetenv("LANG");
    // LANGUAGE is split at colons and its empty entries dropped; the encoding and modifier are cut
    // off, so "it_IT.UTF-8@euro" becomes "it_IT". "C" and "POSIX" name no language and add
    // nothing, which can leave the list empty.
    EXPECT_EQ(kps::platform::preferredLanguages(), c.expected);
  }
}

TEST_F(SettingsTest, NumericAndFlagSettings) {
  ::setenv("KPS_FREE_BYTES", "1048576", 1);
  // value_or turns a missing override into 0, so the comparison fails cleanly instead of reading
  // an empty optional.
  EXPECT_EQ(kps::platform::freeBytesOverride().value_or(0), 1048576u);
  // The bad values are empty text, a negative number, trailing letters and a number too large for
  // 64 bits. Each must count as no override rather than as zero, a partial number or a clamped
  // one.
  for (const char* bad : {"", "-1", "12x", "99999999999999999999999"}) {
    SCOPED_TRACE(bad);
    ::setenv("KPS_FREE_BYTES", bad, 1);
    EXPECT_FALSE(kps::platform::freeBytesOverride().has_value());
  }
  ::unsetenv("KPS_FREE_BYTES");
  ::setenv("KPS_OS_VERSION", "13.6.1", 1);
  EXPECT_EQ(kps::platform::osVersionText(), "13.6.1");
  ::unsetenv("KPS_OS_VERSION");
  EXPECT_EQ(kps::platform::osVersionText(), kps::platform::kDefaultOsVersion);
  ::setenv("KPS_AUTHORIZED", "1", 1);
  EXPECT_TRUE(kps::platform::authorizedOverride());
  ::setenv("KPS_AUTHORIZED", "yes", 1);
  // "yes" does not switch the flag on, although "1" does.
  EXPECT_FALSE(kps::platform::authorizedOverride());
  ::unsetenv("KPS_AUTHORIZED");
}

TEST_F(SettingsTest, SemaphoreKeysUseTheRootsTmp) {
  const std::string folder = kps::platform::semaphoreKeyFolder();
  EXPECT_EQ(folder, root_.path() + "/tmp");
  // The folder has to exist as well as be named correctly.
  EXPECT_EQ(::access(folder.c_str(), F_OK), 0);
  ::unsetenv("KPS_ROOT");
  EXPECT_EQ(kps::platform::semaphoreKeyFolder(), "/tmp");
  ::setenv("KPS_ROOT", root_.path().c_str(), 1);
}

}  // namespace

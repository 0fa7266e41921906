// kps_selfUpdateCheck through the loaded libkps.so, the way a client calls it, on descriptions
// and installed kps.db files in a temporary root.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/util/FileUtils.h"
#include "framework/util/FolderId.h"
#include "tests/model/ManifestFixtures.h"

namespace {

using kpstest::applicationXml;
using kpstest::packagesXml;
using kpstest::packageXml;
using kpstest::setXml;

using SelfUpdateCheckFn = bool (*)(const char*, unsigned char*);

// Calls the self-update check with an application description in XML and compares its return value
// and three output bytes with what is installed under a temporary root. SetUp loads the library
// and looks the function up by name; installBaseline writes the installed state, and description
// builds XML in which only the Viewer package varies. The bytes mean, in order, that an update is
// available, that it is mandatory and that it needs a restart. The return value says only whether
// the check could be made, so it is true even when nothing is newer.
class SelfUpdateCheckTest : public kpstest::RootTest {
 protected:
  void SetUp() override {
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test. RTLD_LOCAL
    // keeps the library's symbols out of later lookups by other loaded code.
    handle_ = ::dlopen(KPS_LIBKPS_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << ::dlerror();
    check_ = reinterpret_cast<SelfUpdateCheckFn>(::dlsym(handle_, "kps_selfUpdateCheck"));
    ASSERT_NE(check_, nullptr) << ::dlerror();
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when there may be no handle to close.
    if (handle_ != nullptr) ::dlclose(handle_);
  }

  kpstest::SimulatedHost host_{"14.0"};
  void* handle_ = nullptr;
  SelfUpdateCheckFn check_ = nullptr;
};

// The installed state every case starts from: VCA holds Core 2.0 and Viewer 1.0 with their
// folders, a custom set holds Tool 1.0.
std::string vcaFolder() {
  std::string folder;
  EXPECT_TRUE(ruxe::FileUtils::getFolderPath(ruxe::kCirrovaUtilitiesFolder, folder));
  return folder;
}

void installBaseline(const kpstest::TestRoot& root) {
  const std::string vca = vcaFolder();
  kpstest::writeInstalledDb(
      vca, {{"Core", "2.0.0.0", "Contents/Core"}, {"Viewer", "1.0", "Contents/Viewer"}});
  kpstest::makeFolders(vca + "/Contents/Core");
  kpstest::makeFolders(vca + "/Contents/Viewer");
  const std::string tools = root / "/opt/tools";
  kpstest::writeInstalledDb(tools, {{"Tool", "1.0", "Tool"}});
  kpstest::makeFolders(tools + "/Tool");
}

// With the default arguments an optional package has no mandatory version and needs no restart.
kpstest::PackageXml package(const std::string& name, const std::string& version, bool optional,
                            const std::string& lastMandatory = "", bool restart = false) {
  kpstest::PackageXml p = kpstest::downloadPackage(name, version);
  p.optional = optional;
  p.lastMandatoryVersion = lastMandatory;
  p.restartRequired = restart;
  return p;
}

std::string description(const kpstest::PackageXml& viewer) {
  return applicationXml(
      {setXml("VCA", packagesXml({packageXml(package("Core", "2.0", false)), packageXml(viewer)})),
       setXml("Tools", "<installPath>/opt/tools</installPath>" +
                           packagesXml({packageXml(package("Tool", "1.0", true))}))});
}

TEST_F(SelfUpdateCheckTest, ReportsTheThreeFlags) {
  installBaseline(root_);
  struct Case {
    const char* label;
    std::string xml;
    bool result;
    unsigned char flags[3];
  };
  // The installed Viewer is 1.0. An optional 1.1 is mandatory only when its last mandatory
  // version, 1.0.5, is above the installed one, and a newer non-optional package always is. An
  // older 0.9 sets nothing, even though it is non-optional and asks for a restart.
  const Case cases[] = {
      {"nothing newer", description(package("Viewer", "1.0", true)), true, {0, 0, 0}},
      {"a newer optional package", description(package("Viewer", "1.1", true)), true, {1, 0, 0}},
      {"a mandatory one", description(package("Viewer", "1.1", true, "1.0.5")), true, {1, 1, 0}},
      {"a newer non-optional one", description(package("Viewer", "1.1", false)), true, {1, 1, 0}},
      {"one that needs a restart",
       description(package("Viewer", "3.0", true, "", true)),
       true,
       {1, 0, 1}},
      {"an older one is no update",
       description(package("Viewer", "0.9", false, "", true)),
       true,
       {0, 0, 0}},
      {"malformed XML", "<application><packageSets>", false, {0, 0, 0}},
      {"hostile set name", applicationXml({setXml("../../Library", "")}), false, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The bytes start at 9 so that an expected 0 proves a write, on failure too. The fourth must
    // keep its 9, since the function may fill only three.
    unsigned char flags[kpstest::kSelfUpdateFlagGuard] = {9, 9, 9, 9};
    EXPECT_EQ(check_(c.xml.c_str(), flags), c.result);
    EXPECT_EQ(flags[0], c.flags[0]);
    EXPECT_EQ(flags[1], c.flags[1]);
    EXPECT_EQ(flags[2], c.flags[2]);
    EXPECT_EQ(flags[3], 9);
  }
}

TEST_F(SelfUpdateCheckTest, ProductWithoutDatabaseCountsAsNotInstalled) {
  // Nothing installed anywhere: every package is to be downloaded, and the check creates no
  // database.
  unsigned char flags[3] = {0, 0, 0};
  EXPECT_TRUE(check_(description(package("Viewer", "1.0", true)).c_str(), flags));
  EXPECT_EQ(flags[0], 1);
  EXPECT_EQ(flags[1], 1);  // Core is not optional
  EXPECT_EQ(kpstest::readFile(vcaFolder() + "/kps.db"), "");
  EXPECT_EQ(kpstest::readFile(root_ / "/opt/tools/kps.db"), "");
}

TEST_F(SelfUpdateCheckTest, NullArgumentsAreRefused) {
  // Nonzero start values show that the flags are cleared even when the description is null.
  unsigned char flags[3] = {5, 5, 5};
  EXPECT_FALSE(check_(nullptr, flags));
  EXPECT_EQ(flags[0], 0);
  EXPECT_EQ(flags[1], 0);
  EXPECT_EQ(flags[2], 0);
  const std::string xml = description(package("Viewer", "1.0", true));
  EXPECT_FALSE(check_(xml.c_str(), nullptr));
  EXPECT_FALSE(check_(nullptr, nullptr));
}

}  // namespace

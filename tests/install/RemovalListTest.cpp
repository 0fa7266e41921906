// Removal lists and the modifiers of installed packages on packages that the install workflow
// placed in a temporary root, with modifier scripts that record what ran and in which order.

#include "install/RemovalList.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "install/Modifiers.h"
#include "tests/install/InstallTestSupport.h"

namespace kps {
namespace {

namespace fs = std::filesystem;

class RemovalListTest : public kpstest::RootTest {
 protected:
  void SetUp() override {
    kpstest::logAtInfo();
    log_ = root_ / "/modifier.log";
    updateInProgress = false;
  }
  void TearDown() override { updateInProgress = false; }

  kpstest::BuiltPackage build(const std::string& name, const std::string& kpsxFileName = "",
                              const std::string& version = "1.0") {
    kpstest::PackageDescription d = kpstest::simplePackage(name, version, name);
    d.kpsxFileName = kpsxFileName;
    d.files.push_back(kpstest::recordingScript("hooks/install.sh", log_, name + " install"));
    d.files.push_back(kpstest::recordingScript("hooks/uninstall.sh", log_, name + " uninstall"));
    d.installModifier.executablePath = "hooks/install.sh";
    d.uninstallModifier.executablePath = "hooks/uninstall.sh";
    kpstest::BuiltPackage built;
    EXPECT_TRUE(kpstest::PackageBuilder::write(
        d, root_ / ("/pkgs/" + name + version + kpsxFileName), built));
    return built;
  }
  // Installs the packages one set after another, so their rows are in this order.
  template <typename Where>
  void installInOrder(Where where, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      kpstest::SetUnderTest set(where);
      set.add(build(name));
      ASSERT_EQ(KPS_STATUS_SUCCESS, kpstest::install({&set}));
    }
    fs::remove(log_);
  }
  static std::unique_ptr<PackageInfo> entry(const std::string& name, bool invoke) {
    auto info = std::make_unique<PackageInfo>();
    info->name = name;
    info->invokeModifier = invoke;
    return info;
  }
  std::vector<std::string> names(const std::string& folder) {
    return kpstest::dbColumn(folder, "SELECT name FROM package_installation_info ORDER BY name");
  }

  std::string log_;
};

TEST_F(RemovalListTest, EntriesNotInstalledAreSkippedAndModifiersRunWhereAsked) {
  const std::string folder = root_ / "/sets/main";
  installInOrder(folder, {"A", "B", "C"});
  kpstest::SetUnderTest set(folder);
  std::vector<std::unique_ptr<PackageInfo>> list;
  list.push_back(entry("A", true));
  list.push_back(entry("Missing", true));
  list.push_back(entry("C", false));
  EXPECT_EQ(KPS_STATUS_SUCCESS, uninstallPackagesOfRemovalList(set.ref(), list));
  EXPECT_EQ(kpstest::readFile(log_), "A uninstall \n") << "never --update=true here";
  EXPECT_EQ(names(folder), std::vector<std::string>{"B"});
  EXPECT_FALSE(fs::exists(folder + "/Contents/A"));
  EXPECT_FALSE(fs::exists(folder + "/Contents/C"));
  EXPECT_NE(kpstest::libraryLog(root_).find("Package 'Missing' not installed. So it can't be "
                                            "uninstalled"),
            std::string::npos);
}

// The result is the last removal's; a failed one does not stop the list.
TEST_F(RemovalListTest, ResultIsTheLastRemovalsStatus) {
  const std::string folder = root_ / "/sets/main";
  installInOrder(folder, {"A", "B"});
  {
    kpstest::RawDb raw(folder + "/kps.db", SQLITE_OPEN_READWRITE);
    // A row whose location is the set folder itself: its removal is refused.
    raw.mustExec(
        "INSERT INTO package_installation_info (packageid, name, version, "
        "target_location) VALUES ('bad-id', 'Bad', '1', '')");
  }
  kpstest::SetUnderTest set(folder);
  std::vector<std::unique_ptr<PackageInfo>> first;
  first.push_back(entry("Bad", true));
  first.push_back(entry("A", true));
  EXPECT_EQ(KPS_STATUS_SUCCESS, uninstallPackagesOfRemovalList(set.ref(), first));
  std::vector<std::unique_ptr<PackageInfo>> last;
  last.push_back(entry("B", false));
  last.push_back(entry("Bad", true));
  EXPECT_EQ(KPS_STATUS_PACKAGE_FOLDER_NOT_DELETED, uninstallPackagesOfRemovalList(set.ref(), last));
  EXPECT_EQ(names(folder), std::vector<std::string>{"Bad"});
  EXPECT_TRUE(fs::exists(folder + "/kps.db"));
  EXPECT_EQ(kpstest::readFile(log_), "A uninstall \n");
}

// The install workflow removes a set's listed packages once the set is in place.
TEST_F(RemovalListTest, InstallWorkflowRemovesTheListedPackagesAfterTheSet) {
  const std::string folder = root_ / "/sets/main";
  installInOrder(folder, {"Old"});
  kpstest::SetUnderTest set(folder);
  set.add(build("New"));
  set.set().uninstallPackages.push_back(entry("Old", true));
  set.set().uninstallPackages.push_back(entry("NeverThere", true));
  ASSERT_EQ(KPS_STATUS_SUCCESS, kpstest::install({&set}));
  EXPECT_EQ(kpstest::readFile(log_), "New install \nOld uninstall \n");
  EXPECT_EQ(names(folder), std::vector<std::string>{"New"});
  EXPECT_FALSE(fs::exists(folder + "/Contents/Old"));
}

TEST_F(RemovalListTest, InstalledPackagesModifiersRunInADefinedOrder) {
  installInOrder(KPS_PATH_TYPE_VCA, {"A", "C", "B"});
  // The desktop application's own reference: from the last installed to the first.
  KPSLibraryRef* ref = nullptr;
  ASSERT_EQ(KPS_STATUS_SUCCESS, kps_createLibraryRefWithType(&ref, KPS_PATH_TYPE_VCA, nullptr, ""));
  EXPECT_EQ(KPS_STATUS_SUCCESS,
            kps_executeInstallModifersForInstalledPackages(true, ref, KPS_PATH_TYPE_CUSTOM));
  EXPECT_EQ(kpstest::readFile(log_), "B uninstall \nC uninstall \nA uninstall \n");
  // Install modifiers through it go by name, told of an upgrade when one runs.
  fs::remove(log_);
  updateInProgress = true;
  EXPECT_EQ(KPS_STATUS_SUCCESS,
            kps_executeInstallModifersForInstalledPackages(false, ref, KPS_PATH_TYPE_CUSTOM));
  updateInProgress = false;
  EXPECT_EQ(kpstest::readFile(log_),
            "A install --update=true\nB install --update=true\nC install --update=true\n");
  const std::string folder = ref->folder;
  ASSERT_EQ(KPS_STATUS_SUCCESS, freeLibraryRef(&ref));

  // No reference: one opened on the folder of the path type, by name. A package whose
  // installation file is gone is logged and the next one follows.
  fs::remove(log_);
  fs::remove(folder + "/Contents/A/A.kpsx");
  EXPECT_EQ(KPS_STATUS_SUCCESS,
            kps_executeInstallModifersForInstalledPackages(true, nullptr, KPS_PATH_TYPE_VCA));
  EXPECT_EQ(kpstest::readFile(log_), "B uninstall \nC uninstall \n");
  EXPECT_NE(kpstest::libraryLog(root_).find("Custom-Hook failed for package with kpsx: " + folder +
                                            "/Contents/A/A.kpsx . Ignoring the error."),
            std::string::npos);

  EXPECT_EQ(KPS_STATUS_ERROR, kps_executeInstallModifersForInstalledPackages(
                                  true, nullptr, static_cast<KPSPathType>(5)));
  KPSLibraryRef bogus;
  EXPECT_EQ(KPS_STATUS_INVALID_LIBRARY_REF,
            kps_executeInstallModifersForInstalledPackages(true, &bogus, KPS_PATH_TYPE_VCA));
}

// An installation file named otherwise than its package is placed as "<name>.kpsx", so every
// runner finds it: the upgrade's old modifier, the removal list and the installed-package runner.
// A folder placed under the file's own name (the one .kpsx in it) is found all the same.
TEST_F(RemovalListTest, InstallationFileNamedOtherwiseHasItsUninstallModifierRun) {
  enum class Runner { kInstalledPackages, kRemovalList, kUpgrade };
  struct Case {
    const char* label;
    Runner runner;
    bool placedUnderItsOwnName;
    KPSPathType type;  // the upgrade runs the old modifier in the folders of the path types
  } cases[] = {
      {"installed-package runner", Runner::kInstalledPackages, false, KPS_PATH_TYPE_CUSTOM},
      {"removal list", Runner::kRemovalList, false, KPS_PATH_TYPE_CUSTOM},
      {"upgrade", Runner::kUpgrade, false, KPS_PATH_TYPE_VCA},
      {"installed-package runner, own name", Runner::kInstalledPackages, true,
       KPS_PATH_TYPE_CUSTOM},
      {"removal list, own name", Runner::kRemovalList, true, KPS_PATH_TYPE_CUSTOM},
      {"upgrade, own name", Runner::kUpgrade, true, KPS_PATH_TYPE_VHT},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(log_);
    const auto setOf = [&, at = root_ / ("/sets/" + std::to_string(n++))] {
      return c.type == KPS_PATH_TYPE_CUSTOM ? std::make_unique<kpstest::SetUnderTest>(at)
                                            : std::make_unique<kpstest::SetUnderTest>(c.type);
    };
    std::string folder;
    {
      const auto set = setOf();
      folder = set->folder();
      set->add(build("Help", "Help-1.0.kpsx"));
      ASSERT_EQ(KPS_STATUS_SUCCESS, kpstest::install({set.get()}));
    }
    EXPECT_EQ(kpstest::readFile(log_), "Help install \n");
    const std::string packageFolder = folder + "/Contents/Help";
    EXPECT_TRUE(fs::is_regular_file(packageFolder + "/Help.kpsx"));
    EXPECT_FALSE(fs::exists(packageFolder + "/Help-1.0.kpsx"));
    if (c.placedUnderItsOwnName) {
      fs::rename(packageFolder + "/Help.kpsx", packageFolder + "/Help-1.0.kpsx");
    }
    fs::remove(log_);
    switch (c.runner) {
      case Runner::kInstalledPackages: {
        const auto installed = setOf();
        EXPECT_EQ(KPS_STATUS_SUCCESS, kps_executeInstallModifersForInstalledPackages(
                                          true, installed->ref(), KPS_PATH_TYPE_CUSTOM));
        EXPECT_EQ(kpstest::readFile(log_), "Help uninstall \n");
        break;
      }
      case Runner::kRemovalList: {
        const auto set = setOf();
        set->add(build("Other"));
        set->set().uninstallPackages.push_back(entry("Help", true));
        ASSERT_EQ(KPS_STATUS_SUCCESS, kpstest::install({set.get()}));
        EXPECT_EQ(kpstest::readFile(log_), "Other install \nHelp uninstall \n");
        EXPECT_EQ(names(folder), std::vector<std::string>{"Other"});
        break;
      }
      case Runner::kUpgrade: {
        const auto set = setOf();
        set->add(build("Help", "Help-2.0.kpsx", "2.0"));
        ASSERT_EQ(KPS_STATUS_SUCCESS, kpstest::install({set.get()}));
        EXPECT_EQ(kpstest::readFile(log_),
                  "Help uninstall --update=true\nHelp install --update=true\n");
        EXPECT_TRUE(fs::is_regular_file(packageFolder + "/Help.kpsx"));
        break;
      }
    }
  }
}

// Rows are outside input: one whose name or location leads elsewhere runs nothing from there.
TEST_F(RemovalListTest, RowsLeadingOutOfTheFolderRunNothing) {
  const std::string folder = root_ / "/sets/main";
  installInOrder(folder, {"A"});
  // A description with a modifier outside the set, which a forged row would point at.
  kpstest::writeFile(root_ / "/sets/evil/Evil.kpsx",
                     "<package_installation_info><modifiers><install_modifier><executable_path>"
                     "run.sh</executable_path></install_modifier></modifiers>"
                     "</package_installation_info>");
  kpstest::writeFile(root_ / "/sets/evil/run.sh", "#!/bin/sh\necho evil >> '" + log_ + "'\n");
  fs::permissions(root_ / "/sets/evil/run.sh", fs::perms::owner_all);
  {
    kpstest::RawDb raw(folder + "/kps.db", SQLITE_OPEN_READWRITE);
    raw.mustExec(
        "INSERT INTO package_installation_info (packageid, name, version, "
        "target_location) VALUES ('e1', 'Evil', '1', '/../evil'), "
        "('e2', '../evil/Evil', '1', 'Contents/A')");
  }
  KPSLibraryRef* ref = nullptr;
  ASSERT_EQ(KPS_STATUS_SUCCESS, createKPSInstance(&ref, folder.c_str(), false, ""));
  EXPECT_EQ(KPS_STATUS_SUCCESS, executeModifiersForInstalledPackages(false, ref));
  ASSERT_EQ(KPS_STATUS_SUCCESS, freeLibraryRef(&ref));
  EXPECT_EQ(kpstest::readFile(log_), "A install \n");
}

}  // namespace
}  // namespace kps

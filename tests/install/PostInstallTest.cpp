// The post-install of the desktop application's set in a temporary root: links, launch agent
// and reference markers, with the merge-location step behind them.

#include "install/PostInstall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "framework/util/FileUtils.h"
#include "install/WellKnownPaths.h"
#include "model/PackageSetInstallationInfo.h"
#include "tests/install/InstallTestSupport.h"

namespace kps {
namespace {

// Keeps the path as getFolderPath returns it, trailing slash included; SetUp strips the slash from
// app_ only.
std::string folderOf(ruxe::FolderId id) {
  std::string folder;
  EXPECT_TRUE(ruxe::FileUtils::getFolderPath(id, folder));
  return folder;
}

// Gives an empty string when the path is missing or is no link, so a test can expect "" for "no
// link made". readlink writes no terminating zero, hence the string is built from the returned
// length.
std::string linkText(const std::string& path) {
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

class PostInstallTest : public kpstest::RootTest {
 protected:
  void SetUp() override {
    kpstest::logAtInfo();
    app_ = folderOf(ruxe::kCirrovaUtilitiesFolder);
    (void)ruxe::FileUtils::removeTrailingSlashes(app_);
    plist_ = app_ + kUninstallerPlistPath;
    // The test later looks for this same text under agents_, to tell that the launch agent's plist
    // was put in place.
    kpstest::writeFile(plist_, "<plist/>");
    vql_ = folderOf(ruxe::kVQLRefsFolder) + kVCAVqlRefName + "/" + kRefCountFileName;
    vht_ = folderOf(ruxe::kVHTRefsFolder) + kVCAVhtRefName + "/" + kRefCountFileName;
    ASSERT_TRUE(utilGetVQLUninstallerLinkPath(firstLink_, false));
    ASSERT_TRUE(utilGetApplicationsUninstallerLinkPath(secondLink_));
    ASSERT_TRUE(utilGetLaunchAgentsPath(agents_));
    kpstest::makeFolders(agents_);
  }
  std::string app_, plist_, vql_, vht_, firstLink_, secondLink_, agents_;
};

TEST_F(PostInstallTest, DesktopSetGetsLinksAgentAndMarkers) {
  struct Case {
    const char* what;
    KPSPathType type;
    const char* setName;
    bool vcac;
    bool desktop;
  };
  // A set counts as the desktop one by its path type or, under a custom path, by the name "VCA";
  // the last row has neither.
  const Case cases[] = {
      {"desktop folder with VCAC", KPS_PATH_TYPE_VCA, "", true, true},
      {"staged set named VCA", KPS_PATH_TYPE_CUSTOM, "VCA", true, true},
      {"desktop folder without VCAC", KPS_PATH_TYPE_VCA, "", false, true},
      {"another set", KPS_PATH_TYPE_CUSTOM, "VHT", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this wipe, links and markers from an earlier row would still be there for the last
    // row, which expects none. The launch agents folder is made anew afterwards.
    ASSERT_EQ(0, ::system(("rm -rf '" + root_ / "/Library" + "' '" +
                           root_ / "/Applications/Velmo Cirrova" + "' '" +
                           root_ / "/Applications/Utilities/Velmo Installers" + "'")
                              .c_str()));
    kpstest::makeFolders(agents_);
    KPSLibraryRef ref;
    ref.self = &ref;
    ref.pathType = c.type;
    PackageSetInstallationInfo set;
    set.name = c.setName;
    ref.packageSet = &set;
    // The log grows across the rows, so its length before the call is used to cut out what this
    // row added.
    const std::string logBefore = kpstest::libraryLog(root_);
    EXPECT_EQ(KPS_STATUS_SUCCESS, _kps_postInstallIBlendPackages(&ref, c.vcac));
    // set is declared after ref and so is destroyed first; clearing the pointer keeps ref from
    // outliving what it points to.
    ref.packageSet = nullptr;

    // Without VCAC the desktop row has linked false: only the first marker is written, the symlink
    // complaint is logged, and the call still succeeds.
    const bool linked = c.desktop && c.vcac;
    EXPECT_EQ(kpstest::readFile(vql_), c.desktop ? "VCAREF Count" : "");
    EXPECT_EQ(kpstest::readFile(vht_), linked ? "VCAREF Count" : "");
    EXPECT_EQ(kpstest::readFile(agents_ + kLaunchAgentPlistName), linked ? "<plist/>" : "");
    if (kpstest::runningAsRoot()) {
      EXPECT_EQ(linkText(firstLink_), linked ? app_ + kUninstallerAppPath : "");
      EXPECT_EQ(linkText(secondLink_), linked ? app_ + kUninstallerAppPath : "");
    }
    const std::string added = kpstest::libraryLog(root_).substr(logBefore.size());
    const bool complained =
        added.find("Failed to create the uninstaller symlink at") != std::string::npos;
    EXPECT_EQ(complained, c.desktop && !c.vcac);
  }
}

TEST_F(PostInstallTest, ExistingMarkerIsLeftAndAFileInItsPlaceFails) {
  kpstest::writeFile(vql_, "someone else's count");
  const std::string folder = folderOf(ruxe::kVQLRefsFolder) + kVCAVqlRefName;
  // Root can write despite this mode, so the content check below is what proves the marker
  // untouched.
  ASSERT_EQ(0, ::chmod(vql_.c_str(), 0444));
  EXPECT_EQ(KPS_STATUS_SUCCESS, createRefCountFile(ruxe::kVQLRefsFolder, kVCAVqlRefName));
  EXPECT_EQ(kpstest::readFile(vql_), "someone else's count");

  ASSERT_EQ(0, ::system(("rm -rf '" + folder + "'").c_str()));
  // A plain file occupies the folder's name, so the folder cannot be made even by root; the call
  // must report that and leave the file as it was.
  kpstest::writeFile(folder, "a plain file");
  EXPECT_EQ(KPS_STATUS_FOLDER_NOT_CREATED,
            createRefCountFile(ruxe::kVQLRefsFolder, kVCAVqlRefName));
  EXPECT_EQ(kpstest::readFile(folder), "a plain file");
}

}  // namespace
}  // namespace kps

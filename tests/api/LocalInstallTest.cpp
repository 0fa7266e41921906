// The local install (mode 1) through the loaded library: the packages folder beside the running
// program (KPS_PROGRAM_PATH) holds the description and packages made by the package builder.
// It installs, finds nothing to do the second time, installs again a package whose folder was
// removed, and refuses a missing description and an installation file path that climbs out of
// the packages folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/api/KpsLibrary.h"
#include "tests/support/PackageBuilder.h"
#include "tests/support/TestRoot.h"

namespace {

namespace fs = std::filesystem;

class LocalInstallTest : public kpstest::RootTest {
 protected:
  void SetUp() override {
    static void* const pinned = dlopen(KPS_LIBKPS_PATH, RTLD_NOW | RTLD_NODELETE);
    ASSERT_NE(pinned, nullptr);
    ASSERT_TRUE(lib_.loaded());
    kpstest::makeFolders(root_ / "/tmp");
    ::setenv("KPS_PROGRAM_PATH", "/Volumes/Installer/Install.app/Contents/MacOS/Install", 1);
    packages_ = root_ / "/Volumes/Installer/packages";  // beside the bundle
  }
  void TearDown() override { ::unsetenv("KPS_PROGRAM_PATH"); }

  void writeDescription(const std::string& kpsxPath, const std::string& version = "1.0.0.0") {
    kpstest::writeFile(
        packages_ + "/ApplicationInfo.xml",
        "<?xml version=\"1.0\"?><application><name>Cirrova</name><platform>mac</platform>"
        "<version>5.0.0</version><packageSets><packageSet><name>VQL</name>"
        "<sequenceNumber>1</sequenceNumber><packages><package><name>Core</name>"
        "<version>" +
            version + "</version><kpsxPath>" + kpsxPath +
            "</kpsxPath></package></packages></packageSet></packageSets></application>");
  }

  int run() {
    InstallationInfo info{};
    info.installationMode = 1;
    std::uint64_t bytes = 0;
    return lib_.startWorkflow(&info, &bytes);
  }

  std::string payload() const {
    return kpstest::readFile(root_ /
                             "/Applications/Utilities/Velmo Quillet/Contents/Core/payload.txt");
  }

  kpstest::KpsLibrary lib_;
  std::string packages_;
};

TEST_F(LocalInstallTest, InstallsFromThePackagesFolderBesideTheProgram) {
  EXPECT_EQ(41, run()) << "no packages folder";
  kpstest::BuiltPackage built;
  ASSERT_TRUE(kpstest::PackageBuilder::write(kpstest::simplePackage("Core", "1.0.0.0", "local"),
                                             packages_ + "/Core", built));
  writeDescription("Core/Core.kpsx");
  ASSERT_EQ(0, run());
  EXPECT_EQ(payload(), "local");
  // Nothing newer and the folder there: nothing happens.
  ASSERT_EQ(0, run());
  // The package's folder went missing: installed again at the same version.
  fs::remove_all(root_ / "/Applications/Utilities/Velmo Quillet/Contents/Core");
  ASSERT_EQ(0, run());
  EXPECT_EQ(payload(), "local");
}

TEST_F(LocalInstallTest, InstallationFilePathsThatLeaveThePackagesFolderAreRefused) {
  kpstest::BuiltPackage built;
  ASSERT_TRUE(kpstest::PackageBuilder::write(kpstest::simplePackage("Core", "1.0.0.0", "outside"),
                                             root_ / "/Volumes/Installer/Core", built));
  for (const std::string& path :
       {std::string("../Core/Core.kpsx"), std::string("Core/../../Core/Core.kpsx"),
        root_ / "/Volumes/Installer/Core/Core.kpsx"}) {
    SCOPED_TRACE(path);
    writeDescription(path);
    EXPECT_EQ(3, run());
    EXPECT_TRUE(payload().empty());
  }
}

}  // namespace

// The space check of a set of built packages: assets sizes that cannot be used, a missing
// installation file, an installed newer version, and the free-space bound.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "install/InstallMode.h"
#include "tests/install/InstallTestSupport.h"

namespace kps {
namespace {

class DiskSpaceEstimateTest : public kpstest::RootTest {
 protected:
  void SetUp() override { kpstest::logAtInfo(); }
  void TearDown() override { ::unsetenv("KPS_FREE_BYTES"); }

  kpstest::BuiltPackage build(const std::string& version, const std::string& assetsSize,
                              const std::string& tag) {
    kpstest::PackageDescription d = kpstest::simplePackage("Pkg", version, "0123456789");
    d.variants = {kpstest::makeVariant("Pkg")};
    d.variants[0].assetsSize = assetsSize;
    kpstest::BuiltPackage built;
    EXPECT_TRUE(kpstest::PackageBuilder::write(d, root_ / ("/pkgs/" + tag), built));
    return built;
  }
};

TEST_F(DiskSpaceEstimateTest, SizesThatCannotBeUsedAndMissingFiles) {
  struct Case {
    const char* label;
    const char* assetsSize;
    bool removeKpsx;
    KPSStatus status;
    std::uint64_t required;
    const char* logged;
  };
  static const Case kCases[] = {
      {"plain", "1000", false, KPS_STATUS_SUCCESS, 1100, nullptr},
      {"zero", "0", false, KPS_STATUS_PACKAGE_FILE_UNREADABLE, 0,
       "Error invalid value for the package assets size 0. Should be integer."},
      {"no number", "abc", false, KPS_STATUS_PACKAGE_FILE_UNREADABLE, 0,
       "Error invalid value for the package assets size abc. Should be integer."},
      {"leading digits count", "1200abc", false, KPS_STATUS_SUCCESS, 1320, nullptr},
      {"too large", "18446744073709551616", false, KPS_STATUS_PACKAGE_FILE_UNREADABLE, 0, nullptr},
      {"negative", "-5", false, KPS_STATUS_PACKAGE_FILE_UNREADABLE, 0, nullptr},
      {"installation file gone", "1000", true, KPS_STATUS_REQUIRED_FILE_MISSING, 0,
       "Can't estimate the size for this package as kpsx file"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    kpstest::SetUnderTest set(root_ / ("/sets/" + std::to_string(n)));
    const kpstest::BuiltPackage built = build("1.0", "1000", std::to_string(n++));
    // The reader refuses some of these texts already; the engine checks again whatever model
    // it is given.
    set.add(built)->kpsaInfos["Pkg"].assetsSize = c.assetsSize;
    if (c.removeKpsx) std::filesystem::remove(built.kpsxPath);
    std::uint64_t required = 0;
    EXPECT_EQ(c.status, kps_haveEnoughDiskSpaceToInstallPackages(set.ref(), &required));
    EXPECT_EQ(c.required, required);
    if (c.logged != nullptr) {
      EXPECT_NE(kpstest::libraryLog(root_).find(c.logged), std::string::npos);
    }
  }
}

TEST_F(DiskSpaceEstimateTest, NewerInstalledAddsNothingAndFreeSpaceIsABound) {
  const std::string folder = root_ / "/sets/main";
  {
    kpstest::SetUnderTest seed(folder);
    seed.add(build("3.0", "500", "seed"));
    ASSERT_EQ(KPS_STATUS_SUCCESS, kpstest::install({&seed}));
  }
  kpstest::SetUnderTest set(folder);
  set.add(build("2.0", "700", "older"));
  std::uint64_t required = 1;
  EXPECT_EQ(KPS_STATUS_SUCCESS, kps_haveEnoughDiskSpaceToInstallPackages(set.ref(), &required));
  EXPECT_EQ(required, 0u);
  EXPECT_EQ(set.set().totalBytes, 0u);
  // The same older package whose folder is gone counts fully as new.
  std::filesystem::remove_all(folder + "/Contents/Pkg");
  EXPECT_EQ(KPS_STATUS_SUCCESS, kps_haveEnoughDiskSpaceToInstallPackages(set.ref(), &required));
  EXPECT_EQ(required, 770u);
  ::setenv("KPS_FREE_BYTES", "770", 1);
  EXPECT_EQ(KPS_STATUS_SUCCESS, kps_haveEnoughDiskSpaceToInstallPackages(set.ref(), nullptr));
  ::setenv("KPS_FREE_BYTES", "769", 1);
  EXPECT_EQ(KPS_STATUS_NOT_ENOUGH_DISK_SPACE,
            kps_haveEnoughDiskSpaceToInstallPackages(set.ref(), nullptr));
}

}  // namespace
}  // namespace kps

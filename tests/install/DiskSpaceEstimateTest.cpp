// The space check of a set of built packages: assets sizes that cannot be used, a missing
// installation file, an installed newer version, the free-space bound, sums that overflow, and a
// set that mixes a new package, an upgrade and a reinstall.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>

#include "install/DiskSpaceUtils.h"
#include "install/InstallMode.h"
#include "install/MergeLocation.h"
#include "tests/install/InstallTestSupport.h"

namespace kps {
namespace {

class DiskSpaceEstimateTest : public kpstest::RootTest {
 protected:
  void SetUp() override { kpstest::logAtInfo(); }
  void TearDown() override { ::unsetenv("KPS_FREE_BYTES"); }

  kpstest::BuiltPackage build(const std::string& version, const std::string& assetsSize,
                              const std::string& tag, const std::string& name = "Pkg") {
    kpstest::PackageDescription d = kpstest::simplePackage(name, version, "0123456789");
    d.variants = {kpstest::makeVariant(name)};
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

TEST_F(DiskSpaceEstimateTest, SumsThatOverflowNeedMoreThanAnyVolume) {
  // Two sizes of 2^63 - 1 and one of 3 wrap a 64-bit sum round to 1 byte.
  const char* kSizes[] = {"9223372036854775807", "9223372036854775807", "3"};
  constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
  ::setenv("KPS_FREE_BYTES", "1000", 1);
  for (const bool staged : {false, true}) {
    SCOPED_TRACE(staged ? "staged set (merge location without kps.db)" : "plain set");
    const std::string tag = staged ? "staged" : "plain";
    kpstest::SetUnderTest set(root_ / ("/sets/" + tag));
    if (staged) {
      ASSERT_TRUE(std::filesystem::create_directories(root_ / ("/sets/" + tag + "-live")));
      set.set().stagedTargetPath = root_ / ("/sets/" + tag + "-live");
    }
    int n = 0;
    for (const char* size : kSizes) {
      const std::string name = "Big" + std::to_string(n++);
      set.add(build("1.0", size, tag + name, name))->kpsaInfos[name].assetsSize = size;
    }
    std::uint64_t required = 0;
    EXPECT_EQ(KPS_STATUS_NOT_ENOUGH_DISK_SPACE,
              kps_haveEnoughDiskSpaceToInstallPackages(set.ref(), &required));
    EXPECT_EQ(set.set().totalBytes, kAll);
    EXPECT_EQ(required, kAll);
  }
  EXPECT_EQ(addBytesSaturating(kAll - 1, 1), kAll);
  EXPECT_EQ(addBytesSaturating(kAll, 1), kAll);
  EXPECT_EQ(bytesWithMargin(kAll - 1000, 0.1), kAll);
  EXPECT_EQ(bytesWithMargin(kAll / 2, 0.1),
            static_cast<std::uint64_t>(static_cast<double>(kAll / 2) * 1.1));
  EXPECT_EQ(bytesWithMargin(2047, 0.1), 2251u);
}

// The mixed set, in thousands of bytes: a new package of 100, an upgrade whose installed folder
// has 40 and whose new asset has 90, and a reinstall whose folder has 60 and whose asset has 30:
// new 100, growth 50, largest 90, sum 240, required 264; 100 + 90 + 30 = 220 to extract.
TEST_F(DiskSpaceEstimateTest, MixedSetOfNewUpgradedAndReinstalledPackages) {
  constexpr std::uint64_t kUnit = 1000;
  const std::string folder = root_ / "/sets/mixed";
  {
    kpstest::SetUnderTest seed(folder);
    seed.add(build("1.0", "1", "up-old", "Up"));
    seed.add(build("1.0", "1", "same-old", "Same"));
    ASSERT_EQ(KPS_STATUS_SUCCESS, kpstest::install({&seed}));
  }
  // Each installed folder holds one file sized so the folder measures exactly its figure.
  const auto resize = [&](const std::string& package, std::uint64_t bytes) {
    const std::string packageFolder = folder + "/Contents/" + package;
    std::filesystem::remove_all(packageFolder);
    std::filesystem::create_directories(packageFolder);
    kpstest::writeFile(packageFolder + "/fill", "");
    std::uint64_t base = 0;
    ASSERT_TRUE(utilGetFolderSize(packageFolder, base));
    ASSERT_LT(base, bytes);
    std::filesystem::resize_file(packageFolder + "/fill", bytes - base);
    std::uint64_t measured = 0;
    ASSERT_TRUE(utilGetFolderSize(packageFolder, measured));
    ASSERT_EQ(measured, bytes);
  };
  resize("Up", 40 * kUnit);
  resize("Same", 60 * kUnit);
  kpstest::SetUnderTest set(folder);
  set.add(build("1.0", std::to_string(100 * kUnit), "new", "New"));
  set.add(build("2.0", std::to_string(90 * kUnit), "up-new", "Up"));
  set.add(build("1.0", std::to_string(30 * kUnit), "same-new", "Same"));
  std::uint64_t required = 0;
  ASSERT_EQ(KPS_STATUS_SUCCESS, kps_haveEnoughDiskSpaceToInstallPackages(set.ref(), &required));
  EXPECT_EQ(required, 264 * kUnit);
  EXPECT_EQ(set.set().totalBytes, 220 * kUnit);
  EXPECT_EQ(set.set().doneBytes, 0u);
  ::setenv("KPS_FREE_BYTES", std::to_string(264 * kUnit - 1).c_str(), 1);
  EXPECT_EQ(KPS_STATUS_NOT_ENOUGH_DISK_SPACE,
            kps_haveEnoughDiskSpaceToInstallPackages(set.ref(), nullptr));
}

}  // namespace
}  // namespace kps

// Variant choice, asset paths and install modes, table-driven.

#include "install/InstallMode.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/TestRoot.h"

namespace kps {
namespace {

class InstallModeTest : public kpstest::RootTest {
 protected:
  // The environment belongs to the whole process, so the version is removed here; otherwise the
  // last value of the table, "x", would still be set for the next test.
  void TearDown() override { ::unsetenv("KPS_OS_VERSION"); }
};

// Three variants with chosen ranges: b-wide holds 10.0.0 to 99.0.0, a-narrow 13.0.0 to 13.5.2 and
// lies inside it, and the one named like the package holds 1.0.0 alone, which no version in the
// table reaches.
PackageInstallationInfo withVariants(std::int32_t schema) {
  PackageInstallationInfo p;
  p.name = "Pkg";
  p.kpsxPath = "/pkgs/Pkg/Pkg.kpsx";
  p.kpsxSchemaVersion = schema;
  KpsaInfo b;
  b.name = "b-wide";
  b.osMinVersion = {10, 0, 0};
  b.osMaxVersion = {99, 0, 0};
  KpsaInfo a;
  a.name = "a-narrow";
  a.osMinVersion = {13, 0, 0};
  a.osMaxVersion = {13, 5, 2};
  KpsaInfo own;
  own.name = "Pkg";
  own.osMinVersion = {1, 0, 0};
  own.osMaxVersion = {1, 0, 0};
  // b-wide is listed before a-narrow, so a choice of a-narrow where both match cannot come from
  // the order of this list.
  p.kpsaInfos = {{b.name, b}, {a.name, a}, {own.name, own}};
  return p;
}

TEST_F(InstallModeTest, VariantForTheRunningSystem) {
  struct Case {
    const char* os;
    std::int32_t schema;
    KPSStatus status;
    const char* variant;
  };
  // 13.5.3 is one step past a-narrow's upper bound and leaves only b-wide. 9.9 falls between 1.0.0
  // and 10.0.0, so it matches nothing, yet the single-variant schema still succeeds because it
  // ignores the ranges.
  static const Case kCases[] = {
      {"13.0", kKpsxSchemaVersion3, KPS_STATUS_SUCCESS, "a-narrow"},    // both hold it: first name
      {"13.5.2", kKpsxSchemaVersion3, KPS_STATUS_SUCCESS, "a-narrow"},  // upper bound included
      {"13.5.3", kKpsxSchemaVersion3, KPS_STATUS_SUCCESS, "b-wide"},
      {"9.9", kKpsxSchemaVersion3, KPS_STATUS_NO_PACKAGE_FOR_OS, ""},
      {"9.9", kKpsxSchemaSingleVariant, KPS_STATUS_SUCCESS, "Pkg"},  // always its own name
      {"x", kKpsxSchemaVersion3, KPS_STATUS_NO_PACKAGE_FOR_OS, ""},  // no readable version
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.os) + " schema " + std::to_string(c.schema));
    ::setenv("KPS_OS_VERSION", c.os, 1);
    const PackageInstallationInfo p = withVariants(c.schema);
    std::string name;
    EXPECT_EQ(c.status, getKpsaNameForCurrentOS(p, name));
    EXPECT_EQ(c.variant, name);
    // On failure the path must keep this value; on success it is the folder of kpsxPath plus the
    // variant's name and ".kpsa".
    std::string asset = "untouched";
    EXPECT_EQ(c.status, getPackageAssetsPath(p, asset));
    EXPECT_EQ(c.status == KPS_STATUS_SUCCESS ? "/pkgs/Pkg/" + std::string(c.variant) + ".kpsa"
                                             : "untouched",
              asset);
  }
  PackageInstallationInfo none;
  std::string name;
  EXPECT_EQ(KPS_STATUS_PACKAGE_FILE_UNREADABLE, getKpsaNameForCurrentOS(none, name));
}

TEST_F(InstallModeTest, ModesAgainstTheInstalledVersion) {
  const std::map<std::string, PackageInfo> installed = {{"Pkg", [] {
                                                           PackageInfo p;
                                                           p.name = "Pkg";
                                                           p.version = "4.3.1.256";
                                                           p.packageId = "id";
                                                           p.targetLocation = "Contents/Pkg";
                                                           return p;
                                                         }()}};
  struct Case {
    const char* name;
    const char* version;
    int mode;
  };
  static const Case kCases[] = {
      {"Other", "1.0", kInstallModeNotInstalled}, {"Pkg", "4.3.1.256", kInstallModeSameVersion},
      {"Pkg", "4.3.1.257", kInstallModeUpgrade},  {"Pkg", "4.3.1", kInstallModeOlder},
      {"Pkg", "5", kInstallModeUpgrade},          {"Pkg", "abc", kInstallModeOlder},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.version);
    int mode = 0;
    PackageInfo out;
    // The call returns true even for a package that is not installed, so only the mode tells the
    // cases apart, and the out object must then stay as it was.
    out.name = "untouched";
    EXPECT_TRUE(getPackageInstallMode(c.name, c.version, installed, mode, out));
    EXPECT_EQ(c.mode, mode);
    EXPECT_EQ(c.mode == kInstallModeNotInstalled ? "untouched" : "Pkg", out.name);
  }
}

}  // namespace
}  // namespace kps

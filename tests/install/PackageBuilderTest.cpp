// The package builder that every installation suite uses: what it writes reads back through the
// library's own reader, extractor and signature check.

#include "tests/support/PackageBuilder.h"

#include <gtest/gtest.h>

#include "framework/unzip/UnzipHandler.h"
#include "install/PackageSignatureValidation.h"
#include "model/PackageInstallationInfo.h"
#include "tests/support/TestRoot.h"

namespace kpstest {
namespace {

// Takes one description through writing, parsing, the signature check and extraction, so that a
// disagreement between the builder and the library shows up here first.
class PackageBuilderTest : public RootTest {};

TEST_F(PackageBuilderTest, WrittenPackagesReadBackThroughTheLibrary) {
  PackageDescription d = simplePackage("Pkg", "4.3.0.256", "payload");
  d.oldPackageIds = {"old-1", "old-2"};
  // The mode is a full st_mode value: 0100000 marks a regular file and 0755 gives its permissions.
  d.files.push_back({PackageEntry::Kind::kFile, "bin/run", "#!/bin/sh\n", 0100755});
  d.files.push_back({PackageEntry::Kind::kLink, "current", "bin", 0});
  PackageVariant modern = makeVariant("modern", "12.0", "99.0");
  modern.registrations.push_back({"App", "app", "1.0", "App.app", "The App"});
  modern.relationships.push_back({"App", "app", "1.0", "uses", "Lib", "lib", "2.0", "1"});
  modern.appsToBeTerminated = {"Viewer"};
  modern.installModifier.executablePath = "hooks/post";
  // The two version ranges do not overlap: modern starts at 12.0 and legacy ends at 11.9, so one
  // system version cannot match both.
  d.variants = {modern, makeVariant("legacy", "", "11.9")};
  BuiltPackage built;
  ASSERT_TRUE(PackageBuilder::write(d, root_ / "/pkgs", built));
  ASSERT_EQ(built.assetPaths.size(), 2u);

  kps::PackageInstallationInfo package;
  package.kpsxPath = built.kpsxPath;
  ASSERT_EQ(kps::KPS_STATUS_SUCCESS, package.parseKpsxFile());
  EXPECT_EQ(package.packageId, "Pkg-4.3.0.256-id");
  EXPECT_EQ(package.targetLocation, "Contents/Pkg");
  EXPECT_EQ(package.oldPackageIds, d.oldPackageIds);
  ASSERT_EQ(package.kpsaInfos.size(), 2u);
  const kps::KpsaInfo& info = package.kpsaInfos.at("modern");
  // "payload" is 7 bytes and the script 10, which makes 17; the link adds nothing.
  EXPECT_EQ(info.assetsSize, "17");  // the payload's file bytes
  EXPECT_EQ(info.osMinVersion.major, 12);
  ASSERT_EQ(info.appletRegistrations.size(), 1u);
  EXPECT_EQ(info.appletRegistrations[0].displayName, "The App");
  ASSERT_EQ(info.appletRelationships.size(), 1u);
  EXPECT_EQ(info.appletRelationships[0].relativeOrder, "1");
  EXPECT_EQ(info.appsToBeTerminated, std::vector<std::string>{"Viewer"});
  // Looked up in the raw text of the installation file, not in a parsed field, so the exact
  // element name matters.
  EXPECT_NE(readFile(built.kpsxPath).find("<executable_path>hooks/post</executable_path>"),
            std::string::npos);
  EXPECT_TRUE(kps::validatePackageSignature(package));

  ruxe::UnzipHandler handler(nullptr);
  const std::string out = root_ / "/out";
  makeFolders(out);
  ASSERT_TRUE(handler.extract(built.assetPaths[0].c_str(), out.c_str(), false, -1));
  EXPECT_EQ(readFile(out + "/payload.txt"), "payload");
  // The path goes through the link "current" to bin, so this covers both the restored link and the
  // content of bin/run.
  EXPECT_EQ(readFile(out + "/current/run"), "#!/bin/sh\n");

  // A changed byte is a change the signature check sees.
  ASSERT_TRUE(PackageBuilder::flipByte(built.kpsxPath, -2));
  // The package object still holds what was parsed before the change, so the check has to read the
  // file again to notice it.
  EXPECT_FALSE(kps::validatePackageSignature(package));
}

}  // namespace
}  // namespace kpstest

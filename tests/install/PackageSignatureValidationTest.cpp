// The signature check of packages made by the package builder and signed with the build's
// development key: intact packages pass, and every way of changing a file or its signature
// document fails, before the asset is looked at when the installation file already fails.

#include "install/PackageSignatureValidation.h"

#include <gtest/gtest.h>

#include <functional>

#include "framework/util/StringUtils.h"
#include "tests/install/InstallTestSupport.h"
#include "tests/support/PackageBuilder.h"

namespace kps {
namespace {

using kpstest::BuiltPackage;
using kpstest::PackageBuilder;

// Each test builds and parses a signed package, changes its files or the system version, and then
// runs the check on the object parsed earlier. The verdict and the log text together show which
// step refused the package.
class PackageSignatureValidationTest : public kpstest::RootTest {
 protected:
  void SetUp() override { kpstest::logAtInfo(); }

  // A fresh two-variant package in its own folder, read as the drivers read it.
  BuiltPackage build(const std::string& folder, kpstest::Signing signing,
                     PackageInstallationInfo& package) {
    kpstest::PackageDescription d = kpstest::simplePackage("Pkg", "1.0", "payload bytes");
    // Nothing covers the versions between 9.0 and 13.0, which the last test relies on. The modern
    // variant comes first, so index 0 of the asset and signature paths belongs to it.
    d.variants = {kpstest::makeVariant("modern", "13.0"),
                  kpstest::makeVariant("ancient", "", "9.0")};
    BuiltPackage built;
    EXPECT_TRUE(PackageBuilder::write(d, root_ / folder, built, signing));
    package = PackageInstallationInfo();
    package.kpsxPath = built.kpsxPath;
    EXPECT_EQ(KPS_STATUS_SUCCESS, package.parseKpsxFile());
    return built;
  }
  // The text must be found first, because a replacement that matched nothing would leave the
  // package intact and the case would test nothing. ASSERT returns from this helper only, so the
  // calling case still runs on.
  static void replaceIn(const std::string& path, const std::string& from, const std::string& to) {
    std::string text = kpstest::readFile(path);
    ASSERT_NE(text.find(from), std::string::npos) << from;
    ruxe::StringUtils::replaceAll(text, from, to);
    kpstest::writeFile(path, text);
  }
};

TEST_F(PackageSignatureValidationTest, IntactAndTamperedPackages) {
  struct Case {
    const char* label;
    kpstest::Signing signing;
    std::function<void(const BuiltPackage&)> spoil;
    bool valid;
    const char* logged;  // expected in the log, or null
  };
  const std::string modernAsset = "modern.kpsa";
  // One signature document describes both the installation file and the asset, so the edits to
  // signaturePaths[0] can hit either entry. The expected text tells them apart by naming Pkg.kpsx
  // or modern.kpsa.
  const std::vector<Case> cases = {
      {"intact", kpstest::Signing::kDevelopmentKey, [](const BuiltPackage&) {}, true, nullptr},
      {"names differing in case", kpstest::Signing::kDevelopmentKey,
       [](const BuiltPackage& b) {
         replaceIn(b.signaturePaths[0], "<FileName>modern.kpsa", "<FileName>MODERN.KPSA");
       },
       true, nullptr},
      {"hexadecimal size", kpstest::Signing::kDevelopmentKey,
       [](const BuiltPackage& b) {
         // The decimal size picks out the installation file's entry, and the same number is
         // written back in base 16: a file of 1000 bytes would change from 1000 to 0x3e8 and still
         // match.
         const std::string size = std::to_string(kpstest::readFile(b.kpsxPath).size());
         char hex[32];
         std::snprintf(hex, sizeof hex, "0x%zx", kpstest::readFile(b.kpsxPath).size());
         replaceIn(b.signaturePaths[0], "<FileSize>" + size + "<",
                   std::string("<FileSize>") + hex + "<");
       },
       true, nullptr},
      {"empty size", kpstest::Signing::kDevelopmentKey,
       [](const BuiltPackage& b) {
         const std::string size = std::to_string(kpstest::readFile(b.kpsxPath).size());
         replaceIn(b.signaturePaths[0], "<FileSize>" + size + "<", "<FileSize><");
       },
       false, "TQEError: 2"},
      {"asset byte changed", kpstest::Signing::kDevelopmentKey,
       [](const BuiltPackage& b) { ASSERT_TRUE(PackageBuilder::flipByte(b.assetPaths[0], 40)); },
       false, "modern.kpsa' is corrupted. TQEError: 6"},
      {"asset grown", kpstest::Signing::kDevelopmentKey,
       [](const BuiltPackage& b) {
         // One more byte changes the length and gives code 5, while the flipped byte in the case
         // before keeps the length and gives code 6.
         kpstest::writeFile(b.assetPaths[0], kpstest::readFile(b.assetPaths[0]) + "x");
       },
       false, "modern.kpsa' is corrupted. TQEError: 5"},
      {"installation file changed", kpstest::Signing::kDevelopmentKey,
       [](const BuiltPackage& b) { ASSERT_TRUE(PackageBuilder::flipByte(b.kpsxPath, -3)); }, false,
       "Pkg.kpsx' is corrupted. TQEError: 6"},
      {"other asset named", kpstest::Signing::kDevelopmentKey,
       [](const BuiltPackage& b) {
         // The new name is that of the package's other asset, so the check has to compare it with
         // the file it is looking at; that the name belongs to the package is not enough.
         replaceIn(b.signaturePaths[0], "<FileName>modern.kpsa", "<FileName>ancient.kpsa");
       },
       false, "modern.kpsa' is corrupted. File name mismatch"},
      {"foreign key", kpstest::Signing::kForeignKey, [](const BuiltPackage&) {}, false,
       "Pkg.kpsx' is corrupted. TQEError: 3"},
      {"no signature file", kpstest::Signing::kNone, [](const BuiltPackage&) {}, false,
       "Failed to load signature file"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PackageInstallationInfo package;
    const BuiltPackage built = build("/pkgs/" + std::to_string(n++), c.signing, package);
    // Spoiled only after build() has parsed the package, so a changed installation file reaches
    // the signature check and does not fail in the parser.
    c.spoil(built);
    // The log keeps growing over all cases, so only the part written from here on is searched; an
    // earlier case's message could otherwise satisfy this one.
    const std::size_t before = kpstest::libraryLog(root_).size();
    EXPECT_EQ(c.valid, validatePackageSignature(package));
    const std::string log = kpstest::libraryLog(root_).substr(before);
    if (c.logged != nullptr) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    // The asset is only looked at once the installation file passed.
    const bool assetChecked =
        log.find("Validating package file: '" + built.assetPaths[0] + "'") != std::string::npos;
    // Worked out from the expected text, so a new case must fit these patterns. "TQEError: 2" is
    // the empty size of the installation file, so the asset must not be reached; "modern.kpsa' is
    // corrupted. TQEError: 5" matches none of them, so it must be.
    const bool kpsxFailed =
        c.logged != nullptr && (std::string(c.logged).find("Pkg.kpsx") != std::string::npos ||
                                std::string(c.logged).find("load") != std::string::npos ||
                                std::string(c.logged) == "TQEError: 2");
    EXPECT_EQ(!kpsxFailed, assetChecked) << log;
  }
}

TEST_F(PackageSignatureValidationTest, NoVariantForTheRunningSystemFails) {
  ::setenv("KPS_OS_VERSION", "10.5", 1);
  PackageInstallationInfo package;
  (void)build("/pkgs/old-os", kpstest::Signing::kDevelopmentKey, package);
  ::setenv("KPS_OS_VERSION", "12.0", 1);
  // The files are intact and properly signed, so the refusal comes from the version alone: 12.0 is
  // above the 9.0 where ancient ends and below the 13.0 where modern starts.
  EXPECT_FALSE(validatePackageSignature(package));
  ::unsetenv("KPS_OS_VERSION");
}

}  // namespace
}  // namespace kps

// The manifest model's families, construction defaults, copies and ordering.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "model/ApplicationDownloadInfo.h"
#include "model/ApplicationInstallationInfo.h"
#include "tests/model/ManifestFixtures.h"

namespace {

using namespace kps;

// Checks the manifest model from construction to parsing: the exact types each family creates, the
// values new objects start with, a copy of a filled package, and the order of parsed lists. The
// family test walks a table in which each row pairs a maker function with the expected set and
// package types, and follows the chain from application to set to package. The types are held by
// reference because std::type_info cannot be copied, and the objects typeid yields last until the
// program ends. Only the ordering test parses XML, and it fixes the simulated host first.
struct FamilyCase {
  const char* label;
  std::unique_ptr<ApplicationInfo> (*make)();
  const std::type_info& setType;
  const std::type_info& packageType;
};

// The makers return the base pointer type, so one function-pointer column serves the three
// families and the calls below go through the base interface.
std::unique_ptr<ApplicationInfo> makeBase() { return std::make_unique<ApplicationInfo>(); }
std::unique_ptr<ApplicationInfo> makeInstallation() {
  return std::make_unique<ApplicationInstallationInfo>();
}
std::unique_ptr<ApplicationInfo> makeDownload() {
  return std::make_unique<ApplicationDownloadInfo>();
}

TEST(ManifestModelTest, EachFamilyMakesItsOwnSetsAndPackagesWithDefaults) {
  const FamilyCase cases[] = {
      {"base", makeBase, typeid(PackageSetInfo), typeid(PackageInfo)},
      {"installation", makeInstallation, typeid(PackageSetInstallationInfo),
       typeid(PackageInstallationInfo)},
      {"download", makeDownload, typeid(PackageSetDownloadInfo), typeid(PackageDownloadInfo)},
  };
  for (const FamilyCase& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<ApplicationInfo> app = c.make();
    std::unique_ptr<PackageSetInfo> set = app->createPackageSetInfo();
    // Stops here on null, because the typeid of a dereferenced null pointer would throw.
    ASSERT_NE(set, nullptr);
    // For a polymorphic object typeid gives the dynamic type, and the comparison is exact: a class
    // derived from the expected one would fail too.
    EXPECT_EQ(typeid(*set), c.setType);
    EXPECT_EQ(set->pathType, KPS_PATH_TYPE_CUSTOM);
    EXPECT_EQ(set->unzipRetryCount, 3);
    EXPECT_EQ(set->sequenceNumber, -1);
    EXPECT_FALSE(set->applicable);
    EXPECT_FALSE(set->skipped);
    std::unique_ptr<PackageInfo> package = set->createPackageInfo();
    ASSERT_NE(package, nullptr);
    EXPECT_EQ(typeid(*package), c.packageType);
    // A new package holds -1, whereas one parsed without a sequence number ends up with 0, as the
    // ordering test shows.
    EXPECT_EQ(package->sequenceNumber, -1);
    EXPECT_TRUE(package->invokeModifier);
    EXPECT_FALSE(package->applicable);
    EXPECT_FALSE(package->skipped);
  }
}

TEST(ManifestModelTest, InstallationAndDownloadDefaults) {
  PackageSetInstallationInfo set;
  EXPECT_TRUE(set.legacyInstallation);
  EXPECT_EQ(set.mergeLocation, nullptr);
  EXPECT_EQ(set.progressCallback, nullptr);
  EXPECT_EQ(set.totalBytes, 0u);

  PackageInstallationInfo installation;
  EXPECT_EQ(installation.kpsxSchemaVersion, 1);
  EXPECT_TRUE(installation.kpsaInfos.empty());

  // The constructor runs between two clock readings, so the start time must lie between them.
  // Equal values are accepted because all three may fall in the same second.
  const std::time_t before = std::time(nullptr);
  PackageDownloadInfo download;
  EXPECT_GE(download.downloadStartTime, before);
  EXPECT_LE(download.downloadStartTime, std::time(nullptr));
  EXPECT_FALSE(download.mandatory);
  EXPECT_FALSE(download.needsDownload);

  KpsaInfo variant;
  // The default limits run from major 0 up to 100.100.100, so a version such as 14.0 lies between
  // them.
  EXPECT_EQ(variant.osMinVersion.major, 0);
  EXPECT_EQ(variant.osMaxVersion.major, 100);
  EXPECT_EQ(variant.osMaxVersion.minor, 100);
  EXPECT_EQ(variant.osMaxVersion.patch, 100);

  ApplicationDownloadInfo app;
  // The combined condition is false only when all three flags are false, so a failure does not
  // tell which one was set.
  EXPECT_FALSE(app.updateAvailable || app.mandatoryUpdate || app.restartRequired);
  EXPECT_EQ(app.totalDownloadBytes, 0u);
}

TEST(ManifestModelTest, CopiesCarryEveryField) {
  PackageInstallationInfo original;
  original.name = "Core";
  original.packageId = "id-1";
  original.version = "1.2.3.4";
  original.targetLocation = "Contents/Core";
  // The number and flags here, and the schema version below, differ from the defaults checked
  // above, so a member left out of the copy would show its default. A new member needs a
  // non-default value here and a check below.
  original.sequenceNumber = 7;
  original.invokeModifier = false;
  original.applicable = true;
  original.skipped = true;
  original.kpsxSchemaVersion = 3;
  original.oldPackageIds = {"old-1"};
  original.kpsxPath = "/p/Core.kpsx";
  KpsaInfo variant;
  variant.name = "a";
  variant.appsToBeTerminated = {"App"};
  original.kpsaInfos["a"] = variant;

  std::map<std::string, PackageInstallationInfo> map;
  // The map first builds a default package for the new key and then assigns to it, so this
  // exercises copy assignment, not the copy constructor.
  map["Core"] = original;
  const PackageInstallationInfo& copy = map["Core"];
  EXPECT_EQ(copy.name, "Core");
  EXPECT_EQ(copy.packageId, "id-1");
  EXPECT_EQ(copy.version, "1.2.3.4");
  EXPECT_EQ(copy.targetLocation, "Contents/Core");
  EXPECT_EQ(copy.sequenceNumber, 7);
  EXPECT_FALSE(copy.invokeModifier);
  EXPECT_TRUE(copy.applicable);
  EXPECT_TRUE(copy.skipped);
  EXPECT_EQ(copy.kpsxSchemaVersion, 3);
  EXPECT_EQ(copy.oldPackageIds, std::vector<std::string>{"old-1"});
  EXPECT_EQ(copy.kpsxPath, "/p/Core.kpsx");
  // Must hold before the next line, since at() throws for an absent key.
  ASSERT_EQ(copy.kpsaInfos.count("a"), 1u);
  EXPECT_EQ(copy.kpsaInfos.at("a").appsToBeTerminated, std::vector<std::string>{"App"});
}

class ManifestOrderTest : public kpstest::RootTest {};

// Packages and sets are ordered by sequence number, an absent number counting as 0.
TEST_F(ManifestOrderTest, ListsAreSortedBySequenceNumber) {
  kpstest::SimulatedHost host("14.0");
  auto pkg = [](const std::string& name, const std::string& seq) {
    // An empty seq leaves the whole element out, which differs from writing an empty one.
    return "<package><name>" + name + "</name>" +
           (seq.empty() ? "" : "<sequenceNumber>" + seq + "</sequenceNumber>") + "</package>";
  };
  auto uninstall = [](const std::string& name, const std::string& seq) {
    return "<uninstallPackage><name>" + name + "</name><sequenceNumber>" + seq +
           "</sequenceNumber></uninstallPackage>";
  };
  // Sets, packages and uninstall entries are all written out of order, so keeping the document
  // order would fail. The sets carry 2 and -1, which puts First in front.
  const std::string xml = kpstest::applicationXml({
      kpstest::setXml("Second",
                      "<installPath>/opt/s</installPath><sequenceNumber>2"
                      "</sequenceNumber>" +
                          kpstest::packagesXml({pkg("one", "1"), pkg("absent", ""),
                                                pkg("minus", "-5"), pkg("ten", "10")}) +
                          "<additionalInfo><uninstallPackages>" + uninstall("u9", "9") +
                          uninstall("u1", "1") + "</uninstallPackages></additionalInfo>"),
      kpstest::setXml("First",
                      "<installPath>/opt/f</installPath><sequenceNumber>-1"
                      "</sequenceNumber>"),
  });
  ruxe::XMLParser parser;
  kpstest::loadXml(parser, xml);
  ApplicationInstallationInfo app;
  ASSERT_TRUE(app.initWithXML(parser));
  ASSERT_EQ(app.packageSets.size(), 2u);
  EXPECT_EQ(app.packageSets[0]->name, "First");
  EXPECT_EQ(app.packageSets[1]->name, "Second");
  std::vector<std::string> names;
  for (const auto& p : app.packageSets[1]->packages) names.push_back(p->name);
  // The numbers sort as -5, 0 for the absent one, 1 and 10.
  EXPECT_EQ(names, (std::vector<std::string>{"minus", "absent", "one", "ten"}));
  EXPECT_EQ(app.packageSets[1]->packages[1]->sequenceNumber, 0);
  ASSERT_EQ(app.packageSets[1]->uninstallPackages.size(), 2u);
  EXPECT_EQ(app.packageSets[1]->uninstallPackages[0]->name, "u1");
  // Every object of the tree belongs to the family of the application.
  EXPECT_NE(dynamic_cast<PackageSetInstallationInfo*>(app.packageSets[1].get()), nullptr);
  // The pointers from get() are only borrowed for the cast; the lists keep ownership.
  EXPECT_NE(dynamic_cast<PackageInstallationInfo*>(app.packageSets[1]->packages[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<PackageInstallationInfo*>(app.packageSets[1]->uninstallPackages[0].get()),
            nullptr);
}

}  // namespace

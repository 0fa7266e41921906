// Reading package installation files (".kpsx") into PackageInstallationInfo: both forms,
// variant order, applet elements and their checks, upgrade ids, and refusal of incomplete or
// hostile files.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/KPSStatus.h"
#include "model/ApplicationInstallationInfo.h"
#include "model/PackageInstallationInfo.h"
#include "tests/model/ManifestFixtures.h"
#include "tests/support/StatusAssertions.h"

namespace {

using namespace kps;

// Points into the source tree, so the tests do not depend on files being copied next to the
// binary. It ends in a slash; file names are appended directly.
const std::string kFixtures = std::string(KPS_SOURCE_DIR) + "/tests/fixtures/manifests/";

// Takes a list of pairs and not a map, so that order, number and values of the children are the
// caller's choice. The tests use this to leave out, empty or add single children.
std::string registration(const std::vector<std::pair<std::string, std::string>>& children) {
  std::string xml = "<applet_registration_element>";
  for (const auto& [tag, value] : children) xml += "<" + tag + ">" + value + "</" + tag + ">";
  return xml + "</applet_registration_element>";
}

// A complete registration: five children, each with text. The table puts it before a broken one to
// show that a good element does not rescue its variant.
const std::vector<std::pair<std::string, std::string>> kFullRegistration = {
    {"name", "A"},
    {"type", "app"},
    {"version", "1"},
    {"module_path", "A.app"},
    {"display_name", "A"}};

// Seven fixed children and relative_order as the eighth. Only the last one varies, so a test can
// empty it while the rest stays valid.
std::string relationship(const std::string& relativeOrder) {
  return "<applet_relationship_element><name>A</name><type>app</type><version>1</version>"
         "<relationship>uses</relationship><relative_name>B</relative_name>"
         "<relative_type>lib</relative_type><relative_version>2</relative_version>"
         "<relative_order>" +
         relativeOrder + "</relative_order></applet_relationship_element>";
}

// The assets size is the length of the name, which gives a valid number without another parameter:
// variant "v" has size 1. The inner text is added after the standard elements.
std::string variant(const std::string& name, const std::string& inner = "") {
  return "<kpsaInfo><name>" + name + "</name><packagetype>zip</packagetype><assets_size>" +
         std::to_string(name.size()) + "</assets_size>" + inner + "</kpsaInfo>";
}

// The version argument is the attribute that selects the file's form; the package's own version
// stands in head. Passing another head replaces all package fields at once, which is how rows
// leave out the id or version or use a bad name.
std::string kpsx(const std::string& version, const std::string& body,
                 const std::string& head =
                     "<name>Pkg</name><packageid>id-1</packageid>"
                     "<version>1.0</version>"
                     "<target_location>Contents/Pkg</target_location>") {
  return "<?xml version=\"1.0\"?><package_installation_info version=\"" + version + "\">" + head +
         body + "</package_installation_info>";
}

// An empty string in the list becomes an empty old_packageid element, which the reader refuses.
std::string upgrades(const std::vector<std::string>& ids) {
  std::string xml = "<package_upgrade_info>";
  for (const std::string& id : ids) xml += "<old_packageid>" + id + "</old_packageid>";
  return xml + "</package_upgrade_info>";
}

class KpsxReaderTest : public kpstest::RootTest {
 protected:
  // Presets the name the way a read application description would. A name element in the file
  // replaces it; without one it stays, so the tests can tell where a name came from.
  PackageInstallationInfo packageAt(const std::string& path) {
    PackageInstallationInfo package;
    package.name = "FromDescription";
    package.kpsxPath = path;
    return package;
  }
};

TEST_F(KpsxReaderTest, MultiVariantFileFillsThePackage) {
  PackageInstallationInfo package = packageAt(kFixtures + "multi-variant.kpsx");
  // Fatal, because the fields checked below are complete only after a successful parse.
  ASSERT_STATUS(package.parseKpsxFile(), KPS_STATUS_SUCCESS);
  EXPECT_EQ(package.kpsxSchemaVersion, 3);
  EXPECT_EQ(package.name, "CoreTech");
  EXPECT_EQ(package.packageId, "8f1c2a70-0000-4000-8000-000000000001");
  EXPECT_EQ(package.version, "4.3.0.256");
  EXPECT_EQ(package.targetLocation, "Contents/Frameworks/CoreTech");
  EXPECT_EQ(package.oldPackageIds, (std::vector<std::string>{"old-1", "old-2"}));
  // Variants are keyed in byte order, whatever their order in the file.
  std::vector<std::string> keys;
  for (const auto& entry : package.kpsaInfos) keys.push_back(entry.first);
  // Fatal as well: the at() calls below throw when a key is missing.
  ASSERT_EQ(keys, (std::vector<std::string>{"a", "b"}));

  const KpsaInfo& a = package.kpsaInfos.at("a");
  EXPECT_EQ(a.packageType, "dmg");
  EXPECT_EQ(a.type, "framework");
  EXPECT_EQ(a.assetsSize, "1024");
  // Variant "a" spans the major versions 0 to 100 and "b" 12 to 99, which shows that each variant
  // carries bounds of its own.
  EXPECT_EQ(a.osMinVersion.major, 0);
  EXPECT_EQ(a.osMaxVersion.major, 100);
  EXPECT_EQ(a.osMaxVersion.patch, 100);
  EXPECT_TRUE(a.appletRegistrations.empty());

  const KpsaInfo& b = package.kpsaInfos.at("b");
  EXPECT_EQ(b.packageType, "zip");
  // Only the variant's own element: the applet elements' types are theirs.
  EXPECT_EQ(b.type, "");
  EXPECT_EQ(b.osMinVersion.major, 12);
  EXPECT_EQ(b.osMaxVersion.major, 99);
  ASSERT_EQ(b.appletRegistrations.size(), 1u);
  const AppletRegistrationElement& reg = b.appletRegistrations[0];
  EXPECT_EQ(reg.name, "Viewer");
  EXPECT_EQ(reg.type, "app");
  EXPECT_EQ(reg.version, "1.0");
  EXPECT_EQ(reg.modulePath, "Viewer.app");
  EXPECT_EQ(reg.displayName, "Viewer");
  // Registration and relationship elements both carry the id of the package they were read from,
  // so each can be traced back to it without the PackageInstallationInfo.
  EXPECT_EQ(reg.packageId, package.packageId);
  ASSERT_EQ(b.appletRelationships.size(), 1u);
  const AppletRelationshipElement& rel = b.appletRelationships[0];
  EXPECT_EQ(rel.relationship, "uses");
  EXPECT_EQ(rel.relativeName, "CoreTech");
  EXPECT_EQ(rel.relativeType, "lib");
  EXPECT_EQ(rel.relativeVersion, "4.3");
  EXPECT_EQ(rel.relativeOrder, "1");
  EXPECT_EQ(rel.packageId, package.packageId);
  EXPECT_EQ(b.appsToBeTerminated, (std::vector<std::string>{"Viewer", "Helper"}));
}

TEST_F(KpsxReaderTest, SingleVariantFileIsOneVariantNamedLikeThePackage) {
  PackageInstallationInfo package = packageAt(kFixtures + "single-variant.kpsx");
  ASSERT_STATUS(package.parseKpsxFile(), KPS_STATUS_SUCCESS);
  EXPECT_EQ(package.kpsxSchemaVersion, 1);
  ASSERT_EQ(package.kpsaInfos.size(), 1u);
  // The key is the name from the file and not the preset "FromDescription", so the name element
  // has to be applied before the variant is stored.
  const KpsaInfo& only = package.kpsaInfos.at("Runtime");
  EXPECT_EQ(only.name, "Runtime");
  EXPECT_EQ(only.packageType, "zip");
  EXPECT_EQ(only.type, "runtime");
  EXPECT_EQ(only.assetsSize, "4096");
  ASSERT_EQ(only.appletRegistrations.size(), 1u);
  EXPECT_EQ(only.appletRegistrations[0].modulePath, "Runtime.framework");
  // Relationship elements of a single-variant file are never read.
  EXPECT_TRUE(only.appletRelationships.empty());
  EXPECT_EQ(only.appsToBeTerminated, std::vector<std::string>{"Runtime Agent"});
  EXPECT_EQ(only.osMaxVersion.major, 100);
}

// One row of the file table. The fields after status describe what the package holds afterwards
// even when parsing failed, because a failed parse keeps what was read before the fault.
struct KpsxCase {
  const char* label;
  std::string content;
  KPSStatus status;
  std::vector<std::string> variants;  // keys of kpsaInfos afterwards
  // Number of upgrade ids kept. They are read after the variants, so a fault in a variant leaves
  // this at 0 even if the file lists ids.
  std::size_t oldIds;
  // Belongs to the variant with the smallest key and is compared only when there is a variant at
  // all.
  std::size_t registrationsOfFirst;
};

TEST_F(KpsxReaderTest, FileTable) {
  // Has no target_location, so rows can append one of their own; the rows that use it unchanged
  // show that the element may be missing.
  const std::string head = "<name>Pkg</name><packageid>id-1</packageid><version>1.0</version>";
  // Five children, but with an unknown tag in place of display_name. The reader accepts this,
  // while the four known ones alone are refused: the number of children counts here, not the name
  // of the fifth.
  const std::vector<std::pair<std::string, std::string>> fourAndOther = {
      {"name", "A"}, {"type", "app"}, {"version", "1"}, {"module_path", "A.app"}, {"extra", "x"}};
  const std::vector<std::pair<std::string, std::string>> onlyFour = {
      {"name", "A"}, {"type", "app"}, {"version", "1"}, {"module_path", "A.app"}};
  // The two containers are separate elements of a variant, so a row can break registrations and
  // relationships independently of each other.
  auto regs = [](const std::string& elements) {
    return "<applet_registration_info>" + elements + "</applet_registration_info>";
  };
  auto rels = [](const std::string& elements) {
    return "<applet_relationship_info>" + elements + "</applet_relationship_info>";
  };
  // The form depends on the exact version: 2.0 and 3.0 are read as multi-variant files, while 1.0,
  // 2.1 or no attribute give one variant named like the package. Reading stops at the first fault.
  // With variants a, b and c and a fault in b, only "a" is kept, and neither c nor the upgrade id
  // "o" is reached. Upgrade ids "o1", "" and "o3" leave one id for the same reason. A single
  // variant survives a bad registration without its registrations, but a bad assets size keeps it
  // out altogether.
  const KpsxCase cases[] = {
      {"2.0 form, duplicate names keep the last",
       kpsx("2.0", "<packages>" + variant("v") + variant("v", "<packagetype>dmg</packagetype>") +
                       "</packages>"),
       KPS_STATUS_SUCCESS,
       {"v"},
       0,
       0},
      {"version 2.1 is the single-variant form",
       kpsx("2.1", "<packagetype>zip</packagetype>"),
       KPS_STATUS_SUCCESS,
       {"Pkg"},
       0,
       0},
      {"no version attribute is the single-variant form",
       "<package_installation_info>" + head + "</package_installation_info>",
       KPS_STATUS_SUCCESS,
       {"Pkg"},
       0,
       0},
      {"four known children and another pass",
       kpsx("3.0", "<packages>" + variant("v", regs(registration(fourAndOther))) + "</packages>"),
       KPS_STATUS_SUCCESS,
       {"v"},
       0,
       1},
      {"multi-variant file without variants",
       kpsx("3.0", upgrades({"o"})),
       KPS_STATUS_SUCCESS,
       {},
       1,
       0},
      {"registration with four children",
       kpsx("3.0", "<packages>" + variant("a") + variant("b", regs(registration(onlyFour))) +
                       variant("c") + "</packages>" + upgrades({"o"})),
       KPS_STATUS_PACKAGE_FILE_UNREADABLE,
       {"a"},
       0,
       0},
      {"registration with an empty child",
       kpsx("3.0", "<packages>" +
                       variant("a", regs(registration(kFullRegistration) +
                                         registration({{"name", "A"},
                                                       {"type", ""},
                                                       {"version", "1"},
                                                       {"module_path", "m"},
                                                       {"display_name", "d"}}))) +
                       "</packages>"),
       KPS_STATUS_PACKAGE_FILE_UNREADABLE,
       {},
       0,
       0},
      {"relationship with an empty relative order",
       kpsx("3.0", "<packages>" + variant("a") + variant("b", rels(relationship(""))) +
                       variant("c") + "</packages>" + upgrades({"o"})),
       KPS_STATUS_PACKAGE_FILE_UNREADABLE,
       {"a"},
       0,
       0},
      {"relationship with seven children",
       kpsx("3.0", "<packages>" +
                       variant("a", rels("<applet_relationship_element><name>A</name><type>t"
                                         "</type><version>1</version><relationship>r"
                                         "</relationship><relative_name>B</relative_name>"
                                         "<relative_type>l</relative_type><relative_version>2"
                                         "</relative_version></applet_relationship_element>")) +
                       "</packages>"),
       KPS_STATUS_PACKAGE_FILE_UNREADABLE,
       {},
       0,
       0},
      {"single-variant registration failure keeps no registrations",
       kpsx("1.0", regs(registration(onlyFour))),
       KPS_STATUS_PACKAGE_FILE_UNREADABLE,
       {"Pkg"},
       0,
       0},
      {"empty upgrade id keeps the ids before it",
       kpsx("3.0", "<packages>" + variant("a") + "</packages>" + upgrades({"o1", "", "o3"})),
       KPS_STATUS_PACKAGE_FILE_UNREADABLE,
       {"a"},
       1,
       0},
      {"variant name climbing up",
       kpsx("3.0", "<packages>" + variant("../../evil") + "</packages>"),
       KPS_STATUS_PACKAGE_FILE_UNREADABLE,
       {},
       0,
       0},
      {"variant without a name",
       kpsx("3.0", "<packages><kpsaInfo><packagetype>zip</packagetype></kpsaInfo></packages>"),
       KPS_STATUS_PACKAGE_FILE_UNREADABLE,
       {},
       0,
       0},
      {"package name with a slash",
       kpsx("1.0", "", "<name>a/b</name><packageid>id</packageid><version>1</version>"),
       KPS_STATUS_PACKAGE_FILE_UNREADABLE,
       {},
       0,
       0},
      {"package name ..",
       kpsx("1.0", "", "<name>..</name><packageid>id</packageid><version>1</version>"),
       KPS_STATUS_PACKAGE_FILE_UNREADABLE,
       {},
       0,
       0},
      {"no package id",
       kpsx("1.0", "", "<name>Pkg</name><version>1</version>"),
       KPS_STATUS_PACKAGE_FILE_UNREADABLE,
       {},
       0,
       0},
      {"no version",
       kpsx("1.0", "", "<name>Pkg</name><packageid>id</packageid>"),
       KPS_STATUS_PACKAGE_FILE_UNREADABLE,
       {},
       0,
       0},
      {"target location leaving the install folder",
       kpsx("1.0", "", head + "<target_location>Contents/../../../etc</target_location>"),
       KPS_STATUS_PACKAGE_FILE_UNREADABLE,
       {},
       0,
       0},
      {"target location climbing with backslashes",
       kpsx("1.0", "", head + "<target_location>Contents\\..\\..\\etc</target_location>"),
       KPS_STATUS_PACKAGE_FILE_UNREADABLE,
       {},
       0,
       0},
      {"variant name climbing with backslashes",
       kpsx("3.0", "<packages>" + variant("..\\..\\evil") + "</packages>"),
       KPS_STATUS_PACKAGE_FILE_UNREADABLE,
       {},
       0,
       0},
      {"package name with a backslash",
       kpsx("1.0", "", "<name>a\\b</name><packageid>id</packageid><version>1</version>"),
       KPS_STATUS_PACKAGE_FILE_UNREADABLE,
       {},
       0,
       0},
      {"negative assets size of a variant stops the reading there",
       kpsx("3.0", "<packages>" + variant("a") +
                       "<kpsaInfo><name>b</name><assets_size>-4096</assets_size></kpsaInfo>" +
                       variant("c") + "</packages>" + upgrades({"o"})),
       KPS_STATUS_PACKAGE_FILE_UNREADABLE,
       {"a"},
       0,
       0},
      {"assets size beyond 64 bits",
       kpsx("3.0",
            "<packages><kpsaInfo><name>a</name><assets_size>99999999999999999999"
            "</assets_size></kpsaInfo></packages>"),
       KPS_STATUS_PACKAGE_FILE_UNREADABLE,
       {},
       0,
       0},
      {"negative assets size of the single variant",
       kpsx("1.0", "<assets_size> -1</assets_size>"),
       KPS_STATUS_PACKAGE_FILE_UNREADABLE,
       {},
       0,
       0},
      {"largest assets size",
       kpsx("1.0", "<assets_size>9223372036854775807</assets_size>"),
       KPS_STATUS_SUCCESS,
       {"Pkg"},
       0,
       0},
      {"not XML",
       "<package_installation_info><name>",
       KPS_STATUS_PACKAGE_FILE_UNREADABLE,
       {},
       0,
       0},
  };
  int index = 0;
  for (const KpsxCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own folder, case1, case2 and so on, so no case can pick up a file written
    // by an earlier one.
    const std::string path = root_ / ("/pkgs/case" + std::to_string(++index) + "/Pkg.kpsx");
    kpstest::writeFile(path, c.content);
    // A new package for each case, since a parse leaves its results in the object and they would
    // mix with those of the next file.
    PackageInstallationInfo package = packageAt(path);
    // Not fatal, so the partial contents of a refused file are still compared below.
    EXPECT_EQ(package.parseKpsxFile(), c.status);
    std::vector<std::string> keys;
    for (const auto& entry : package.kpsaInfos) keys.push_back(entry.first);
    EXPECT_EQ(keys, c.variants);
    EXPECT_EQ(package.oldPackageIds.size(), c.oldIds);
    // An empty map has no first element to look at. Otherwise begin() is the smallest key, which
    // is variant "a" in the rows with several variants.
    if (!package.kpsaInfos.empty()) {
      EXPECT_EQ(package.kpsaInfos.begin()->second.appletRegistrations.size(),
                c.registrationsOfFirst);
    }
  }
}

// The table only shows that one key remains. Here the sizes tell which variant won: the first "v"
// has size 1, the length of its name, and the second has 99.
TEST_F(KpsxReaderTest, DuplicateVariantKeepsTheOneReadLast) {
  const std::string path = root_ / "/pkgs/dup/Pkg.kpsx";
  kpstest::writeFile(path, kpsx("2.0", "<packages>" + variant("v") +
                                           "<kpsaInfo><name>v</name><assets_size>99"
                                           "</assets_size></kpsaInfo></packages>"));
  PackageInstallationInfo package = packageAt(path);
  ASSERT_STATUS(package.parseKpsxFile(), KPS_STATUS_SUCCESS);
  EXPECT_EQ(package.kpsaInfos.at("v").assetsSize, "99");
}

// An empty path and a path without a file give the same status, and it differs from the one for a
// file that exists but is refused. Nothing is filled in: the preset name stays and there are no
// variants.
TEST_F(KpsxReaderTest, MissingPathOrFileIsReported) {
  PackageInstallationInfo empty = packageAt("");
  EXPECT_STATUS(empty.parseKpsxFile(), KPS_STATUS_REQUIRED_FILE_MISSING);
  PackageInstallationInfo missing = packageAt(root_ / "/nowhere/Pkg.kpsx");
  EXPECT_STATUS(missing.parseKpsxFile(), KPS_STATUS_REQUIRED_FILE_MISSING);
  EXPECT_EQ(missing.name, "FromDescription");
  EXPECT_TRUE(missing.kpsaInfos.empty());
}

// The name may be missing, unlike the package id and the version, whose absence the table shows as
// refused. The preset name then also becomes the key of the single variant.
TEST_F(KpsxReaderTest, NameFromTheDescriptionStaysWithoutANameElement) {
  const std::string path = root_ / "/pkgs/noname/Pkg.kpsx";
  kpstest::writeFile(path, kpsx("1.0", "", "<packageid>id</packageid><version>1</version>"));
  PackageInstallationInfo package = packageAt(path);
  ASSERT_STATUS(package.parseKpsxFile(), KPS_STATUS_SUCCESS);
  EXPECT_EQ(package.name, "FromDescription");
  EXPECT_EQ(package.kpsaInfos.count("FromDescription"), 1u);
}

// A local install reads the description beside its packages, then each package's file.
TEST_F(KpsxReaderTest, DescriptionAndPackageFilesTogether) {
  // Needed for the description, not for the package files: reading an application fails without a
  // usable system version.
  kpstest::SimulatedHost host("14.0");
  const std::string packages = root_ / "/packages";
  // Copies the fixtures into the test's own root, each package file in a folder named like its
  // package, because the relative paths in the description are resolved against this folder below.
  kpstest::writeFile(packages + "/ApplicationInfo.xml",
                     kpstest::readFile(kFixtures + "ApplicationInfo.xml"));
  kpstest::writeFile(packages + "/Runtime/Runtime.kpsx",
                     kpstest::readFile(kFixtures + "single-variant.kpsx"));
  kpstest::writeFile(packages + "/CoreTech/CoreTech.kpsx",
                     kpstest::readFile(kFixtures + "multi-variant.kpsx"));
  ruxe::XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLPath(packages + "/ApplicationInfo.xml"));
  ApplicationInstallationInfo app;
  ASSERT_TRUE(app.initWithXML(parser));
  EXPECT_EQ(app.version, "5.2.0");
  ASSERT_EQ(app.packageSets.size(), 2u);
  EXPECT_EQ(app.packageSets[0]->name, "VHT");
  const PackageSetInfo& vca = *app.packageSets[1];
  EXPECT_EQ(vca.name, "VCA");
  // Fatal checks, because the uninstall entry is then accessed by index.
  ASSERT_EQ(vca.packages.size(), 2u);
  ASSERT_EQ(vca.uninstallPackages.size(), 1u);
  EXPECT_FALSE(vca.uninstallPackages[0]->invokeModifier);
  std::vector<std::string> ids;
  for (const auto& entry : vca.packages) {
    // The cast is valid because an ApplicationInstallationInfo was read. Its kpsxPath is still
    // relative at this point, so the packages folder goes in front before the file is parsed;
    // parsed as it stands, it would be looked up from the working directory.
    auto& package = static_cast<PackageInstallationInfo&>(*entry);
    package.kpsxPath = packages + "/" + package.kpsxPath;
    ASSERT_STATUS(package.parseKpsxFile(), KPS_STATUS_SUCCESS) << package.kpsxPath;
    ids.push_back(package.packageId);
  }
  // The ids come from the package files, not from the description, so this order proves that each
  // package was matched with its own file: the first id is the one the multi-variant file gives
  // for CoreTech.
  EXPECT_EQ(ids, (std::vector<std::string>{"8f1c2a70-0000-4000-8000-000000000001",
                                           "8f1c2a70-0000-4000-8000-000000000002"}));
}

}  // namespace

// Reading application descriptions into the manifest model: operating-system filters against
// the simulated system version, skip properties against the host's arguments, uninstall lists,
// retry counts, install folders, download fields, and refusal of malformed or hostile texts.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "framework/util/FileUtils.h"
#include "framework/util/FolderId.h"
#include "model/ApplicationDownloadInfo.h"
#include "model/ApplicationInstallationInfo.h"
#include "tests/model/ManifestFixtures.h"

namespace {

using namespace kps;
using kpstest::applicationXml;
using kpstest::packagesXml;
using kpstest::packageXml;
using kpstest::setXml;

// The inner text goes in as raw XML after the name, so callers can add a filter, skip properties
// or a kpsxPath. A name alone satisfies the installation reader; the download reader also wants a
// version and a manifest URL.
std::string plainPackage(const std::string& name, const std::string& inner = "") {
  return "<package><name>" + name + "</name>" + inner + "</package>";
}

// The element has the same shape under a package set and under a package, so one string can be
// placed at both levels.
std::string osFilter(const std::string& config) {
  return "<filters><filter type=\"operatingSystem\"><config>" + config +
         "</config></filter></filters>";
}

// Properties are listed by bare name, without dashes; the host argument that triggers "beta" is
// written "--beta=1".
std::string skipProperties(const std::vector<std::string>& properties) {
  std::string xml = "<additionalInfo><skipProperties>";
  for (const std::string& p : properties) xml += "<property>" + p + "</property>";
  return xml + "</skipProperties></additionalInfo>";
}

// Reads xml into an installation-level application; names of the accepted sets in order.
struct ReadResult {
  // Stays false, with app null, when the text is not XML at all. After a refusal by the reader
  // itself app is set, so check ok before using its contents.
  bool ok = false;
  std::vector<std::string> sets;
  std::unique_ptr<ApplicationInfo> app;
};

// The Application type decides which package type ends up in the sets. The static_casts in the
// tests depend on it: PackageInstallationInfo only after readInstallation, PackageDownloadInfo
// only after readDownload.
template <typename Application>
ReadResult readAs(const std::string& xml) {
  ReadResult result;
  ruxe::XMLParser parser;
  // Text that is not XML is a mistake in the test itself, so it is reported as a failure.
  // Otherwise a case that expects a refusal would pass for the wrong reason.
  if (!parser.initWithXMLString(xml)) {
    ADD_FAILURE() << "not XML: " << xml;
    return result;
  }
  result.app = std::make_unique<Application>();
  result.ok = result.app->initWithXML(parser);
  // Names are collected after a failed read as well, which lets a test assert that a refused
  // description left no sets behind.
  for (const auto& set : result.app->packageSets) result.sets.push_back(set->name);
  return result;
}

ReadResult readInstallation(const std::string& xml) {
  return readAs<ApplicationInstallationInfo>(xml);
}
ReadResult readDownload(const std::string& xml) { return readAs<ApplicationDownloadInfo>(xml); }

class ApplicationInfoReaderTest : public kpstest::RootTest {};

// The config is a lower bound compared number by number. 10.9.5 fails against 10.10 because 9 is
// less than 10, although as text it would sort later. Missing parts count as zero: 14.0 is below
// 14.0.1, and 10.9.5 satisfies 10.9. A config that is no version, such as "abc", excludes nothing.
TEST_F(ApplicationInfoReaderTest, OperatingSystemFilterIsAMinimumVersion) {
  struct Case {
    const char* system;
    const char* config;  // null: no filter element
    bool applicable;
  };
  const Case cases[] = {
      {"10.9.5", "99.0.0", false}, {"10.9.5", "10.9", true},   {"10.9.5", "10.9.5", true},
      {"10.9.5", "10.9.6", false}, {"10.9.5", "10.10", false}, {"10.9.5", "abc", true},
      {"10.9.5", nullptr, true},   {"14.0", "13.99.99", true}, {"14.0", "14.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.system) + " against " + (c.config ? c.config : "(none)"));
    // Has to exist before the read, because the reader takes the system version from the simulated
    // host.
    kpstest::SimulatedHost host(c.system);
    const std::string filter = c.config ? osFilter(c.config) : "";
    // The set filter decides whether the set stays; the same filter on a package of another set
    // decides whether that package stays.
    const ReadResult r = readInstallation(applicationXml(
        {setXml("Filtered",
                "<installPath>/opt/f</installPath>" + filter + packagesXml({plainPackage("p")})),
         setXml("Plain", "<installPath>/opt/p</installPath>" +
                             packagesXml({plainPackage("kept"), plainPackage("f", filter)}))}));
    // Holds for the excluded rows too, because "Plain" has no filter of its own and a single
    // remaining set is enough for a readable description.
    ASSERT_TRUE(r.ok);
    const std::vector<std::string> expectedSets =
        c.applicable ? std::vector<std::string>{"Filtered", "Plain"}
                     : std::vector<std::string>{"Plain"};
    EXPECT_EQ(r.sets, expectedSets);
    // "Plain" comes last in both outcomes, so back() finds it whether or not "Filtered" was
    // dropped before it.
    const PackageSetInfo& plain = *r.app->packageSets.back();
    EXPECT_EQ(plain.packages.size(), c.applicable ? 2u : 1u);
  }
}

// The filter asks for 99.0.0 on a 10.9.5 system and removes the only set. A description left
// without sets is refused instead of being read as one with nothing to install.
TEST_F(ApplicationInfoReaderTest, NoApplicableSetMakesTheDescriptionUnreadable) {
  kpstest::SimulatedHost host("10.9.5");
  const ReadResult r = readInstallation(
      applicationXml({setXml("Only", "<installPath>/opt/o</installPath>" + osFilter("99.0.0"))}));
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.sets.empty());
}

// Packages differ from sets here: when the filter removes the last package, the set stays with an
// empty list and the description is still readable.
TEST_F(ApplicationInfoReaderTest, PackageFilterDropsOnlyThePackage) {
  kpstest::SimulatedHost host("10.9.5");
  const ReadResult r = readInstallation(
      applicationXml({setXml("Main", "<installPath>/opt/m</installPath>" +
                                         packagesXml({plainPackage("new", osFilter("11.0"))}))}));
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.sets, std::vector<std::string>{"Main"});
  EXPECT_TRUE(r.app->packageSets[0]->packages.empty());
}

// An argument skips only as "--", the property name in its exact letter case, and "=1". The values
// "true" and "0", the spelling "Beta" and a missing "--" have no effect. One matching property of
// the list is enough: "--alpha=1" skips although "beta" is listed first.
TEST_F(ApplicationInfoReaderTest, SkipPropertiesFollowTheHostArguments) {
  struct Case {
    const char* argument;
    bool skipped;
  };
  const Case cases[] = {
      {"--beta=1", true}, {"--beta=true", false}, {"--Beta=1", false}, {"--beta=0", false},
      {"beta=1", false},  {"--other=1", false},   {"--alpha=1", true},  // second property of the
                                                                        // list
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    // The argument under test stands behind a program path and another option, so it has to be
    // found at index 2 and not just at the front.
    kpstest::SimulatedHost host("14.0", {"/Applications/Host", "-psn_0_1234", c.argument});
    const ReadResult r = readInstallation(applicationXml(
        {setXml("Skippable",
                "<installPath>/opt/s</installPath>" + skipProperties({"beta", "alpha"})),
         setXml("Main",
                "<installPath>/opt/m</installPath>" +
                    packagesXml({plainPackage("keep"),
                                 plainPackage("maybe", skipProperties({"beta", "alpha"}))}))}));
    ASSERT_TRUE(r.ok);
    const std::vector<std::string> expected = c.skipped
                                                  ? std::vector<std::string>{"Main"}
                                                  : std::vector<std::string>{"Skippable", "Main"};
    EXPECT_EQ(r.sets, expected);
    // One argument acts on both levels. With "--beta=1" the set "Skippable" goes and "Main" loses
    // "maybe", leaving one set with one package; with "--beta=0" both sets stay and "Main" keeps
    // both packages.
    EXPECT_EQ(r.app->packageSets.back()->packages.size(), c.skipped ? 1u : 2u);
  }
}

// The reader takes at most its room of host arguments; an option past it is ignored and nothing
// is written beyond the room (ASan would report it).
TEST_F(ApplicationInfoReaderTest, HostWithManyArgumentsIsReadWithinItsRoom) {
  struct Case {
    const char* label;
    std::size_t position;  // index of "--beta=1" among the host's arguments
    bool skipped;
  };
  // Index 5 has to lie inside the reader's room and index 40 beyond it. The room's exact size is
  // not pinned, but changing it so that both fall on one side breaks a row.
  const Case cases[] = {{"inside the room", 5, true}, {"past the room", 40, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> arguments{"/Applications/Host"};
    // Fills indexes 1 to 49 behind the program path, 50 arguments in all, so both positions exist
    // when "--beta=1" overwrites one of them.
    for (std::size_t i = 1; i < 50; ++i) arguments.push_back("--filler" + std::to_string(i) + "=x");
    arguments[c.position] = "--beta=1";
    kpstest::SimulatedHost host("14.0", arguments);
    const ReadResult r = readInstallation(applicationXml(
        {setXml("Skippable", "<installPath>/opt/s</installPath>" + skipProperties({"beta"})),
         setXml("Main", "<installPath>/opt/m</installPath>")}));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.sets.size(), c.skipped ? 1u : 2u);
  }
}

TEST_F(ApplicationInfoReaderTest, UninstallEntriesReadInvokeModifier) {
  kpstest::SimulatedHost host("14.0");
  struct Case {
    const char* name;
    const char* element;  // null: no invokeModifier element
    bool invoke;
  };
  // "True", "true" and "TRUE" read as true, and so does a missing element. A word that is present
  // but different, such as "yes", reads as false: the default applies to absence only, not to
  // unknown text.
  const Case cases[] = {{"a", "True", true}, {"b", "true", true},   {"c", "TRUE", true},
                        {"d", "yes", false}, {"e", "false", false}, {"f", nullptr, true}};
  std::string entries;
  // Numbers the entries 1 to 6 in table order, so the resulting list can be compared with the
  // table index by index.
  int seq = 0;
  for (const Case& c : cases) {
    entries +=
        "<uninstallPackage><name>" + std::string(c.name) + "</name><sequenceNumber>" +
        std::to_string(++seq) + "</sequenceNumber>" +
        (c.element ? "<invokeModifier>" + std::string(c.element) + "</invokeModifier>" : "") +
        "</uninstallPackage>";
  }
  const ReadResult r = readInstallation(applicationXml(
      {setXml("Main", "<installPath>/opt/m</installPath><additionalInfo><uninstallPackages>" +
                          entries + "</uninstallPackages></additionalInfo>")}));
  ASSERT_TRUE(r.ok);
  const auto& list = r.app->packageSets[0]->uninstallPackages;
  // Has to be fatal: the loop below indexes the list by the table's length and would run past the
  // end of a shorter one.
  ASSERT_EQ(list.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(list[i]->name, cases[i].name);
    EXPECT_EQ(list[i]->invokeModifier, cases[i].invoke);
  }
}

TEST_F(ApplicationInfoReaderTest, UnzipRetryCountIsPerSet) {
  kpstest::SimulatedHost host("14.0");
  const ReadResult r = readInstallation(applicationXml({
      setXml("A",
             "<installPath>/opt/a</installPath><sequenceNumber>1</sequenceNumber>"
             "<additionalInfo><unzipRetryCount>7</unzipRetryCount></additionalInfo>"),
      setXml("B", "<installPath>/opt/b</installPath><sequenceNumber>2</sequenceNumber>"),
      setXml("C",
             "<installPath>/opt/c</installPath><sequenceNumber>3</sequenceNumber>"
             "<additionalInfo><unzipRetryCount>x</unzipRetryCount></additionalInfo>"),
  }));
  ASSERT_TRUE(r.ok);
  // The sequence numbers agree with the order in the text, so indexes 0, 1 and 2 below stand for
  // A, B and C.
  ASSERT_EQ(r.sets, (std::vector<std::string>{"A", "B", "C"}));
  // A missing count and a bad count differ. B has no element and gets the default 3, while C has
  // the text "x", which reads as 0. A's 7 does not leak into the sets after it.
  EXPECT_EQ(r.app->packageSets[0]->unzipRetryCount, 7);
  EXPECT_EQ(r.app->packageSets[1]->unzipRetryCount, 3);
  EXPECT_EQ(r.app->packageSets[2]->unzipRetryCount, 0);
}

TEST_F(ApplicationInfoReaderTest, KnownSetsUseTheirProductFolders) {
  kpstest::SimulatedHost host("14.0");
  struct Case {
    const char* name;
    KPSPathType type;
    ruxe::FolderId folder;
  };
  // These three names are tied to fixed folders, so the installPath in the text has no effect:
  // "/opt/ignored" must not show up in either path field.
  const Case cases[] = {{"VQL", KPS_PATH_TYPE_VQL, ruxe::kQuilletUtilitiesFolder},
                        {"VCA", KPS_PATH_TYPE_VCA, ruxe::kCirrovaUtilitiesFolder},
                        {"VHT", KPS_PATH_TYPE_VHT, ruxe::kHearthFolder}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadResult r = readInstallation(
        applicationXml({setXml(c.name, "<installPath>/opt/ignored</installPath>")}, "6.1"));
    ASSERT_TRUE(r.ok);
    const PackageSetInfo& set = *r.app->packageSets[0];
    std::string expected;
    // The expected folder is looked up while the same simulated host is active, so expectation and
    // result resolve against one machine and no folder has to be spelled out here.
    ASSERT_TRUE(ruxe::FileUtils::getFolderPath(c.folder, expected));
    EXPECT_EQ(set.pathType, c.type);
    EXPECT_EQ(set.nativeInstallPath, expected);
    EXPECT_EQ(set.installPath, expected);
    // The version is given on the application, not on the set; the reader hands it down to the
    // set.
    EXPECT_EQ(set.applicationVersion, "6.1");
  }
  // Any other name installs where the description says, on the simulated machine.
  const ReadResult custom =
      readInstallation(applicationXml({setXml("Tools", "<installPath>/opt/tools</installPath>")}));
  ASSERT_TRUE(custom.ok);
  EXPECT_EQ(custom.app->packageSets[0]->pathType, KPS_PATH_TYPE_CUSTOM);
  EXPECT_EQ(custom.app->packageSets[0]->installPath, root_ / "/opt/tools");
  // An install folder that climbs never leaves the simulated machine, in either separator.
  struct Climb {
    const char* installPath;
    const char* mac;
  };
  // Steps up that go beyond the top are dropped. "/../../Library" has two steps and nothing above
  // it, which leaves "/Library". In the last row the first step cancels "opt", the other three are
  // surplus, and "/tmp/x" remains. A doubled backslash in the source is one in the path, and it
  // separates folders just as a slash does.
  const Climb climbs[] = {
      {"/../../Library", "/Library"},
      {"/..\\..\\Library", "/Library"},
      {"/opt/../../../..\\tmp/x", "/tmp/x"},
  };
  for (const Climb& c : climbs) {
    SCOPED_TRACE(c.installPath);
    const ReadResult r = readInstallation(applicationXml(
        {setXml("Tools", std::string("<installPath>") + c.installPath + "</installPath>")}));
    // A climbing install path is brought back under the root and accepted. This differs from set
    // and package names, where a separator refuses the whole description.
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.app->packageSets[0]->installPath, root_ / c.mac);
  }
}

// The path is kept as written, relative to wherever the packages lie. Whoever parses the package
// file has to put the folder in front first.
TEST_F(ApplicationInfoReaderTest, InstallationPackagesReadTheirKpsxPath) {
  kpstest::SimulatedHost host("14.0");
  const ReadResult r = readInstallation(applicationXml({setXml(
      "Main", "<installPath>/opt/m</installPath>" +
                  packagesXml({plainPackage("Core", "<kpsxPath>Core/Core.kpsx</kpsxPath>")}))}));
  ASSERT_TRUE(r.ok);
  const auto& package = static_cast<PackageInstallationInfo&>(*r.app->packageSets[0]->packages[0]);
  EXPECT_EQ(package.kpsxPath, "Core/Core.kpsx");
  EXPECT_TRUE(package.applicable);
}

TEST_F(ApplicationInfoReaderTest, DownloadPackagesReadTheirFields) {
  kpstest::SimulatedHost host("14.0");
  // The two packages differ on purpose: "Opt" overrides the optional facts and "Req" keeps the
  // helper's values, so both settings of each flag are seen in one read.
  kpstest::PackageXml optional = kpstest::downloadPackage("Opt", "2.0.0.0");
  optional.optional = true;
  optional.lastMandatoryVersion = "1.5";
  // Sizes may be hexadecimal: 0x1A is 1 * 16 + 10, the 26 expected below.
  optional.size = "0x1A";
  optional.restartRequired = true;
  // The element is known to the installation reader only. On a download package it has to be
  // passed over without an error, which leaves kpsxPath empty.
  optional.extra = "<kpsxPath>ignored.kpsx</kpsxPath>";
  kpstest::PackageXml required = kpstest::downloadPackage("Req", "3.1");
  const ReadResult r = readDownload(applicationXml({setXml(
      "Main", "<installPath>/opt/m</installPath>" +
                  packagesXml({kpstest::packageXml(optional), kpstest::packageXml(required)}))}));
  ASSERT_TRUE(r.ok);
  const auto& packages = r.app->packageSets[0]->packages;
  ASSERT_EQ(packages.size(), 2u);
  const auto& opt = static_cast<PackageDownloadInfo&>(*packages[0]);
  // Values not set in this test, such as the manifest URL, the asset size 50 and the size 100 of
  // "Req", come from kpstest::downloadPackage. A change to that helper has to be matched here.
  EXPECT_EQ(opt.version, "2.0.0.0");
  EXPECT_EQ(opt.manifestUrl, "pkgs/Opt/manifest.xml");
  EXPECT_EQ(opt.platform, "mac");
  EXPECT_EQ(opt.size, 26u);
  EXPECT_EQ(opt.assetSize, 50u);
  // The text states whether a package is optional and the model stores the opposite, so optional
  // true becomes mandatory false.
  EXPECT_FALSE(opt.mandatory);
  EXPECT_EQ(opt.lastMandatoryVersion, "1.5");
  EXPECT_TRUE(opt.restartRequired);
  EXPECT_TRUE(opt.kpsxPath.empty());
  const auto& req = static_cast<PackageDownloadInfo&>(*packages[1]);
  EXPECT_TRUE(req.mandatory);
  EXPECT_FALSE(req.restartRequired);
  EXPECT_EQ(req.size, 100u);
}

// Packages missing what the download needs are refused; missing optional facts are not.
TEST_F(ApplicationInfoReaderTest, DownloadPackagesMissingRequiredFieldsAreRefused) {
  kpstest::SimulatedHost host("14.0");
  struct Case {
    const char* label;
    const char* xml;
    bool accepted;
    bool mandatory;
  };
  // Of the accepted rows, only the one with both a size and optional false reads as mandatory.
  // Without the size the flag stays false even though the text says optional false, and without
  // the optional element it stays false too.
  const Case cases[] = {
      {"no version",
       "<package><name>p</name><manifestUrl>m</manifestUrl><size>1</size>"
       "<assetSize>1</assetSize><optional>false</optional></package>",
       false, false},
      {"no manifest url",
       "<package><name>p</name><version>1.0</version><size>1</size>"
       "<assetSize>1</assetSize><optional>false</optional></package>",
       false, false},
      {"empty manifest url",
       "<package><name>p</name><version>1.0</version><manifestUrl/>"
       "<size>1</size><assetSize>1</assetSize><optional>false</optional>"
       "</package>",
       false, false},
      {"no optional",
       "<package><name>p</name><version>1.0</version><manifestUrl>m</manifestUrl>"
       "<platform>mac</platform><size>1</size><assetSize>1</assetSize></package>",
       true, false},
      {"no platform",
       "<package><name>p</name><version>1.0</version><manifestUrl>m</manifestUrl>"
       "<size>1</size><assetSize>1</assetSize><optional>false</optional></package>",
       true, true},
      {"no size",
       "<package><name>p</name><version>1.0</version><manifestUrl>m</manifestUrl>"
       "<assetSize>1</assetSize><optional>false</optional></package>",
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ReadResult r = readDownload(applicationXml(
        {setXml("Main", "<installPath>/opt/m</installPath>" + packagesXml({c.xml}))}));
    // A refused package does not spoil the description: reading succeeds and the set is there,
    // merely without that package. A bad size, tested next, is treated more strictly.
    ASSERT_TRUE(r.ok);
    const auto& packages = r.app->packageSets[0]->packages;
    ASSERT_EQ(packages.size(), c.accepted ? 1u : 0u);
    if (c.accepted) {
      EXPECT_EQ(static_cast<PackageDownloadInfo&>(*packages[0]).mandatory, c.mandatory);
    }
  }
}

// Sizes are unsigned byte counts: a negative or out-of-range text would wrap into a huge count.
TEST_F(ApplicationInfoReaderTest, DownloadPackagesWithSizesThatAreNoByteCountsAreRefused) {
  kpstest::SimulatedHost host("14.0");
  struct Case {
    const char* size;
    const char* assetSize;
    bool accepted;
    std::uint64_t readSize;  // when accepted
  };
  // Accepted values run from 0 to 9223372036854775807, the largest signed 64-bit number; one more
  // is refused although an unsigned field could hold it. The limit covers size and assetSize,
  // decimal and hexadecimal alike. A space before the minus sign does not hide it, while "-0" is
  // simply zero. Text without any number reads as 0 and is accepted.
  const Case cases[] = {
      {"-5", "1", false, 0},
      {"9223372036854775808", "1", false, 0},
      {"1", "-1", false, 0},
      {" -1000", "1", false, 0},
      {"99999999999999999999", "1", false, 0},
      {"1", "0x1FFFFFFFFFFFFFFFF", false, 0},
      {"-0", "0", true, 0},
      {"9223372036854775807", "0x10", true, 9223372036854775807ull},
      {"no number", "1", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.size) + " / " + c.assetSize);
    const std::string package =
        std::string(
            "<package><name>p</name><version>1.0</version><manifestUrl>m</manifestUrl>"
            "<size>") +
        c.size + "</size><assetSize>" + c.assetSize +
        "</assetSize><optional>false</optional></package>";
    // A refused size makes the whole description unreadable: a run without the package would
    // end as if it had installed everything described.
    const ReadResult r = readDownload(applicationXml(
        {setXml("Main", "<installPath>/opt/m</installPath>" + packagesXml({package}))}));
    // Fatal, because the accepted branch goes on to index the first set and its package.
    ASSERT_EQ(r.ok, c.accepted);
    if (c.accepted) {
      const auto& packages = r.app->packageSets[0]->packages;
      ASSERT_EQ(packages.size(), 1u);
      EXPECT_EQ(static_cast<PackageDownloadInfo&>(*packages[0]).size, c.readSize);
    }
    // The reader's own answer.
    PackageDownloadInfo direct;
    ruxe::XMLParser parser;
    ASSERT_TRUE(parser.initWithXMLString(package));
    // Reads the same package text without an application around it, which shows that the refusal
    // starts in the package. The version 14, 0, 0 matches the simulated "14.0", so both reads
    // judge against the same system.
    EXPECT_EQ(c.accepted, direct.initWithXML(parser, ruxe::VersionTriple{14, 0, 0}, {}));
    // Every refusal in this table comes with a non-null field and every acceptance with null, so
    // the result tells a caller that a bad value was the cause.
    EXPECT_EQ(c.accepted, direct.invalidField() == nullptr);
  }
}

// Names and the version become parts of folder paths later: anything but one plain component
// makes the whole description unreadable.
TEST_F(ApplicationInfoReaderTest, MalformedOrHostileDescriptionsAreRefused) {
  kpstest::SimulatedHost host("14.0");
  // Serves the row with ".." in a later set: a readable first set and package must not save the
  // description, since one bad name anywhere refuses all of it.
  const std::string goodPackage = plainPackage("p");
  struct Case {
    const char* label;
    std::string xml;
  };
  // Several sets here have no installPath, and that is not what refuses them: the next test reads
  // such sets successfully. Names that differ only in case count as equal, because "Main" and
  // "MAIN" would be one folder on a file system that ignores case. The rows with a repeated
  // package use full download packages, since the download reader drops a package without version
  // or manifest URL and would then have no pair to compare.
  const Case cases[] = {
      {"set name with a slash", applicationXml({setXml("a/b", "")})},
      {"set name ..", applicationXml({setXml("..", "")})},
      {"set name .", applicationXml({setXml(".", "")})},
      {"set name climbing up with backslashes", applicationXml({setXml("..\\..\\Library", "")})},
      {"set name with one backslash", applicationXml({setXml("a\\b", "")})},
      {"package name climbing up with backslashes",
       applicationXml({setXml("S", packagesXml({plainPackage("..\\..\\etc")}))})},
      {"application version with a backslash", applicationXml({setXml("S", "")}, "5.0\\..")},
      {"empty set name", applicationXml({setXml("", "")})},
      {"no set name", applicationXml({"<packageSet><installPath>/x</installPath></packageSet>"})},
      {"package name climbing up",
       applicationXml({setXml("S", packagesXml({plainPackage("../../etc")}))})},
      {"package without a name", applicationXml({setXml("S", packagesXml({"<package/>"}))})},
      {"package name .. in a later set",
       applicationXml({setXml("S", packagesXml({goodPackage})),
                       setXml("T", packagesXml({plainPackage("..")}))})},
      {"application version with a slash", applicationXml({setXml("S", "")}, "5.0/../../x")},
      {"application version ..", applicationXml({setXml("S", "")}, "..")},
      {"empty application version", applicationXml({setXml("S", "")}, "")},
      {"no package sets", applicationXml({})},
      {"two sets of one name", applicationXml({setXml("VCA", ""), setXml("VCA", "")})},
      {"two sets whose names differ in case only",
       applicationXml({setXml("Main", ""), setXml("MAIN", "")})},
      {"one package named twice in a set",
       applicationXml({setXml("S", packagesXml({packageXml(kpstest::downloadPackage("Core")),
                                                packageXml(kpstest::downloadPackage("Core"))}))})},
      {"package names that differ in case only",
       applicationXml({setXml("S", packagesXml({packageXml(kpstest::downloadPackage("Core")),
                                                packageXml(kpstest::downloadPackage("core"))}))})},
      {"package name longer than a file name",
       applicationXml({setXml("S", packagesXml({plainPackage(std::string(256, 'p'))}))})},
      {"set name longer than a file name", applicationXml({setXml(std::string(256, 's'), "")})},
      {"no application element", "<other><version>1</version></other>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both application types get each text, so a naming check that worked for only one of them
    // would show up here.
    EXPECT_FALSE(readInstallation(c.xml).ok);
    EXPECT_FALSE(readDownload(c.xml).ok);
  }
}

// What the refusals above leave readable: one package name in two sets, names of a full file
// name's length.
TEST_F(ApplicationInfoReaderTest, NamesRepeatedAcrossSetsAndFullLengthNamesAreRead) {
  kpstest::SimulatedHost host("14.0");
  const std::string longest(255, 'p');
  const ReadResult r = readInstallation(
      applicationXml({setXml("S", packagesXml({plainPackage("Core"), plainPackage(longest)})),
                      setXml(std::string(255, 's'), packagesXml({plainPackage("Core")}))}));
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.sets.size(), 2u);
  // Being readable is not enough: this also shows that neither package of the first set was
  // dropped on the way.
  EXPECT_EQ(r.app->packageSets[0]->packages.size(), 2u);
}

// Without a usable system version no filter can be judged, so the description is refused even
// though the set "S" has no filter at all.
TEST_F(ApplicationInfoReaderTest, UnknownSystemVersionMakesTheDescriptionUnreadable) {
  kpstest::SimulatedHost host("not-a-version");
  const ReadResult r = readInstallation(applicationXml({setXml("S", "")}));
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.sets.empty());
}

}  // namespace

// The update check on real kps.db files in a temporary root: which packages are marked, the
// mandatory rules, restart flags, byte totals, pruning of uninstall lists and sets, read-only
// use, and the status of unreadable descriptions.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/KPSStatus.h"
#include "framework/logging/Logger.h"
#include "model/ApplicationDownloadInfo.h"
#include "tests/model/ManifestFixtures.h"
#include "tests/support/StatusAssertions.h"
#include "workflows/UpdateCheck.h"

namespace {

using namespace kps;
using kpstest::applicationXml;
using kpstest::packagesXml;
using kpstest::packageXml;
using kpstest::setXml;

// Fixture for tests that build the installed state under root_, feed an XML description to the
// check and read the flags it leaves in an ApplicationDownloadInfo. Paths in a description leave
// out the root: /opt/app there is root_ / "/opt/app" on disk, so both have to be built from the
// same string.
class UpdateCheckTest : public kpstest::RootTest {
 protected:
  // Every line of the check goes to the log of the test's root.
  void SetUp() override { Logger::getInstance()->setVerbosity(kTraceVerbosity, "KPS", nullptr); }
  static constexpr int kTraceVerbosity = 6;
  kpstest::SimulatedHost host_{"14.0"};
};

// One row of the marking table: the installed state and the served description go in, and marked
// and mandatory are the expected outcome. folderExists concerns Contents/P, the folder the
// database row names, not the install folder, which is made for each row.
struct MarkCase {
  const char* label;
  const char* installed;  // installed version; null: not installed
  const char* server;
  bool folderExists;
  bool optional;
  // With an empty string no last mandatory version applies, and optional alone decides whether a
  // marked package is mandatory.
  const char* lastMandatory;
  bool restart;
  bool marked;
  // Expected on the application only together with marked, since an unmarked package must not make
  // the update mandatory.
  bool mandatory;
};

TEST_F(UpdateCheckTest, MarksMissingOlderAndFolderlessPackages) {
  const MarkCase cases[] = {
      {"not installed, not optional", nullptr, "2.0", false, false, "", false, true, true},
      {"not installed, optional", nullptr, "2.0", false, true, "", false, true, false},
      {"not installed, last mandatory given", nullptr, "2.0", false, true, "0.1", false, true,
       true},
      {"older, below last mandatory", "1.0.0.0", "2.0.0.0", true, true, "1.5", false, true, true},
      {"older, at last mandatory", "1.0.0.0", "2.0.0.0", true, true, "1.0", false, true, false},
      {"older, not optional", "1.0.0.0", "2.0.0.0", true, false, "", true, true, true},
      {"same, folder missing", "2.0", "2.0", false, true, "", true, true, false},
      {"same, folder there", "2.0", "2.0.0.0", true, true, "", true, false, false},
      {"newer, folder there", "3.0", "2.0", true, false, "", true, false, false},
      {"newer, folder missing", "3.0", "2.0", false, true, "0.5", false, true, true},
  };
  int index = 0;
  for (const MarkCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A separate install path per row keeps the database and folders of one row from deciding the
    // result of the next.
    const std::string mac = "/opt/case" + std::to_string(++index);
    const std::string folder = root_ / mac;
    kpstest::makeFolders(folder);
    // For a null version no kps.db is written at all, rather than one without the package.
    if (c.installed != nullptr) {
      kpstest::writeInstalledDb(folder, {{"P", c.installed, "Contents/P"}});
    }
    // Without this folder the database row alone does not count as an installation, which the
    // "folder missing" rows depend on.
    if (c.folderExists) kpstest::makeFolders(folder + "/Contents/P");
    kpstest::PackageXml p = kpstest::downloadPackage("P", c.server);
    p.optional = c.optional;
    p.lastMandatoryVersion = c.lastMandatory;
    p.restartRequired = c.restart;
    p.size = "300";
    ApplicationDownloadInfo app;
    ASSERT_STATUS(
        app.checkForUpdates(applicationXml({setXml("S", "<installPath>" + mac + "</installPath>" +
                                                            packagesXml({packageXml(p)}))})
                                .c_str(),
                            true),
        KPS_STATUS_SUCCESS);
    // The expectations are masked with marked: the row "same, folder there" asks for a restart,
    // yet its package is not marked, so the application must not ask for one.
    EXPECT_EQ(app.updateAvailable, c.marked);
    EXPECT_EQ(app.mandatoryUpdate, c.marked && c.mandatory);
    EXPECT_EQ(app.restartRequired, c.marked && c.restart);
    EXPECT_EQ(app.totalDownloadBytes, c.marked ? 300u : 0u);
    // A set with nothing to download and nothing to uninstall is removed.
    ASSERT_EQ(app.packageSets.size(), c.marked ? 1u : 0u);
    // An unmarked row ends here because its set was removed and packageSets[0] would be out of
    // range.
    if (!c.marked) continue;
    // The lists hold base types; the static casts are valid only because the check fills them with
    // the download variants.
    const auto& set = static_cast<PackageSetDownloadInfo&>(*app.packageSets[0]);
    EXPECT_TRUE(set.hasDownloads);
    EXPECT_EQ(set.mandatory, c.mandatory);
    EXPECT_EQ(set.restartRequired, c.restart);
    const auto& package = static_cast<PackageDownloadInfo&>(*set.packages[0]);
    EXPECT_TRUE(package.needsDownload);
    EXPECT_EQ(package.mandatory, c.mandatory);
  }
}

// One current and one missing package share a set, so the sums and flags must come from the
// missing one alone.
TEST_F(UpdateCheckTest, TotalCountsOnlyMarkedPackages) {
  const std::string folder = root_ / "/opt/app";
  kpstest::writeInstalledDb(folder, {{"Current", "1.0", "Contents/Current"}});
  kpstest::makeFolders(folder + "/Contents/Current");
  kpstest::PackageXml current = kpstest::downloadPackage("Current", "1.0");
  // Counted by mistake, this size would turn the expected total of 16 into 1015.
  current.size = "999";
  current.restartRequired = true;  // not marked: no effect
  kpstest::PackageXml fresh = kpstest::downloadPackage("Fresh", "1.0");
  // Sizes may be hexadecimal: 0x10 is read as 16, the total expected below.
  fresh.size = "0x10";
  // Being optional and without a last mandatory version, the only marked package must leave
  // mandatoryUpdate false.
  fresh.optional = true;
  ApplicationDownloadInfo app;
  ASSERT_STATUS(
      app.checkForUpdates(
          applicationXml({setXml("S", "<installPath>/opt/app</installPath>" +
                                          packagesXml({packageXml(current), packageXml(fresh)}))})
              .c_str(),
          false),
      KPS_STATUS_SUCCESS);
  EXPECT_EQ(app.totalDownloadBytes, 16u);
  EXPECT_TRUE(app.updateAvailable);
  EXPECT_FALSE(app.mandatoryUpdate);
  EXPECT_FALSE(app.restartRequired);
  ASSERT_EQ(app.packageSets.size(), 1u);
  // The unmarked package stays in its set beside the marked one, in the order of the description;
  // code that walks a set has to look at needsDownload.
  ASSERT_EQ(app.packageSets[0]->packages.size(), 2u);
  EXPECT_FALSE(static_cast<PackageDownloadInfo&>(*app.packageSets[0]->packages[0]).needsDownload);
  EXPECT_TRUE(static_cast<PackageDownloadInfo&>(*app.packageSets[0]->packages[1]).needsDownload);
  EXPECT_EQ(app.cdnBase, "https://cdn.example/base");
  EXPECT_EQ(app.manifestUrl, "app/manifest.xml");
}

// Without a kps.db every package counts as not installed, and no database is left behind,
// whether the check opens read-only or read-write.
TEST_F(UpdateCheckTest, FolderWithoutDatabase) {
  for (const bool readOnly : {true, false}) {
    SCOPED_TRACE(readOnly ? "read-only" : "read-write");
    // Each mode gets its own folder, so a database created in one mode could not affect the other.
    const std::string mac = readOnly ? "/opt/ro" : "/opt/rw";
    kpstest::makeFolders(root_ / mac);
    ApplicationDownloadInfo app;
    ASSERT_STATUS(
        app.checkForUpdates(
            applicationXml(
                {setXml("S", "<installPath>" + mac + "</installPath>" +
                                 packagesXml({packageXml(kpstest::downloadPackage("A")),
                                              packageXml(kpstest::downloadPackage("B"))}))})
                .c_str(),
            readOnly),
        KPS_STATUS_SUCCESS);
    EXPECT_TRUE(app.updateAvailable);
    // Two fixture packages of 100 bytes each, both marked.
    EXPECT_EQ(app.totalDownloadBytes, 200u);
    struct stat info {};
    // A failing stat shows that the check created no kps.db while looking for one.
    EXPECT_NE(::stat((root_ / (mac + "/kps.db")).c_str(), &info), 0);
  }
}

TEST_F(UpdateCheckTest, ReadOnlyCheckLeavesTheDatabaseUnchanged) {
  const std::string folder = root_ / "/opt/app";
  kpstest::writeInstalledDb(folder, {{"A", "1.0", "Contents/A"}});
  const std::string before = kpstest::readFile(folder + "/kps.db");
  // Two failed reads would compare equal as empty strings, so the comparison at the end needs this
  // guard.
  ASSERT_FALSE(before.empty());
  ApplicationDownloadInfo app;
  ASSERT_STATUS(
      app.checkForUpdates(
          applicationXml(
              {setXml("S", "<installPath>/opt/app</installPath>" +
                               packagesXml({packageXml(kpstest::downloadPackage("A", "2.0"))}))},
              "9.9")
              .c_str(),
          true),
      KPS_STATUS_SUCCESS);
  // Shows that the installed 1.0 was compared with the offered 2.0, so the unchanged bytes do not
  // come from a check that stopped early.
  EXPECT_TRUE(app.updateAvailable);
  EXPECT_EQ(kpstest::readFile(folder + "/kps.db"), before);
}

// Uninstall entries survive only for packages in the database. Keeps loses Gone and retains Old;
// Drops loses both its entries, has no downloads either, and is removed as a whole.
TEST_F(UpdateCheckTest, UninstallEntriesOfMissingPackagesAreDropped) {
  const std::string folder = root_ / "/opt/app";
  kpstest::writeInstalledDb(folder, {{"Old", "1.0", "Contents/Old"}});
  // Builds a set body with uninstall entries and no packages, so only those entries can keep the
  // set alive.
  auto uninstall = [](const std::vector<std::string>& names) {
    std::string xml = "<additionalInfo><uninstallPackages>";
    for (const std::string& n : names)
      xml += "<uninstallPackage><name>" + n + "</name></uninstallPackage>";
    return xml + "</uninstallPackages></additionalInfo>";
  };
  ApplicationDownloadInfo app;
  ASSERT_STATUS(app.checkForUpdates(applicationXml({setXml("Keeps",
                                                           "<installPath>/opt/app</installPath>"
                                                           "<sequenceNumber>1</sequenceNumber>" +
                                                               uninstall({"Gone", "Old"})),
                                                    setXml("Drops",
                                                           "<installPath>/opt/app</installPath>"
                                                           "<sequenceNumber>2</sequenceNumber>" +
                                                               uninstall({"Gone", "AlsoGone"}))})
                                        .c_str(),
                                    true),
                KPS_STATUS_SUCCESS);
  // Uninstall work alone keeps a set but does not announce an update.
  EXPECT_FALSE(app.updateAvailable);
  ASSERT_EQ(app.packageSets.size(), 1u);
  EXPECT_EQ(app.packageSets[0]->name, "Keeps");
  ASSERT_EQ(app.packageSets[0]->uninstallPackages.size(), 1u);
  EXPECT_EQ(app.packageSets[0]->uninstallPackages[0]->name, "Old");
}

TEST_F(UpdateCheckTest, UnreadableDescriptionsAreRefused) {
  struct Case {
    const char* label;
    const char* text;
    KPSStatus status;
  };
  // These strings must outlive the table below, which stores only their c_str() pointers.
  const std::string noSets = applicationXml({});
  const std::string hostileSet = applicationXml({setXml("..", "")});
  const std::string hostileVersion = applicationXml({setXml("S", "")}, "../x");
  const Case cases[] = {
      {"null text", nullptr, KPS_STATUS_INVALID_ARGUMENTS},
      {"not XML", "<application><name>", KPS_STATUS_APPLICATION_INFO_UNREADABLE},
      {"empty text", "", KPS_STATUS_APPLICATION_INFO_UNREADABLE},
      {"no package sets", noSets.c_str(), KPS_STATUS_APPLICATION_INFO_UNREADABLE},
      {"set name ..", hostileSet.c_str(), KPS_STATUS_APPLICATION_INFO_UNREADABLE},
      {"version climbing up", hostileVersion.c_str(), KPS_STATUS_APPLICATION_INFO_UNREADABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ApplicationDownloadInfo app;
    // A null pointer is reported as a wrong argument, while text that is present but unusable,
    // even an empty one, gets the unreadable status.
    EXPECT_EQ(app.checkForUpdates(c.text, true), c.status);
    EXPECT_FALSE(app.updateAvailable);
  }
}

TEST_F(UpdateCheckTest, SelfUpdateCheckGuardsItsArguments) {
  // The 7s are sentinels: the first three must be cleared even though the description is null, and
  // the fourth must survive.
  unsigned char flags[kpstest::kSelfUpdateFlagGuard] = {7, 7, 7, 7};
  EXPECT_FALSE(selfUpdateCheck(nullptr, flags));
  EXPECT_EQ(flags[0], 0);
  EXPECT_EQ(flags[1], 0);
  EXPECT_EQ(flags[2], 0);
  EXPECT_EQ(flags[3], 7);  // nothing past the three flags
  // The description is valid and names a package that is not installed, so the false result below
  // is due to the null flags and not to the text.
  const std::string xml =
      applicationXml({setXml("S", "<installPath>/opt/none</installPath>" +
                                      packagesXml({packageXml(kpstest::downloadPackage("A"))}))});
  EXPECT_FALSE(selfUpdateCheck(xml.c_str(), nullptr));
}

}  // namespace

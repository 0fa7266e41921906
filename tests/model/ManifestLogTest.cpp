// The log lines the readers and the update check write for their decisions, read back from the
// library's log file in the test's root. One test in this executable, so the process-wide log
// file is the one of this test's root.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/logging/Logger.h"
#include "model/ApplicationDownloadInfo.h"
#include "model/PackageInstallationInfo.h"
#include "tests/model/ManifestFixtures.h"
#include "tests/support/StatusAssertions.h"

namespace {

using namespace kps;
using kpstest::applicationXml;
using kpstest::packagesXml;
using kpstest::packageXml;
using kpstest::setXml;

// Runs one description through the update check, then three calls that must be refused and one
// package file parse that must fail, and finally searches the log text for the line each decision
// leaves. The simulated host, the verbosity and the installed-package database have to be in place
// before the first check, and the log is read after the last call. The search is by substring over
// the whole file, so neither the order nor the number of lines is checked.
constexpr int kTraceVerbosity = 6;

class ManifestLogTest : public kpstest::RootTest {};

TEST_F(ManifestLogTest, DecisionsAreLogged) {
  // Version 10.9.5 does not meet the 11.0 of the filter below, and --beta=1 is the argument that
  // the skip property beta matches.
  kpstest::SimulatedHost host("10.9.5", {"/Applications/Host", "--beta=1"});
  Logger::getInstance()->setVerbosity(kTraceVerbosity, "KPS", nullptr);

  // Used on a package set (Beta) and on a single package (Newer), because the two levels log
  // different lines.
  const std::string filter =
      "<filters><filter type=\"operatingSystem\"><config>11.0</config></filter></filters>";
  const std::string skip =
      "<additionalInfo><skipProperties><property>beta</property></skipProperties>"
      "</additionalInfo>";
  // The description names /opt/app, while the database lies in that folder below the test's root.
  // Its rows supply the machine versions: Old has 1.0 against 1.5 on offer, and Fresh and Gone
  // have no row.
  const std::string folder = root_ / "/opt/app";
  kpstest::writeInstalledDb(folder, {{"Same", "2.0", "Contents/Same"}, {"Old", "1.0", "Old"}});
  kpstest::PackageXml newer = kpstest::downloadPackage("Newer", "1.0");
  newer.extra = filter;
  const std::string description = applicationXml(
      {setXml("Beta", filter), setXml("Skip", skip),
       setXml("App", "<installPath>/opt/app</installPath>" +
                         packagesXml({packageXml(kpstest::downloadPackage("Same", "2.0")),
                                      packageXml(kpstest::downloadPackage("Old", "1.5")),
                                      packageXml(kpstest::downloadPackage("Fresh", "1.0")),
                                      packageXml(newer)}) +
                         "<additionalInfo><uninstallPackages><uninstallPackage><name>Gone</name>"
                         "</uninstallPackage></uninstallPackages></additionalInfo>")});
  ApplicationDownloadInfo app;
  ASSERT_STATUS(app.checkForUpdates(description.c_str(), true), KPS_STATUS_SUCCESS);
  // The only set is filtered out by the system version, so nothing is left to install and the
  // check fails. Each call gets a new object, so no result carries over.
  ApplicationDownloadInfo none;
  EXPECT_STATUS(none.checkForUpdates(applicationXml({setXml("Beta", filter)}).c_str(), true),
                KPS_STATUS_APPLICATION_INFO_UNREADABLE);
  ApplicationDownloadInfo hostile;
  EXPECT_STATUS(hostile.checkForUpdates(applicationXml({setXml("..", "")}).c_str(), true),
                KPS_STATUS_APPLICATION_INFO_UNREADABLE);
  ApplicationDownloadInfo null;
  EXPECT_STATUS(null.checkForUpdates(nullptr, true), KPS_STATUS_INVALID_ARGUMENTS);

  const std::string kpsx = root_ / "/pkgs/Pkg.kpsx";
  // The first applet element is complete and the second has only a name. The log calls it Location
  // 2, so locations count from 1.
  kpstest::writeFile(kpsx,
                     "<package_installation_info version=\"3.0\"><name>Pkg</name><packageid>i"
                     "</packageid><version>1</version><packages><kpsaInfo><name>v</name>"
                     "<applet_registration_info><applet_registration_element><name>a</name>"
                     "<type>t</type><version>1</version><module_path>m</module_path>"
                     "<display_name>d</display_name></applet_registration_element>"
                     "<applet_registration_element><name>a</name></applet_registration_element>"
                     "</applet_registration_info></kpsaInfo></packages>"
                     "</package_installation_info>");
  PackageInstallationInfo package;
  package.kpsxPath = kpsx;
  EXPECT_STATUS(package.parseKpsxFile(), KPS_STATUS_PACKAGE_FILE_UNREADABLE);

  const std::string log = kpstest::readFile(
      root_ / ("/Users/" + root_.userName() + "/Library/Logs/Cirrova/VCA/VCA.log"));
  // The first nine lines belong to the first check and the last four to the refused calls and the
  // package parse, in call order. The Beta line can come from either of the first two checks, as
  // both descriptions hold that set.
  const char* expected[] = {
      "Current OS version is: Major:10, Minor:9, ServicePack:5",
      "Package set 'Beta' is not applicable on current OS",
      "Matching skip string found 'beta' for package set",
      "Skip packageset command line specified for package 'Skip'.",
      "Package 'Newer' is not applicable on current OS",
      "Package not present on machine: Fresh Server Version - 1.0",
      "Update is available for package: Old Machine version - 1.0 Server Version - 1.5",
      "Update is available for package: Same Machine version - 2.0 Server Version - 2.0",
      "Package Gone is not present on machine. Removing it from the uninstallation list",
      "No package set is applicable for installation/download.",
      "package set name '..' is not a plain name",
      "Invalid argument while parsing ApplicationInfo XML :: inApplicationInfoXml",
      "ERROR Applet registration Element at Location 2 does not have all mandatory tags.",
  };
  for (const char* line : expected) {
    EXPECT_NE(log.find(line), std::string::npos) << "missing: " << line;
  }
}

}  // namespace

#pragma once
// Builders of application descriptions for the manifest and update-check suites, and a helper
// that writes a real kps.db with installed packages. Header only; included by the suites.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include "database/KPSSqlite.h"
#include "database/KpsSchema.h"
#include "framework/xml/XMLParser.h"
#include "platform/HostArguments.h"
#include "tests/support/TestRoot.h"

namespace kpstest {

// Three flags of the self-update check and one guard byte after them.
inline constexpr int kSelfUpdateFlagGuard = 4;

// One "package" element of a download description.
struct PackageXml {
  std::string name;
  std::string version = "1.0.0.0";
  std::string extra;  // further child elements, verbatim
  bool optional = false;
  std::string lastMandatoryVersion;  // written only when not empty
  std::string size = "100";
  bool restartRequired = false;
};

inline PackageXml downloadPackage(const std::string& name, const std::string& version = "1.0.0.0") {
  PackageXml p;
  p.name = name;
  p.version = version;
  return p;
}

inline std::string packageXml(const PackageXml& p) {
  std::string xml = "<package><name>" + p.name + "</name><version>" + p.version +
                    "</version><manifestUrl>pkgs/" + p.name +
                    "/manifest.xml</manifestUrl><platform>mac</platform><size>" + p.size +
                    "</size><assetSize>50</assetSize><optional>" + (p.optional ? "true" : "false") +
                    "</optional>";
  if (!p.lastMandatoryVersion.empty()) {
    xml += "<lastMandatoryVersion>" + p.lastMandatoryVersion + "</lastMandatoryVersion>";
  }
  xml += "<additionalInfo><restartRequired>" + std::string(p.restartRequired ? "true" : "false") +
         "</restartRequired></additionalInfo>";
  return xml + p.extra + "</package>";
}

// A package set element with the given inner elements (name, installPath, packages...).
inline std::string setXml(const std::string& name, const std::string& inner) {
  return "<packageSet><name>" + name + "</name>" + inner + "</packageSet>";
}

inline std::string packagesXml(const std::vector<std::string>& packages) {
  std::string xml = "<packages>";
  for (const std::string& p : packages) xml += p;
  return xml + "</packages>";
}

// A whole description around the given package-set elements.
inline std::string applicationXml(const std::vector<std::string>& sets,
                                  const std::string& version = "5.0") {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><application><name>Cirrova</name>"
      "<platform>mac</platform><version>" +
      version +
      "</version><cdn><secure>https://cdn.example/base</secure></cdn>"
      "<manifestUrl>app/manifest.xml</manifestUrl><packageSets>";
  for (const std::string& s : sets) xml += s;
  return xml + "</packageSets></application>";
}

// Loads text into parser; fails the test when it is not XML.
inline void loadXml(ruxe::XMLParser& parser, const std::string& text) {
  ASSERT_TRUE(parser.initWithXMLString(text)) << text;
}

// One installed package row.
struct InstalledRow {
  std::string name;
  std::string version;
  std::string targetLocation;
};

// Creates folder/kps.db with the given rows through the real database layer.
inline void writeInstalledDb(const std::string& folder, const std::vector<InstalledRow>& rows) {
  makeFolders(folder);
  kps::KPSSqlite db;
  const std::string path = folder + "/kps.db";
  ASSERT_TRUE(db.initWithDBPath(path.c_str(), false, "5.0")) << path;
  // Rows written inside a transaction make the file stay when the connection closes.
  ASSERT_TRUE(db.beginTransaction("FIXTURE"));
  int id = 0;
  for (const InstalledRow& row : rows) {
    const kps::ColumnMap record{{"packageid", "id-" + std::to_string(++id)},
                                {"version", row.version},
                                {"name", row.name},
                                {"target_location", row.targetLocation}};
    ASSERT_TRUE(db.insertRecordWithMapIntoTable(record, kps::schema::kPackageInstInfoTable));
  }
  ASSERT_TRUE(db.endTransaction("FIXTURE"));
  ASSERT_TRUE(db.closeDB());
}

// Sets the simulated system version and the host's arguments for one test; restores both.
class SimulatedHost {
 public:
  explicit SimulatedHost(const std::string& osVersion,
                         std::vector<std::string> arguments = {"/Applications/Host"}) {
    ::setenv("KPS_OS_VERSION", osVersion.c_str(), 1);
    kps::platform::setHostArgumentsForTesting(std::move(arguments));
  }
  ~SimulatedHost() {
    ::unsetenv("KPS_OS_VERSION");
    kps::platform::setHostArgumentsForTesting(std::nullopt);
  }
  SimulatedHost(const SimulatedHost&) = delete;
  SimulatedHost& operator=(const SimulatedHost&) = delete;
};

}  // namespace kpstest

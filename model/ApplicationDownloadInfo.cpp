#include "model/ApplicationDownloadInfo.h"

#include <map>
#include <string>

#include "core/KpsLog.h"
#include "database/KPSSqlite.h"
#include "framework/util/FileUtils.h"
#include "framework/util/StringUtils.h"
#include "framework/util/VersionQuad.h"
#include "framework/xml/XMLParser.h"
#include "model/InstalledPackages.h"
#include "platform/FileOps.h"

namespace kps {
namespace {

constexpr const char* kCdnQuery = "/application/cdn/secure";
constexpr const char* kManifestUrlQuery = "/application/manifestUrl";
constexpr const char* kDatabaseFileName = "/kps.db";
constexpr int kVersionOlder = -1;

using InstalledMap = std::map<std::string, PackageInfo>;
using platform::LinkRule;
using platform::PathKind;

// The installed packages of the set's kps.db; empty when the database cannot be opened, so
// every package of the set counts as not installed.
InstalledMap readInstalledPackages(const PackageSetInfo& set, bool readOnly) {
  InstalledMap installed;
  // An empty install path would name "/kps.db" at the top of the file system.
  if (set.installPath.empty()) {
    log::warn("Package set '%s' has no install path; nothing is installed", set.name.c_str());
    return installed;
  }
  const std::string path = set.installPath + kDatabaseFileName;
  KPSSqlite db;
  if (db.initWithDBPath(path.c_str(), readOnly, set.applicationVersion)) {
    // A failure is logged by the reader and leaves the map as read so far.
    (void)loadInstalledPackages(&db, installed);
  }
  // The check commits nothing; a close failure was logged by the database layer.
  (void)db.closeDB();
  return installed;
}

}  // namespace

KPSStatus ApplicationDownloadInfo::checkForUpdates(const char* applicationInfoXml, bool readOnly) {
  if (applicationInfoXml == nullptr) {
    log::error(
        "Invalid argument while parsing ApplicationInfo XML :: "
        "inApplicationInfoXml");
    return KPS_STATUS_INVALID_ARGUMENTS;
  }
  ruxe::XMLParser parser(log::frameworkLogger());
  if (!parser.initWithXMLString(applicationInfoXml)) {
    log::error("Failed to initialize with ApplicationInfo.xml");
    return KPS_STATUS_APPLICATION_INFO_UNREADABLE;
  }
  if (!initWithXML(parser)) return KPS_STATUS_APPLICATION_INFO_UNREADABLE;
  // Absent elements leave the fields empty.
  (void)parser.stringValueForXQuery(kCdnQuery, cdnBase);
  (void)parser.stringValueForXQuery(kManifestUrlQuery, manifestUrl);

  for (auto setIt = packageSets.begin(); setIt != packageSets.end();) {
    auto& set = static_cast<PackageSetDownloadInfo&>(**setIt);
    const InstalledMap installed = readInstalledPackages(set, readOnly);

    for (auto& entry : set.packages) {
      auto& package = static_cast<PackageDownloadInfo&>(*entry);
      ruxe::VersionQuad server;
      (void)ruxe::StringUtils::parseVersion(package.version, &server);  // always true
      const auto found = installed.find(package.name);
      bool older = false;
      ruxe::VersionQuad machine;
      if (found == installed.end()) {
        log::info("Package not present on machine: %s Server Version - %s", package.name.c_str(),
                  package.version.c_str());
      } else {
        (void)ruxe::StringUtils::parseVersion(found->second.version, &machine);
        older = ruxe::StringUtils::compareVersions(machine, server) == kVersionOlder;
        if (!older) {
          std::string folder = set.installPath;
          // An empty target location leaves the install folder itself to test.
          (void)ruxe::FileUtils::appendPathComponent(folder, found->second.targetLocation);
          if (platform::pathExists(folder, LinkRule::kFollow, PathKind::kFolder)) continue;
        }
        log::info(
            "Update is available for package: %s Machine version - %s Server "
            "Version - %s",
            package.name.c_str(), found->second.version.c_str(), package.version.c_str());
      }

      package.needsDownload = true;
      set.hasDownloads = true;
      updateAvailable = true;
      totalDownloadBytes += package.size;
      const bool hasLastMandatory = !package.lastMandatoryVersion.empty();
      if (older) {
        // Rule B: an installed version below the last mandatory one must be replaced.
        ruxe::VersionQuad lastMandatory;
        (void)ruxe::StringUtils::parseVersion(package.lastMandatoryVersion, &lastMandatory);
        if (hasLastMandatory &&
            ruxe::StringUtils::compareVersions(machine, lastMandatory) == kVersionOlder) {
          package.mandatory = true;
        }
      } else if (hasLastMandatory) {
        // Rule A: not installed, or its folder is gone.
        package.mandatory = true;
      }
      if (package.mandatory) {
        set.mandatory = true;
        mandatoryUpdate = true;
      }
      if (package.restartRequired) {
        set.restartRequired = true;
        restartRequired = true;
      }
    }

    for (auto it = set.uninstallPackages.begin(); it != set.uninstallPackages.end();) {
      const char* entryName = (*it)->name.c_str();
      if (installed.count((*it)->name) != 0) {
        log::trace(
            "Package %s is present on machine. Keeping it in the uninstallation "
            "list",
            entryName);
        ++it;
        continue;
      }
      log::info(
          "Package %s is not present on machine. Removing it from the "
          "uninstallation list",
          entryName);
      it = set.uninstallPackages.erase(it);
    }

    if (!set.hasDownloads && set.uninstallPackages.empty()) {
      setIt = packageSets.erase(setIt);
      continue;
    }
    ++setIt;
  }
  return KPS_STATUS_SUCCESS;
}

ApplicationDownloadInfo::~ApplicationDownloadInfo() = default;

std::unique_ptr<PackageSetInfo> ApplicationDownloadInfo::createPackageSetInfo() const {
  return std::make_unique<PackageSetDownloadInfo>();
}

}  // namespace kps

#include "install/RemovalList.h"

#include "core/KpsLog.h"
#include "database/KpsSchema.h"
#include "database/ResultSet.h"
#include "framework/util/FileUtils.h"
#include "install/InstalledKpsx.h"
#include "install/Modifiers.h"
#include "install/PackagePaths.h"
#include "install/PackageUninstall.h"
#include "model/PackageSetInstallationInfo.h"

namespace kps {
namespace {

// "<folder><location>/<name>.kpsx", or empty when the row leads out of folder.
std::string kpsxOf(const std::string& folder, const std::string& location,
                   const std::string& name) {
  std::string packageFolder;
  if (!isPlainPackageName(name)) {
    log::error("The package name '%s' is no plain file name: its modifier is not run",
               name.c_str());
    return std::string();
  }
  if (!packageFolderInSet(folder, location, "Running the package's modifier", packageFolder)) {
    return std::string();
  }
  return findInstalledKpsx(packageFolder, name);
}

}  // namespace

KPSStatus uninstallPackagesOfRemovalList(KPSLibraryRef* ref,
                                         const std::vector<std::unique_ptr<PackageInfo>>& list,
                                         platform::Env& env) {
  if (!isValidLibraryRef(ref)) return KPS_STATUS_INVALID_LIBRARY_REF;
  const std::string installFolder =
      ref->packageSet != nullptr && !ref->packageSet->installPath.empty()
          ? ref->packageSet->installPath
          : ref->folder;
  KPSStatus status = KPS_STATUS_SUCCESS;
  for (const auto& entry : list) {
    if (entry == nullptr) continue;
    log::info("Starting uninstallation of package: '%s'", entry->name.c_str());
    ResultSet rows("packageid", "target_location", nullptr);
    // The first row installed wins when a name has two rows.
    if (!ref->db.getResultSetWithMapFromTable({{"name", entry->name}}, " == ", " AND ",
                                              schema::kPackageInstInfoTable, "rowid",
                                              kOrderAscending, &rows)) {
      log::fatal("Failed to get data from the package_installation_info table");
      return KPS_STATUS_DATABASE_ERROR;
    }
    if (rows.getRowCount() == 0) {
      log::info("Package '%s' not installed. So it can't be uninstalled", entry->name.c_str());
      continue;
    }
    std::string packageId;
    std::string location;
    (void)rows.getValueByColumnName("packageid", 0, packageId);       // both columns were
    (void)rows.getValueByColumnName("target_location", 0, location);  // selected: present
    if (entry->invokeModifier) {
      const std::string kpsx = kpsxOf(installFolder, location, entry->name);
      if (!kpsx.empty()) {
        (void)executeModifier(kpsx, true, false, env);  // its result is not looked at
      }
    }
    status = kps_uninstallPackage(ref->pathType, nullptr, packageId.c_str(), ref, env);
  }
  return status;
}

KPSStatus executeModifiersForInstalledPackages(bool isUninstall, KPSLibraryRef* ref,
                                               platform::Env& env) {
  KPSStatus failure = KPS_STATUS_SUCCESS;
  ResultSet rows("packageid", "version", "name", "target_location", nullptr);
  if (!isValidLibraryRef(ref)) {
    log::error("Error Invalid Library reference.(KPS_STATUS_INVALID_LIBRARY_REF) ");
    failure = KPS_STATUS_INVALID_LIBRARY_REF;
  } else {
    // The desktop application's cleaner tool takes the packages down from the last installed
    // to the first; everyone else goes by name.
    const bool lastFirst = isUninstall && ref->pathType == KPS_PATH_TYPE_VCA;
    if (!ref->db.getResultSetWithMapFromTable(
            {}, " == ", " AND ", schema::kPackageInstInfoTable, lastFirst ? "rowid" : "name",
            lastFirst ? kOrderDescending : kOrderAscending, &rows)) {
      log::error(lastFirst ? "Error in fetching values from kPackageInstInfoTable."
                           : "Failed to read the installed packages");
      failure = KPS_STATUS_DATABASE_ERROR;
    }
  }
  if (failure != KPS_STATUS_SUCCESS) {
    log::error("Failed to get the installed package information. KPS Error code : %d", failure);
    return KPS_STATUS_ERROR;
  }
  std::string base = ref->folder;
  if (ref->pathType == KPS_PATH_TYPE_CUSTOM && ref->packageSet != nullptr &&
      !ref->packageSet->stagedTargetPath.empty()) {
    base = ref->packageSet->stagedTargetPath;
  }
  for (int row = 0; row < rows.getRowCount(); ++row) {
    std::string name;
    std::string location;
    if (!rows.getValueByColumnName("name", row, name) ||
        !rows.getValueByColumnName("target_location", row, location)) {
      continue;
    }
    const std::string kpsx = kpsxOf(base, location, name);
    const KPSStatus status =
        kpsx.empty() ? KPS_STATUS_ERROR : executeModifier(kpsx, isUninstall, true, env);
    if (status != KPS_STATUS_SUCCESS) {
      log::error(
          "Custom-Hook failed for package with kpsx: %s . Ignoring the error. Continuing "
          "with workflow.",
          kpsx.empty() ? location.c_str() : kpsx.c_str());
    }
  }
  return KPS_STATUS_SUCCESS;
}

KPSStatus kps_executeInstallModifersForInstalledPackages(bool isUninstall, KPSLibraryRef* ref,
                                                         KPSPathType pathType, platform::Env& env) {
  log::info("Executing install modifiers");
  if (ref != nullptr) {
    if (!isValidLibraryRef(ref)) {
      log::error("Invalid reference for KPS");
      return KPS_STATUS_INVALID_LIBRARY_REF;
    }
    return executeModifiersForInstalledPackages(isUninstall, ref, env);
  }
  ruxe::FolderId folderId;
  const char* failure = nullptr;
  switch (pathType) {
    case KPS_PATH_TYPE_VQL:
      folderId = ruxe::kQuilletUtilitiesFolder;
      failure = "Failed to get VQL Path";
      break;
    case KPS_PATH_TYPE_VCA:
      folderId = ruxe::kCirrovaUtilitiesFolder;
      failure = "Failed to get VCA Path";
      break;
    case KPS_PATH_TYPE_VHT:
      folderId = ruxe::kHearthFolder;
      failure = "Failed to get VHT Path";
      break;
    default:
      log::fatal(
          "Invalid Path type passed to function "
          "kps_executeInstallModifersForInstalledPackages");
      return KPS_STATUS_ERROR;
  }
  std::string folder;
  if (!ruxe::FileUtils::getFolderPath(folderId, folder)) {
    log::fatal("%s", failure);
    return KPS_STATUS_ERROR;
  }
  KPSLibraryRef* temporary = nullptr;
  const KPSStatus created = createKPSInstance(&temporary, folder.c_str(), false, "");
  if (created != KPS_STATUS_SUCCESS || temporary == nullptr) {
    log::error("Failed to create kps library reference. KPS Error code: %d", created);
    return created != KPS_STATUS_SUCCESS ? created : KPS_STATUS_ERROR;
  }
  const KPSStatus status = executeModifiersForInstalledPackages(isUninstall, temporary, env);
  const KPSStatus freed = freeLibraryRef(&temporary);
  if (freed != KPS_STATUS_SUCCESS) {
    log::error("Unable to free KPS Library ref in kps_executeInstallModifersForInstalledPackages");
    return freed;
  }
  return status;
}

}  // namespace kps

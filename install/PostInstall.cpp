/*
 * Finishes an installation after the packages are in place. For the VCA set it makes the
 * uninstaller links, copies the launch agent's plist and writes the marker files that record its
 * references. For every set it then runs the sync from the IBlend location, whose status becomes
 * the result. Link and plist problems are only logged, while a marker file that cannot be written
 * ends the work before the sync.
 */
#include "install/PostInstall.h"

#include <string>

#include "core/KpsLog.h"
#include "framework/util/FileUtils.h"
#include "install/InstallUtils.h"
#include "install/MergeLocation.h"
#include "install/WellKnownPaths.h"
#include "model/PackageSetInstallationInfo.h"

namespace kps {
namespace {

// Returns nothing on purpose: each step logs its own failure and the next one still runs, so a
// missing link does not fail the installation.
void makeLinksAndAgent(bool isVCACPackageInstalled, platform::Env& env) {
  std::string app;
  if (!ruxe::FileUtils::getFolderPath(ruxe::kCirrovaUtilitiesFolder, app)) {
    log::error("Failed to get VCA Path");
    return;
  }
  std::string uninstaller = app;
  std::string plist = app;
  (void)ruxe::FileUtils::removeTrailingSlashes(uninstaller);
  (void)ruxe::FileUtils::removeTrailingSlashes(plist);
  uninstaller += kUninstallerAppPath;
  plist += kUninstallerPlistPath;

  std::string link;
  if (isVCACPackageInstalled && utilGetVQLUninstallerLinkPath(link, true)) {
    if (!utilCreateSymbolicLink(uninstaller, link, env)) {
      log::error("Failed to create Uninstaller symlink From: %s To: %s.", uninstaller.c_str(),
                 link.c_str());
    }
  } else {
    log::error("Failed to create the uninstaller symlink at %s.", link.c_str());
  }
  std::string second;
  (void)utilGetApplicationsUninstallerLinkPath(second);  // its result is not tested
  if (isVCACPackageInstalled) {
    // An empty path shows that the lookup above gave no location, so no link is attempted.
    if (second.empty() || !utilCreateSymbolicLink(uninstaller, second, env)) {
      log::error("Failed to create Uninstaller symlink From: %s To: %s.", uninstaller.c_str(),
                 second.c_str());
    }
    if (!utilCopyLaunchAgentPlist(plist, env)) {
      log::error("Failed to Copy launchdPlist file. Startup Entry will be missing");
    }
  }
}

}  // namespace

// Builds the path in stages: the shared folder, the marker folder in it, then the file. It can be
// called again for the same name, since an existing file is left unchanged and counts as success.
KPSStatus createRefCountFile(ruxe::FolderId folderId, const char* name) {
  std::string folder;
  if (!ruxe::FileUtils::getFolderPath(folderId, folder)) return KPS_STATUS_FOLDER_NOT_CREATED;
  if (!utilDirectoryExists(folder) && !ruxe::FileUtils::createFolder(folder, false)) {
    return KPS_STATUS_FOLDER_NOT_CREATED;
  }
  // No separator is added here, so the folder path or name has to bring it.
  std::string marker = folder + name;
  (void)ruxe::FileUtils::normalizePath(marker);
  const std::string file = marker + "/" + kRefCountFileName;
  if (!ruxe::FileUtils::exists(marker) && !ruxe::FileUtils::createFolder(marker, false)) {
    return KPS_STATUS_FOLDER_NOT_CREATED;
  }
  if (ruxe::FileUtils::exists(file)) {
    log::info("Ref file already exists at path: %s", file.c_str());
    return KPS_STATUS_SUCCESS;
  }
  // The earlier test only asked whether something exists at the marker path. This one makes sure
  // that it is a folder before a file is written into it.
  if (!utilDirectoryExists(marker) || !ruxe::FileUtils::writeFile(file, kRefCountText)) {
    log::error("Ref path Folder Exists.Failed to create Ref file at %s", file.c_str());
    return KPS_STATUS_FOLDER_NOT_CREATED;
  }
  return KPS_STATUS_SUCCESS;
}

KPSStatus _kps_postInstallIBlendPackages(KPSLibraryRef* ref, bool isVCACPackageInstalled,
                                         platform::Env& env) {
  if (ref == nullptr) return KPS_STATUS_INVALID_LIBRARY_REF;
  // Either sign is enough: the reference's path type, or the name of its package set, which may be
  // absent.
  const bool vcaSet = ref->pathType == KPS_PATH_TYPE_VCA ||
                      (ref->packageSet != nullptr && ref->packageSet->name == kPackageSetNameVCA);
  if (vcaSet) {
    log::info("Value of parameter isVCACPackageInstalled: %d", isVCACPackageInstalled ? 1 : 0);
    makeLinksAndAgent(isVCACPackageInstalled, env);
    // The VQL marker is written for the VCA set whatever the flag says; the VHT marker below needs
    // the flag as well.
    KPSStatus status = createRefCountFile(ruxe::kVQLRefsFolder, kVCAVqlRefName);
    if (status != KPS_STATUS_SUCCESS) return status;
    if (isVCACPackageInstalled) {
      status = createRefCountFile(ruxe::kVHTRefsFolder, kVCAVhtRefName);
      if (status != KPS_STATUS_SUCCESS) return status;
    }
  }
  // Reached by all sets, not just VCA. A failure is logged and handed to the caller, and the links
  // and markers already made stay.
  const KPSStatus status = syncAllPackagesFromIBlendLocation(ref);
  if (status != KPS_STATUS_SUCCESS) {
    log::fatal("Error in _kps_postInstallIBlendPackages. Error kps_status is : %d", status);
  }
  return status;
}

}  // namespace kps

#include "install/PostInstall.h"

#include "core/KpsLog.h"
#include "framework/util/FileUtils.h"
#include "install/MergeLocation.h"
#include "model/PackageSetInstallationInfo.h"

namespace kps {
namespace {

KPSStatus createRefCountFile(ruxe::FolderId folderId, const char* name) {
  std::string folder;
  if (!ruxe::FileUtils::getFolderPath(folderId, folder)) return KPS_STATUS_FOLDER_NOT_CREATED;
  const std::string marker = folder + name;
  const std::string file = marker + "/" + kRefCountFileName;
  if (ruxe::FileUtils::exists(file)) return KPS_STATUS_SUCCESS;
  if (!ruxe::FileUtils::createFolder(marker, false) ||
      !ruxe::FileUtils::writeFile(file, kRefCountText)) {
    log::error("Failed to create the reference file %s", file.c_str());
    return KPS_STATUS_FOLDER_NOT_CREATED;
  }
  return KPS_STATUS_SUCCESS;
}

}  // namespace

KPSStatus _kps_postInstallIBlendPackages(KPSLibraryRef* ref, bool isVCACPackageInstalled) {
  if (ref == nullptr) return KPS_STATUS_INVALID_LIBRARY_REF;
  const bool vcaSet = ref->pathType == KPS_PATH_TYPE_VCA ||
                      (ref->packageSet != nullptr && ref->packageSet->name == kPackageSetNameVCA);
  if (vcaSet) {
    KPSStatus status = createRefCountFile(ruxe::kVQLRefsFolder, kVCAVqlRefName);
    if (status == KPS_STATUS_SUCCESS && isVCACPackageInstalled) {
      status = createRefCountFile(ruxe::kVHTRefsFolder, kVCAVhtRefName);
    }
    if (status != KPS_STATUS_SUCCESS) return status;
  }
  return syncAllPackagesFromIBlendLocation(ref);
}

}  // namespace kps

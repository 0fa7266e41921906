#include "install/MergeLocation.h"

#include "core/KpsLog.h"

namespace kps {

bool isPackageInIBlendMap(PackageSetInstallationInfo* set, const PackageInstallationInfo& package) {
  if (set == nullptr || set->mergeLocation == nullptr) return false;
  return set->mergeLocation->packagesToTakeOver.erase(package.name) > 0;
}

KPSStatus syncPackageFromIBlendLocation(KPSLibraryRef* ref, const std::string& name) {
  log::error("Package %s cannot be copied from a merge location: staged sets are not installed "
             "by this engine yet",
             name.c_str());
  return KPS_STATUS_ERROR;
}

KPSStatus syncAllPackagesFromIBlendLocation(KPSLibraryRef* ref) {
  if (ref == nullptr || ref->packageSet == nullptr ||
      ref->packageSet->mergeLocation == nullptr ||
      ref->packageSet->mergeLocation->packagesToTakeOver.empty()) {
    return KPS_STATUS_SUCCESS;
  }
  for (const auto& entry : ref->packageSet->mergeLocation->packagesToTakeOver) {
    (void)syncPackageFromIBlendLocation(ref, entry.first);  // failures are logged there
  }
  ref->packageSet->mergeLocation->packagesToTakeOver.clear();
  return KPS_STATUS_SUCCESS;
}

KPSStatus _kpsCheckDiskSpaceforMRB(KPSLibraryRef* ref, std::uint64_t* requiredSize) {
  log::error("The package set in %s has a merge location, which this engine does not install "
             "from yet",
             ref != nullptr ? ref->folder.c_str() : "");
  return KPS_STATUS_ERROR;
}

}  // namespace kps

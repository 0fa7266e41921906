#include "install/RemovalList.h"

#include "database/KpsLog.h"

namespace kps {

KPSStatus uninstallPackagesOfRemovalList(KPSLibraryRef* ref,
                                         const std::vector<std::unique_ptr<PackageInfo>>& list) {
  if (ref == nullptr) return KPS_STATUS_INVALID_LIBRARY_REF;
  KPSStatus status = KPS_STATUS_SUCCESS;
  for (const auto& entry : list) {
    if (entry == nullptr || ref->installedPackages.count(entry->name) == 0) continue;
    log::warn("Package %s of the removal list is installed and stays: packages are not "
              "uninstalled by this engine yet",
              entry->name.c_str());
    status = KPS_STATUS_ERROR;
  }
  return status;
}

}  // namespace kps

// The cleaner-tool exports and the relocation of the installer application's old folder.

#include "api/kps.h"
#include "core/KpsLog.h"
#include "install/CleanerTools.h"
#include "install/ManagerRelocation.h"
#include "install/ProductUsage.h"
#include "install/UninstallLog.h"

namespace {

// Every cleaner-tool export logs under its own category and flushes before it returns.
template <typename Removal>
int runCleanerTool(Removal removal) {
  kps::uninstall_log::setVerbosity();
  const int result = removal();
  kps::log::flush();
  return result;
}

}  // namespace

extern "C" KPS_EXPORT int kps_uninstallVQLFromVQLCleanerTool(int* out) {
  return runCleanerTool([out] { return kps::uninstallVQLFromVQLCleanerTool(out); });
}

extern "C" KPS_EXPORT int kps_uninstallVCACFromVCACCleanerTool(int* out) {
  return runCleanerTool([out] { return kps::uninstallVCACFromVCACCleanerTool(out); });
}

extern "C" KPS_EXPORT int kps_uninstallVHTUsingVHTCleanerTool(int* out) {
  return runCleanerTool([out] { return kps::uninstallVHTUsingVHTCleanerTool(out); });
}

extern "C" KPS_EXPORT int kps_uninstallVQLUsingVQLCleanerTool(void) {
  return runCleanerTool([] { return kps::uninstallVQLUsingVQLCleanerTool(); });
}

extern "C" KPS_EXPORT int kps_moveVQLFromOldLocationToAppUtilitiesIfRequired(void) {
  kps::log::setExportVerbosity();
  const int result = kps::moveVQLFromOldLocationToAppUtilitiesIfRequired();
  kps::log::flush();
  return result;
}

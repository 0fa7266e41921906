#include "install/ServiceInstallerHook.h"

#include <cstdint>
#include <string>

#include "core/KpsLog.h"
#include "framework/util/FileUtils.h"
#include "framework/util/ProcessUtils.h"

namespace kps {

void ascenderUninstallCustomHook() {
  log::info("Ascender UninstallCustom Hook");
  std::string folder;
  if (!ruxe::FileUtils::getFolderPath(ruxe::kHearthFolder, folder)) return;
  std::string tool = folder;
  if (!ruxe::FileUtils::appendPathComponent(tool, kServiceInstallerPath)) return;
  std::int64_t exitStatus = 0;
  // Neither the start nor the exit status matters to the caller.
  (void)ruxe::ProcessUtils::launchProcess(tool, {kServiceInstallerDeregister, kServiceInstallerLabel},
                                          nullptr, true, &exitStatus, false, nullptr);
}

}  // namespace kps

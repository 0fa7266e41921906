#include "install/ServiceInstallerHook.h"

#include <cerrno>
#include <cstdint>
#include <string>

#include "core/KpsLog.h"
#include "framework/util/FileUtils.h"
#include "framework/util/ProcessUtils.h"
#include "platform/FileOps.h"
#include "platform/TrustedProgram.h"

namespace kps {

void ascenderUninstallCustomHook() {
  log::info("Ascender UninstallCustom Hook");
  std::string folder;
  if (!ruxe::FileUtils::getFolderPath(ruxe::kHearthFolder, folder)) return;
  std::string tool = folder;
  if (!ruxe::FileUtils::appendPathComponent(tool, kServiceInstallerPath)) return;
  // It runs with our rights: a tool that another user could have changed is not started.
  if (const int trust = platform::checkTrustedProgram(tool)) {
    if (trust != ENOENT) {
      log::error("Service installer %s is not started: %s", tool.c_str(),
                 platform::errorText(trust).c_str());
    }
    return;
  }
  std::int64_t exitStatus = 0;
  // Neither the start nor the exit status matters to the caller.
  (void)ruxe::ProcessUtils::launchProcess(tool,
                                          {kServiceInstallerDeregister, kServiceInstallerLabel},
                                          nullptr, true, &exitStatus, false, nullptr);
}

}  // namespace kps

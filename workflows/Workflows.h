#pragma once
// The workflow drivers behind kps_startWorkflow: the update and the staged update
// (_startUpdateWorkflow), the local install from the packages folder beside the running program
// (_startInstallWorkflow) and the repair clean-up that runs before the update in mode 4
// (cleanDrumlinOnMachine); the repair's folders come back when that update does not succeed.
// Everything runs on the caller's thread; two workflows must not run in one process at once.

#include <cstdint>
#include <string>
#include <vector>

#include "api/kps.h"
#include "core/KPSStatus.h"
#include "install/InstallLocks.h"
#include "workflows/RepairAsides.h"

namespace kps {

inline constexpr std::uint32_t kModeUpdate = 0;
inline constexpr std::uint32_t kModeLocalInstall = 1;
inline constexpr std::uint32_t kModeStagedUpdate = 3;
inline constexpr std::uint32_t kModeRepair = 4;

// The body of kps_startWorkflow.
[[nodiscard]] KPSStatus startWorkflow(InstallationInfo* info, std::uint64_t* requiredBytes);
[[nodiscard]] KPSStatus _startUpdateWorkflow(InstallationInfo* info, std::uint64_t* requiredBytes);
// The update driver; a set whose kind has a lock in held (the caller's, taken and kept by it)
// takes no lock of its own.
[[nodiscard]] KPSStatus runUpdateWorkflow(InstallationInfo* info, std::uint64_t* requiredBytes,
                                          const std::vector<InstallLockEntry>* held);
[[nodiscard]] KPSStatus _startInstallWorkflow(InstallationInfo* info, std::uint64_t* requiredBytes);
// Ends the family's processes, runs the uninstall modifiers of everything installed and moves the
// products' folders and reference entries aside into asides (RepairAsides.h).
void cleanDrumlinOnMachine(RepairAsides& asides);

// A staging folder's version: one to four dot-separated decimal numbers.
[[nodiscard]] bool isPlainVersionNumber(const std::string& version);

}  // namespace kps

#pragma once
// The hook that de-registers the shared desktop components' update service before an
// installation or a removal: the privilege-elevation tool's service installer, a program of the
// product family, run and waited for. Its outcome is not used: a missing tool or a failing run
// changes nothing for the caller. Used by the local install, the update and repair drivers and
// the cleaner tool of the shared components. Runs on the caller's thread and blocks until the
// tool ends.

namespace kps {

// The tool below the shared components' folder and its arguments.
inline constexpr const char* kServiceInstallerPath = "/Ascender/VelmoServiceInstaller";
inline constexpr const char* kServiceInstallerDeregister = "--deregister=1";
inline constexpr const char* kServiceInstallerLabel = "--serviceLabel=com.velmo.velmoupdatedaemon";

void ascenderUninstallCustomHook();

}  // namespace kps

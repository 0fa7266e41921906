#pragma once
// Install and uninstall modifiers: the programs a package's installation file names, run at
// fixed moments of an installation, an upgrade or a removal. updateInProgress tells a modifier
// run from a workflow that the package is being replaced by a newer one.
//
// This is the runner's first form: it reads the modifier of the whole document (a variant's own
// modifiers are not chosen yet), runs the program with the caller's rights and waits for it.
// Callers use only executeModifier and updateInProgress, so the full runner replaces this body.
// Runs on the caller's thread and blocks until the program ends.

#include <string>

#include "api/KPSStatus.h"

namespace kps {

// Set by the install workflow while it upgrades a package; read by executeModifier.
extern bool updateInProgress;

// Argument added for a workflow's modifier while a package is upgraded.
inline constexpr const char* kUpdateArgument = "--update=true";

// Runs the uninstall (isUninstall) or install modifier that the installation file at kpsxPath
// describes. 0 when there is none or it exited with 0; 1 when it could not run or failed (its
// path and exit status go into the install result); 49 when the file cannot be read.
[[nodiscard]] KPSStatus executeModifier(const std::string& kpsxPath, bool isUninstall,
                                        bool fromWorkflow);

}  // namespace kps

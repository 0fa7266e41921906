#pragma once
// Install and uninstall modifiers: the programs a package's installation file names, run at
// fixed moments of an installation, an upgrade or a removal. updateInProgress tells a modifier
// run from a workflow that the package is being replaced by a newer one.
//
// Safety rules kept here, because a modifier may run with the caller's rights (root):
//  - the installation file and the program are resolved (every link followed) and must lie
//    inside the folder of the installation file or, for a program named through a path token,
//    inside the token's folder; anything that leads out is refused;
//  - when the process runs as root, an installation file or program that is not owned by root,
//    or that a group or others may write, or that lies below a folder (up to that boundary
//    folder) that is not root's alone, is refused;
//  - a program gets a small fixed environment with its own user's HOME, USER and LOGNAME, never
//    the caller's (modifierEnvironment); one run as the console user drops the caller's ids in
//    the child;
//  - every run is bounded by InstallTimings::modifierRunLimitMs; a modifier still running then is
//    ended together with its process group (each run leads one of its own, so what it started
//    goes with it) and the run answers 89;
//  - a program that is not there counts as one that could not be started (a de-elevated run
//    ignores that, an elevated one fails with exit status 0 unless its path is tolerated); one
//    that is there but resolves outside its folder (a dangling link too) is refused;
//  - the "yoz.trace" marker that changes a program's arguments counts only when root owns it and
//    the folder that holds it, and nobody else may write either.
// Runs on the caller's thread and blocks until the program ends. updateInProgress is one plain
// flag: the workflows that set and read it run one at a time.

#include <string>

#include "core/KPSStatus.h"
#include "framework/xml/XMLParser.h"
#include "platform/Env.h"

namespace kps {

// Set by the install workflow while it upgrades a package; read by executeModifier.
extern bool updateInProgress;

// Argument added for a workflow's modifier while a package is upgraded.
inline constexpr const char* kUpdateArgument = "--update=true";
// The variants of a "2.0" installation file.
inline constexpr const char* kKpsaInfoQuery = "/package_installation_info/packages/kpsaInfo";
// The marker in the console user's "Library/Logs" folder that makes a redirection modifier run
// with the single argument "-u".
inline constexpr const char* kYozMarkerName = "yoz.trace";

// Loads into selected the first variant of document (found with variantsQuery) whose operating
// system range holds the running version, bounds included. 0 chosen; 21 none fits or the
// running version cannot be read; 49 no variant at all.
[[nodiscard]] KPSStatus selectKpsaInfoNodeForCurrentOS(const std::string& variantsQuery,
                                                       ruxe::XMLParser& document,
                                                       ruxe::XMLParser& selected);

// Replaces the first occurrence of the first path token found ("[VCACPATH]", then "[VQLPATH]",
// then "[VHTPATH]") by its folder's path; true when one was replaced. folder, when not null,
// := the token's folder.
[[nodiscard]] bool expandModifierPathTokens(std::string& text, std::string* folder = nullptr);

// Runs the uninstall (isUninstall) or install modifier that the installation file at kpsxPath
// describes. fromWorkflow adds "--update=true" while updateInProgress is set. 0 when there is no
// such modifier, it was skipped, it ran, or its failure is tolerated; 1 when it failed (its path
// and exit status go into the install result) or was refused; 21 no variant for this system;
// 49 the file cannot be read; 89 it did not end within its time limit and was ended (its path
// goes into "LockedProcesses").
[[nodiscard]] KPSStatus executeModifier(const std::string& kpsxPath, bool isUninstall,
                                        bool fromWorkflow,
                                        platform::Env& env = platform::defaultEnv());

}  // namespace kps

#pragma once
// Processes of the installer family for the installation engine: asking the installer
// application's workflows and notifiers to quit (distributed notifications, then waiting for
// their semaphore slots), ending the family's sibling processes, telling whether the desktop
// application runs, starting programs with or without waiting, running a modifier as the console
// user with a bounded wait and a forced end, starting the removal tool, the locked-files report,
// and the authorization and blessing of the privileged helper tool.
//
// Free functions; logs through the library's Logger (category "KPS"). Processes, the clock and the
// sleeps go through the platform Env given last; every fixed wait is a named default in
// InstallTimings. Safety rules kept here:
//  - processes are ended by pid with kill(2), only when their executable lies under one of the
//    family's folders (whole path components), and the executable is read again just before the
//    kill, so a process that took a matched pid is spared;
//  - a modifier is tracked by the pid it was started with (the leader of a process group of its
//    own), waited for with a generous bound, ended with its whole group, and one that could not
//    be ended is a failure;
//  - children started without a wait are never left as zombies;
//  - a tool started with the caller's rights (the removal tool, the helper tool) must pass the
//    trust check of platform/TrustedProgram.h.
// Thread rule: the caller's thread; every call blocks until its waits are over.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "install/InstallResultParams.h"
#include "platform/Authorization.h"
#include "platform/Env.h"
#include "platform/Users.h"

namespace kps {

// Semaphore sets of the installer family (255 slots, keyed on "/tmp").
inline constexpr int kNonDeploymentWorkflowsProjectId = 8744545;
inline constexpr int kNotifierWorkflowsProjectId = 77445459;
inline constexpr int kFamilySemaphoreSlots = 255;
// Notifications: name and object.
inline constexpr const char* kCloseAllNotification =
    "com.velmo.installer.zqu.ndw.closeall_notification";
inline constexpr const char* kCloseAllObject = "com.velmo.installer.zqu.ndw";
inline constexpr const char* kTerminateNotifierNotification =
    "com.velmo.velmo_quillet.VQLNotifier.TerminateInstance_Notification";
inline constexpr const char* kTerminateNotifierObject = "com.velmo.velmo_quillet.VQLNotifier";
inline constexpr const char* kNotifierPathMark = "VQL Updates Notifier";
// Bundle identifiers of the desktop application and the family's service process.
inline constexpr const char* kCirrovaBundleId = "com.velmo.vca.VelmoCirrova";
inline constexpr const char* kHearthServiceBundleId = "com.velmo.vca.VelmoHearthService";
// The privileged helper tool and the right it needs.
inline constexpr const char* kHelperToolLabel = "com.velmo.vca.installer";
inline constexpr const char* kAdminRight = "system.privilege.admin";
inline constexpr std::uint32_t kAdminRightFlags = 19;  // interaction, extend, pre-authorize
// The removal tool's single argument.
inline constexpr const char* kRemoveVQLArgument = "uninstallVQL";

// Locked file -> the paths of the processes that hold it.
using LockedFilesMap = std::map<std::string, std::vector<std::string>>;

// Posts the close-all notification when a non-deployment workflow holds a slot, and waits for all
// slots to be free. True when free at once or within InstallTimings::notificationWaitMs.
[[nodiscard]] bool utilCloseNonDeploymentWorkflows(platform::Env& env = platform::defaultEnv());

// Posts the notifiers' terminate notification when a notifier holds a slot and waits; then ends
// the notifier processes (executable under a family folder with "VQL Updates Notifier" in its
// path) and waits InstallTimings::notifierKillWaitMs more. True when the slots became free.
[[nodiscard]] bool utilTerminateVQLNotifierWorkflows(platform::Env& env = platform::defaultEnv());

// Ends the family's sibling processes by name, then every process under the desktop
// application's, the shared components' and the installer application's folders, waits for the
// desktop application to go, and checks each name once more. params (may be null) receives
// "LockedProcesses" for a process that resisted. True when every kill worked and none remains.
[[nodiscard]] bool utilKillSiblingProcesses(InstallResultParams* params = nullptr,
                                            platform::Env& env = platform::defaultEnv());

// Nothing to do on this platform: true.
bool utilForceKillVQLRelatedProcesses();

// True when an application with either family bundle identifier runs.
[[nodiscard]] bool utilIsVCARunning(platform::Env& env = platform::defaultEnv());

// Starts the program (working folder its own, output discarded). With wait: exitCode := its exit
// status, true when 0. Without: exitCode and processStatus := 0, true once it runs (it is reaped
// by the system, never left as a zombie).
[[nodiscard]] bool utilLaunchProcess(const std::string& path, const std::vector<std::string>& args,
                                     std::int64_t& processStatus, bool wait, std::int64_t& exitCode,
                                     platform::Env& env = platform::defaultEnv());

// The whole environment a modifier gets, never the caller's: a fixed PATH, the user's own HOME,
// USER and LOGNAME, and KPS_ROOT when set (the folder that stands for "/" here).
std::vector<std::string> modifierEnvironment(const platform::UserInfo& user);

// Runs a modifier as the console user (an ".app" bundle runs its executable) in a process group
// of its own, with modifierEnvironment of that user, and follows its pid: it may run
// InstallTimings::modifierRunLimitMs; then it is ended with every process of its group. With wait,
// exitCode := its exit status when it ended by itself. A forced end that worked sets processStatus
// 0 and answers true; a modifier that could not be ended sets processStatus -1 and answers false.
// False when it could not be started (no console user, the drop to that user impossible, not
// executable).
[[nodiscard]] bool runModifierProcess(const std::string& path, const std::vector<std::string>& args,
                                      std::int64_t& processStatus, bool wait,
                                      std::int64_t& exitCode,
                                      platform::Env& env = platform::defaultEnv());

// Starts the removal tool with "uninstallVQL", not waited for. False when it is missing, fails
// the trust check or cannot be started.
[[nodiscard]] bool utilLaunchRemoveVQL(const std::string& toolPath,
                                       platform::Env& env = platform::defaultEnv());

// The locked-files report ("<name> : <file> : <proc> , ... | <file> : ..."), built from the map
// in key order, logged and stored in params as "LockedFilesWithProcesses". An empty map changes
// nothing. Returns the report (empty for an empty map).
std::string reportLockedFilesWithProcesses(const std::string& name, const LockedFilesMap& files,
                                           InstallResultParams* params);

// A new authorization with the admin right asked for. The status of the last step; out is set
// whenever the authorization was made (and frees itself).
[[nodiscard]] platform::OSStatus getAuthorizationRef(platform::AuthorizationRef& out);

// Blesses (installs and starts) the helper tool "com.velmo.vca.installer".
[[nodiscard]] bool blessCRXHelperTool(const platform::Authorization* authorization,
                                      platform::Env& env = platform::defaultEnv());

// Autorelease pools have no counterpart here: a token that release deletes.
struct AutoreleasePool {};
AutoreleasePool* utilCreateAutoreleasePool();
void utilReleaseAutoreleasePool(AutoreleasePool* pool);

// strcasecmp(3) of a and b.
int utilCompareNoCase(const char* a, const char* b);

}  // namespace kps

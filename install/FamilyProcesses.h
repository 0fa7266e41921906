#pragma once
// The family's other programs as the installation engine meets them: asking the installer's
// notifiers and the desktop application to quit (distributed notifications), telling whether
// the desktop application runs, and ending the family's sibling processes.
//
// Stand-in for this platform: a distributed notification is a file named after it, holding its
// object text, in "<root>/tmp/kps-notifications/", where a test or a family program can see it.
// Every call runs on the caller's thread; the waits are bounded polls.

#include <string>

#include "framework/util/ProcessUtils.h"

namespace kps {

// Notifications and the family's bundle identifiers.
inline constexpr const char* kVCATerminateNotification =
    "com.velmo.velmo_quillet.VCANotifier.TerminateInstance_Notification";
inline constexpr const char* kVCATerminateNotificationObject = "com.velmo.velmo_quillet.VCANotifier";
inline constexpr const char* kVQLNotifierTerminateNotification =
    "com.velmo.velmo_quillet.VQLNotifier.TerminateInstance_Notification";
inline constexpr const char* kVQLNotifierTerminateNotificationObject =
    "com.velmo.velmo_quillet.VQLNotifier";
inline constexpr const char* kNotificationFolder = "/tmp/kps-notifications";

// Posts a notification to all sessions; false when it could not be written.
[[nodiscard]] bool postDistributedNotification(const std::string& name, const std::string& object);

// True when the desktop application or the family's service process runs.
[[nodiscard]] bool utilIsVCARunning();

// Ends the family's sibling processes by name and those running from the desktop application's
// folder; true when every kill worked.
[[nodiscard]] bool utilKillSiblingProcesses();

// Asks the installer application's notifier workflows to end and waits for their semaphore
// slots; true when none holds a slot.
[[nodiscard]] bool utilTerminateVQLNotifierWorkflows();

// Stores the report of the files that processes hold open under a package ("name : file :
// process , ...") as the install-result parameter "LockedFilesWithProcesses".
void reportLockedFilesWithProcesses(const std::string& name,
                                    const ruxe::ProcessUtils::LockedFilesMap& locked);

// Nothing to do on this platform: true.
[[nodiscard]] bool utilForceKillVQLRelatedProcesses();

}  // namespace kps

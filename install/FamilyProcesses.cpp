/*
 * Detects and ends the family's other running programs, and reports which processes hold files
 * open. Processes are found by executable name, while notifiers are asked to quit through a
 * notification file and watched through a shared semaphore. The functions keep no state of their
 * own between calls. Failures come back as false, leaving the caller to decide whether to go on.
 */
#include "install/FamilyProcesses.h"

#include <chrono>
#include <thread>

#include "database/KpsLog.h"
#include "framework/util/FileUtils.h"
#include "framework/util/ProcessUtils.h"
#include "framework/util/SharedSemaphore.h"
#include "install/InstallTimings.h"
#include "platform/Root.h"
#include "workflows/KPSInstallResult.h"

namespace kps {
namespace {

constexpr int kNotifierSetId = 77445459;
constexpr int kNotifierSetSlots = 255;
// Executable names of the desktop application and the family's service process.
constexpr const char* kVCAProcessNames[] = {"Velmo Cirrova", "Velmo Hearth Service"};
constexpr const char* kSiblingProcessNames[] = {"VelmoIPCBroker", "Cirrova", "Velmo Hearth Service",
                                                "Tidewell",       "CRXLibrary", "QVXProcess"};
constexpr const char* kNodeProcessName = "node";
// How long the notifiers get to release their slots after the notification.
constexpr int kNotifierWaitMs = 30 * 1000;

}  // namespace

bool postDistributedNotification(const std::string& name, const std::string& object) {
  const std::string folder = platform::hostPath(kNotificationFolder);
  if (!ruxe::FileUtils::createFolder(folder, false)) return false;
  return ruxe::FileUtils::writeFile(folder + "/" + name, object);
}

bool utilIsVCARunning() {
  for (const char* name : kVCAProcessNames) {
    // A count of zero or below moves on to the next name.
    if (ruxe::ProcessUtils::countRunningProcesses(name, false, "") > 0) return true;
  }
  return false;
}

// Goes through the whole list even after a failed kill. Only a negative result counts as failure,
// so finding nothing to end is still success.
bool utilKillSiblingProcesses() {
  bool ok = true;
  for (const char* name : kSiblingProcessNames) {
    if (ruxe::ProcessUtils::killMatchingProcesses(name, "", false, "") < 0) ok = false;
  }
  std::string vcaFolder;
  // "node" is a common executable name, so the folder is passed to keep unrelated node processes
  // out. When the folder cannot be determined this step is skipped and the result is unaffected.
  if (ruxe::FileUtils::getFolderPath(ruxe::kCirrovaUtilitiesFolder, vcaFolder) &&
      ruxe::ProcessUtils::killMatchingProcesses(kNodeProcessName, vcaFolder, false, "") < 0) {
    ok = false;
  }
  return ok;
}

bool utilTerminateVQLNotifierWorkflows() {
  ruxe::SharedSemaphore notifiers(kNotifierSetId, kNotifierSetSlots,
                                  ruxe::kSharedSemaphoreLocationTmp, nullptr, false);
  // With no slot held there is nobody to ask, so no notification is posted.
  if (!notifiers.isLocked()) return true;
  (void)postDistributedNotification(kVQLNotifierTerminateNotification,
                                    kVQLNotifierTerminateNotificationObject);  // best effort
  const int pollMs = installTimings().lockPollMs;
  // Time is counted in sleeps, not by a clock: a poll of 500 ms would allow 60 rounds. The bound
  // relies on pollMs being positive.
  for (int waited = 0; waited < kNotifierWaitMs && notifiers.isLocked(); waited += pollMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
  // Asked again because the loop also ends on timeout, and a slot released during the last sleep
  // still counts as success.
  if (notifiers.isLocked()) {
    log::warn("Error Failed to kill update notifier.");
    return false;
  }
  return true;
}

// For name "P" and file "/x/a" held by "/bin/foo" the text is "P : /x/a : foo , ". Each process
// leaves its separator behind, and " | " stands between files.
void reportLockedFilesWithProcesses(const std::string& name,
                                    const ruxe::ProcessUtils::LockedFilesMap& locked) {
  std::string report = name + " : ";
  bool first = true;
  for (const auto& [file, processes] : locked) {
    if (!first) report += " | ";
    first = false;
    report += file + " : ";
    for (const std::string& process : processes) {
      const std::size_t slash = process.rfind('/');
      // Only the part after the last slash is reported; an entry without a slash adds just the
      // separator.
      report += (slash == std::string::npos ? std::string() : process.substr(slash + 1)) + " , ";
    }
  }
  KPSInstallResult::getInstance().setParam(kParamLockedFilesWithProcesses, report.c_str());
}

// utilForceKillVQLRelatedProcesses is defined with the process utilities (ProcessControl.cpp).

}  // namespace kps

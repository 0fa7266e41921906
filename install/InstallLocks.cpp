#include "install/InstallLocks.h"

#include <chrono>
#include <thread>

#include "core/KpsLog.h"
#include "install/ProcessControl.h"
#include "install/InstallTimings.h"
#include "platform/Notifications.h"
#include "platform/Root.h"
#include "platform/Users.h"

namespace kps {
namespace {

// Semaphores of a VLMSemaphoreLock set.
constexpr int kSlotIndex = 0;
constexpr int kOpenCountIndex = 1;
constexpr int kGuardIndex = 2;
// Semaphores of a deployment lock set: its value (1 free), its open count and the guard.
constexpr int kDeploymentValueIndex = 0;
constexpr int kDeploymentOpenCountIndex = 1;
constexpr int kDeploymentGuardIndex = 2;
constexpr int kSetMode = 0666;
// The notification that asks the desktop application to quit.
constexpr const char* kVCATerminateNotification =
    "com.velmo.velmo_quillet.VCANotifier.TerminateInstance_Notification";
constexpr const char* kVCATerminateNotificationObject = "com.velmo.velmo_quillet.VCANotifier";

std::string keyPath(int pathKind) {
  if (pathKind == kLockPathConsoleHome) {
    return platform::userHome(platform::consoleUserName());
  }
  return platform::semaphoreKeyFolder();
}

bool keyFor(int pathKind, std::uint32_t id, key_t& key) {
  const std::string path = keyPath(pathKind);
  return !path.empty() && platform::semaphoreKeyForPath(path, static_cast<int>(id), key);
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The record sent to the client while another instance keeps running.
KPSProgressInfo pendingRecord(KPSStatus pending) {
  KPSProgressInfo info = {};
  info.text = "";
  info.failedUrl = "";
  info.status = static_cast<std::uint32_t>(pending);
  info.flag = 1;
  return info;
}

}  // namespace

VLMLockClass::~VLMLockClass() = default;

VLMSemaphoreLock::VLMSemaphoreLock(std::uint32_t id, int maxCount, int pathKind)
    : id_(id), maxCount_(maxCount) {
  key_t key = 0;
  if (!keyFor(pathKind, id_, key)) return;
  platform::SemaphoreSetLayout layout;
  layout.initialValues = {maxCount_, 0, 1};
  layout.attachIndex = kOpenCountIndex;
  layout.guardIndex = kGuardIndex;
  layout.attachUndo = true;
  layout.mode = kSetMode;
  layout.requireTrustedCreator = true;
  // The family's other programs may have made the set in the plain layout: slots and open count
  // without the guard.
  platform::SemaphoreSetLayout plain = layout;
  plain.initialValues = {maxCount_, 0};
  plain.guardIndex = platform::kSemaphoreNoGuard;
  if (!set_.attach(key, layout, &plain)) {
    log::error("Cannot open the semaphore set of lock id %u: %s", id_, set_.lastError().c_str());
  }
}

VLMSemaphoreLock::~VLMSemaphoreLock() {
  // A failed close leaves the set to its other users; nobody to tell here.
  (void)set_.detach();
}

bool VLMSemaphoreLock::lock() {
  if (held_) return true;
  if (!set_.adjust(kSlotIndex, -1, true, false)) return false;
  held_ = true;
  return true;
}

bool VLMSemaphoreLock::isLocked() {
  int value = 0;
  if (!set_.value(kSlotIndex, value)) return false;
  return value < maxCount_;
}

bool VLMSemaphoreLock::unlock() {
  if (!held_) return true;
  if (!set_.adjust(kSlotIndex, 1, true, true)) return false;
  held_ = false;
  return true;
}

VLMSystemLevelDeploymentLock::VLMSystemLevelDeploymentLock(std::uint32_t id) : id_(id) {}

VLMSystemLevelDeploymentLock::~VLMSystemLevelDeploymentLock() {
  // A failed give-back is undone by the kernel when the process ends.
  if (held_) (void)unlock();
  (void)set_.detach();
}

bool VLMSystemLevelDeploymentLock::open(bool create) {
  if (set_.attached()) return true;
  key_t key = 0;
  if (!keyFor(kLockPathTmp, id_, key)) return false;
  platform::SemaphoreSetLayout layout;
  layout.initialValues = {1, 0, 1};
  layout.attachIndex = kDeploymentOpenCountIndex;
  layout.guardIndex = kDeploymentGuardIndex;
  layout.attachUndo = true;
  layout.mode = kSetMode;
  layout.create = create;
  layout.requireTrustedCreator = true;
  // The family's bootstrapper and older installers make the set as one semaphore (its value)
  // and count nobody: used in place, never removed by us.
  platform::SemaphoreSetLayout plain = layout;
  plain.initialValues = {1};
  plain.attachIndex = platform::kSemaphoreNoAttachCount;
  plain.guardIndex = platform::kSemaphoreNoGuard;
  return set_.attach(key, layout, &plain);
}

bool VLMSystemLevelDeploymentLock::lock() {
  if (held_) return true;
  if (!open(true)) return false;
  if (!set_.adjust(kDeploymentValueIndex, -1, true, false)) return false;
  held_ = true;
  return true;
}

bool VLMSystemLevelDeploymentLock::isLocked() {
  if (!lock()) return true;
  (void)unlock();  // we just took it, so giving it back cannot meet another holder
  return false;
}

bool VLMSystemLevelDeploymentLock::unlock() {
  if (!held_) return true;
  if (!set_.adjust(kDeploymentValueIndex, 1, true, true)) return false;
  held_ = false;
  return true;
}

bool VLMSystemLevelDeploymentLock::waitForUnlock() {
  if (!open(false)) return set_.lastAttachFoundNoSet();
  if (!set_.adjust(kDeploymentValueIndex, -1, true, true)) return false;
  return set_.adjust(kDeploymentValueIndex, 1, true, true);
}

KPSStatus acquireInstallationLock(InstallLockEntry* entry, std::uint32_t type,
                                  KPSProgressCallback callback, bool closeApp) {
  if (entry == nullptr) return KPS_STATUS_INVALID_ARGUMENTS;
  entry->type = type;
  std::uint32_t lockId = 0;
  std::uint32_t instanceId = 0;
  if (type == kLockTypeVQL) {
    lockId = kVQLInstallationLockId;
    instanceId = kVQLInstanceLockId;
  } else if (type == kLockTypeVCA) {
    lockId = kVCAInstallationLockId;
    instanceId = kVCAInstanceLockId;
  } else {
    return KPS_STATUS_SUCCESS;
  }
  if (entry->lock != nullptr) releaseInstallationLockEntry(entry);
  entry->lock = new VLMSemaphoreLock(lockId, kInstallationLockSlots, kLockPathTmp);
  if (entry->lock->isLocked()) {
    log::fatal("Another installation running.");
    return KPS_STATUS_ANOTHER_INSTALLATION_RUNNING;
  }
  if (!entry->lock->lock()) {
    log::error("Failed to Acquire installation lock.");
    return KPS_STATUS_ERROR;
  }
  if (!closeApp) return KPS_STATUS_SUCCESS;

  KPSStatus pending = KPS_STATUS_SUCCESS;
  if (type == kLockTypeVCA) {
    log::warn("Trying to close VCA if running");
    if (closeVCAIfRunning(entry, instanceId)) return KPS_STATUS_SUCCESS;
    pending = KPS_STATUS_DESKTOP_APP_RUNNING;
  }
  if (!isOtherInstanceRunning(entry, instanceId)) return pending;
  if (type == kLockTypeVQL) {
    log::warn("Another instance of Velmo Quillet is running");
    pending = KPS_STATUS_INSTALLER_INSTANCE_RUNNING;
  } else {
    log::warn("Another instance of Velmo Cirrova is running");
    if (closeVCAIfRunning(entry, instanceId)) return KPS_STATUS_SUCCESS;
  }
  if (callback == nullptr) return pending;

  // The client decides, round after round; the rounds are bounded so a client that never
  // answers cancel or retry cannot keep the lock for ever.
  const InstallTimings timing = installTimings();
  for (int waited = 0;; waited += timing.lockPollMs) {
    KPSProgressInfo info = pendingRecord(pending);
    const int answer = callback(&info);
    if (answer == KPS_PROGRESS_ANSWER_CANCEL) return pending;
    if (answer == KPS_PROGRESS_ANSWER_RESUME_ALT && !isOtherInstanceRunning(entry, instanceId)) {
      return KPS_STATUS_SUCCESS;
    }
    if (waited >= timing.lockWaitLimitMs) {
      log::error("Another instance still runs after %d ms of waiting; giving up", waited);
      return pending;
    }
    sleepMs(timing.lockPollMs);
  }
}

KPSStatus releaseInstallationLock(InstallLockEntry* entry) {
  releaseInstallationLockEntry(entry);
  return KPS_STATUS_SUCCESS;
}

void releaseInstallationLockEntry(InstallLockEntry* entry) {
  if (entry == nullptr || entry->lock == nullptr) return;
  if (entry->lock->held() && !entry->lock->unlock()) {
    log::fatal("Failed to release installation lock");
  }
  delete entry->lock;
  entry->lock = nullptr;
}

bool isOtherInstanceRunning(InstallLockEntry* entry, std::uint32_t instanceId) {
  VLMSemaphoreLock instances(instanceId, kInstanceLockSlots, kLockPathTmp);
  if (entry != nullptr && (entry->type == kLockTypeVCA || entry->type == 2)) {
    return utilIsVCARunning();
  }
  return instances.isLocked();
}

bool closeVCAIfRunning(InstallLockEntry* entry, std::uint32_t instanceId) {
  // Best effort: the polls below judge whether it quit.
  (void)platform::postNotification(kVCATerminateNotification, kVCATerminateNotificationObject);
  const InstallTimings timing = installTimings();
  for (int poll = 0; poll < timing.closeAppPolls && isOtherInstanceRunning(entry, instanceId);
       ++poll) {
    sleepMs(timing.lockPollMs);
  }
  (void)utilKillSiblingProcesses();  // whatever is left is judged below
  return !isOtherInstanceRunning(entry, instanceId);
}

}  // namespace kps

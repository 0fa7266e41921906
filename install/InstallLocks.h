#pragma once
// Installation and deployment locks: inter-process locks on System V semaphore sets keyed on
// "/tmp" (the simulated root's tmp folder) and fixed ids, which the installer processes of the
// product family use to exclude each other, and the installation lock of one package set as the
// workflows take and release it.
//
// A VLMSemaphoreLock set has the slot counter (semaphore 0, maxCount when free), the count of
// objects that have the set open (semaphore 1) and a guard (semaphore 2) through which opening
// and the last object's removal pass, so the set is never removed under a process that is
// opening it (a set that a peer made in the plain two-semaphore layout is used in that layout,
// without the guard). Only the exclusive creator initialises a set; an existing set is used only
// when its size is one of the two and root or this process's user made it. A deployment lock set
// has its value, open count and guard; one a peer made as its single value semaphore is used
// as it is. Every take and give-back
// is undone by the kernel when the process ends (SEM_UNDO), so a crashed holder frees its slot.
//
// Thread rule: one thread uses a lock object at a time; the workflows run one at a time. The
// waits are the polls named in InstallTimings.

#include <cstdint>

#include "core/KPSStatus.h"
#include "api/kps.h"
#include "platform/SysVSemaphore.h"

namespace kps {

// Ids the keys are made from (only the low eight bits count, and they differ).
inline constexpr std::uint32_t kVQLInstallationLockId = 67445457;
inline constexpr std::uint32_t kVQLInstanceLockId = 8744545;
inline constexpr std::uint32_t kVCAInstallationLockId = 19791198;
inline constexpr std::uint32_t kVCAInstanceLockId = 8766697;
inline constexpr std::uint32_t kBootstrapperDeploymentLockId = 36875944;
inline constexpr std::uint32_t kWispDeploymentLockId = 2097308744;
inline constexpr int kInstanceLockSlots = 255;
inline constexpr int kInstallationLockSlots = 1;

// Lock types of InstallLockEntry (the package set's kind).
inline constexpr std::uint32_t kLockTypeVQL = 0;
inline constexpr std::uint32_t kLockTypeVCA = 1;

// Where the key file lies.
inline constexpr int kLockPathTmp = 0;
inline constexpr int kLockPathConsoleHome = 1;

class VLMLockClass {
 public:
  VLMLockClass() = default;
  virtual ~VLMLockClass();
  VLMLockClass(const VLMLockClass&) = delete;
  VLMLockClass& operator=(const VLMLockClass&) = delete;

  [[nodiscard]] virtual bool lock() = 0;
  [[nodiscard]] virtual bool isLocked() = 0;
  [[nodiscard]] virtual bool unlock() = 0;
};

class VLMSemaphoreLock : public VLMLockClass {
 public:
  // Opens (creating when missing) the set of id with maxCount slots; an unusable set leaves
  // semId -1, after which lock answers false.
  VLMSemaphoreLock(std::uint32_t id, int maxCount, int pathKind);
  // Closes the set (removed when no object has it open any longer). Does not give back a held
  // slot: unlock first (the kernel gives it back when the process ends).
  ~VLMSemaphoreLock() override;

  // Takes one slot without waiting; false when none is free or the set is unusable.
  [[nodiscard]] bool lock() override;
  // True when some process, this one included, holds a slot (false when unusable).
  [[nodiscard]] bool isLocked() override;
  // Gives back this object's slot; true without a held slot.
  [[nodiscard]] bool unlock() override;

  int semId() const { return set_.id(); }
  bool held() const { return held_; }

 private:
  const std::uint32_t id_;
  const int maxCount_;
  bool held_ = false;
  platform::SysVSemaphoreSet set_;
};

class VLMSystemLevelDeploymentLock : public VLMLockClass {
 public:
  explicit VLMSystemLevelDeploymentLock(std::uint32_t id);
  // Gives the lock back when held.
  ~VLMSystemLevelDeploymentLock() override;

  [[nodiscard]] bool lock() override;
  [[nodiscard]] bool isLocked() override;
  [[nodiscard]] bool unlock() override;
  // Waits, blocking, until no process holds the lock; true at once when no set exists.
  [[nodiscard]] bool waitForUnlock();

 private:
  bool open(bool create);

  const std::uint32_t id_;
  bool held_ = false;
  platform::SysVSemaphoreSet set_;
};

// The installation lock of one package set as a workflow holds it. Created zeroed; the entry
// owns lock.
struct InstallLockEntry {
  VLMSemaphoreLock* lock = nullptr;
  std::uint32_t type = 0;
};

// Takes the installation lock of the set kind type (0 or 1; other types take none and answer 0)
// into entry (the lock object stays in entry on every outcome). 0 held; 81 another installation
// runs; 1 the lock could not be taken; 82 another installer instance runs; 86 the desktop
// application still runs. While another instance runs the client is asked through callback,
// at most every lockPollMs and for at most lockWaitLimitMs in all.
[[nodiscard]] KPSStatus acquireInstallationLock(InstallLockEntry* entry, std::uint32_t type,
                                                KPSProgressCallback callback, bool closeApp);

// Gives back entry's lock when held, deletes it and clears entry->lock; an entry without lock
// is left alone. Always 0.
KPSStatus releaseInstallationLock(InstallLockEntry* entry);
void releaseInstallationLockEntry(InstallLockEntry* entry);

// Whether another instance of the entry's kind runs: for types 1 and 2 an application of the
// family, otherwise a slot of the instance set.
[[nodiscard]] bool isOtherInstanceRunning(InstallLockEntry* entry, std::uint32_t instanceId);
// Asks the desktop application to quit, waits for it, ends the family's sibling processes;
// true when no other instance runs afterwards.
[[nodiscard]] bool closeVCAIfRunning(InstallLockEntry* entry, std::uint32_t instanceId);

}  // namespace kps

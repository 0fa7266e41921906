#pragma once
// System V semaphore sets shared between processes, with race-free creation and removal.
//
// Used by the log file lock (framework/logging/LogFileSemaphore) and the framework's
// SharedSemaphore. A set has one semaphore that counts the attached users and one guard
// semaphore (1 when free) that attaching and the last user's check-and-remove both pass through,
// so a set is never removed while another process is attaching to it.
//
// Creation is exclusive (IPC_CREAT | IPC_EXCL): only the creator sets the initial values, and
// its own attach (the set's first semop, which sets sem_otime) marks the set ready. A process
// that finds the set already there waits, polling with a deadline, until it is ready, so it
// never sees half-initialised values. A set removed between lookup and attach is looked up again.
//
// One thread uses an object at a time; different objects (also on one set) may be used by any
// threads. Calls block only where stated. No call logs; failures keep errno's text in
// lastError().

#include <sys/types.h>

#include <string>
#include <vector>

namespace kps::platform {

// Polling of a set that another process is still initialising.
inline constexpr int kSemaphoreReadyPollMs = 1;
inline constexpr int kSemaphoreReadyTimeoutMs = 5000;
// How often a set that vanished between lookup and attach is looked up again.
inline constexpr int kSemaphoreAttachAttempts = 8;
// The longest wait for a set's guard when the caller gives none. The sets are shared with the
// processes of other users (mode 0666), so any of them can hold the guard for ever; no wait on it
// is unbounded.
inline constexpr int kSemaphoreGuardWaitMs = 2000;
// guardIndex of a layout without a guard (the two-semaphore layout of older peers).
inline constexpr int kSemaphoreNoGuard = -1;
// attachIndex of a layout that counts no users (a peer's plain one-semaphore lock): attaching
// changes no value and detaching never removes the set, which stays its maker's. Only with
// kSemaphoreNoGuard.
inline constexpr int kSemaphoreNoAttachCount = -1;

// The key of a path and a project number (ftok: the path must exist; only the low eight bits of
// the project number count). False, out untouched, when the key cannot be made.
[[nodiscard]] bool semaphoreKeyForPath(const std::string& path, int projectId, key_t& out);

struct SemaphoreSetLayout {
  // Values the creator gives each semaphore; the set has initialValues.size() semaphores.
  std::vector<int> initialValues;
  // Index of the semaphore that counts attached users (its initial value should be 0), or
  // kSemaphoreNoAttachCount.
  int attachIndex = 0;
  // Index of the guard semaphore; its initial value must be 1. kSemaphoreNoGuard: attaching and
  // removal pass no guard (removal then races with a process attaching, which notices the set
  // gone and attaches again).
  int guardIndex = 1;
  // The longest wait for the guard, in milliseconds.
  int guardWaitMs = kSemaphoreGuardWaitMs;
  // Whether an attach is undone by the system when its process ends without detaching.
  bool attachUndo = false;
  // Permission bits of a created set.
  int mode = 0666;
  // false: attach only to a set that exists already (attach fails with ENOENT in lastError).
  bool create = true;
  // An existing set is accepted only when it has exactly initialValues.size() semaphores (or as
  // many as the alternative layout of attach) and its creator is root or this process's
  // effective user, so another user cannot plant a set with values of their choosing under a key
  // we use.
  bool requireTrustedCreator = false;
};

class SysVSemaphoreSet {
 public:
  SysVSemaphoreSet() = default;
  // Detaches when still attached (see detach()).
  ~SysVSemaphoreSet();
  SysVSemaphoreSet(const SysVSemaphoreSet&) = delete;
  SysVSemaphoreSet& operator=(const SysVSemaphoreSet&) = delete;

  // Attaches to the set of key, creating it when missing. Waits up to layout.guardWaitMs while
  // the guard is held by another user, and up to kSemaphoreReadyTimeoutMs for a set another
  // process is creating. When the set exists with as many semaphores as alternative has (a set
  // made in another layout by a peer), alternative is used instead of layout. True when attached
  // (also when already attached); false leaves the object not attached.
  [[nodiscard]] bool attach(key_t key, const SemaphoreSetLayout& layout,
                            const SemaphoreSetLayout* alternative = nullptr);

  // The layout in force while attached.
  const SemaphoreSetLayout& layout() const { return layout_; }
  // True when the set this object attached to has been removed (by a peer's last detach); the
  // object is then still "attached" to nothing and should detach and attach again.
  bool setRemoved() const;

  // Takes one unit from the attach count and removes the set when it was the last user, both
  // while holding the guard. Waits up to the layout's guardWaitMs for the guard; when it stays
  // held, only the unit is taken and the set is left to the others. The object is not attached
  // afterwards in every case; false when a step failed (the set is then left alone).
  // In a forked child, which inherits the object but never attached itself, it only forgets the
  // set: counting the parent's attach out would remove the set under the parent.
  [[nodiscard]] bool detach();

  bool attached() const { return semId_ != -1; }
  int id() const { return semId_; }

  // One semop on one semaphore: adds delta (negative: takes), with undo on process exit when
  // undo is set; with wait it blocks until possible (EINTR is retried), else IPC_NOWAIT.
  // False when not attached or when the operation fails or would block.
  [[nodiscard]] bool adjust(int index, int delta, bool undo, bool wait);
  // The same, waiting at most timeoutMs (0: not at all). False when not attached, on failure or
  // when the time ran out (timedOut() then tells so).
  [[nodiscard]] bool adjustWithin(int index, int delta, bool undo, int timeoutMs);
  // True when the last adjustWithin failed because its time ran out.
  bool timedOut() const { return timedOut_; }

  // The current value of one semaphore. False, out untouched, when not attached or on failure.
  [[nodiscard]] bool value(int index, int& out) const;

  // The system's text of the last failure; empty when none.
  const std::string& lastError() const { return lastError_; }
  // True when the last attach failed because no set existed (create false).
  bool lastAttachFoundNoSet() const { return noSet_; }

 private:
  bool attachOnce(key_t key, const SemaphoreSetLayout& layout,
                  const SemaphoreSetLayout* alternative, bool& retry);
  bool fail(const char* step);

  // -1 while not attached.
  int semId_ = -1;
  // The process that attached.
  pid_t ownerPid_ = -1;
  SemaphoreSetLayout layout_;
  std::string lastError_;
  bool timedOut_ = false;
  bool noSet_ = false;
};

}  // namespace kps::platform

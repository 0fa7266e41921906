#pragma once
// A System V semaphore set that several processes share through a key made from a path and a
// project number. Its two semaphores of interest are a counter that starts at an initial value
// (a process that holds the semaphore holds one unit of it) and an attach count. Every attached
// object adds one unit to the attach count (undone by the system when its process ends); the
// object that brings it back to 0 removes the set. The object itself takes no unit of the
// counter unless asked (tryAcquire): it answers whether some process does (isLocked).
//
// Used by the installation engine, which builds one on "/tmp" with the initial value 255 and
// polls isLocked while it waits for other installer workflows to end. The set is created
// exclusively and initialised by its creator alone; attaching and the last user's removal pass
// through a third, guard semaphore (index 2), so a set is never removed under a process that is
// attaching (platform/SysVSemaphore). A set that a peer made in the plain two-semaphore layout
// (counter and attach count only) is used in that layout, without the guard: its removal can
// then race with an attach, so a set found removed under this object is attached anew.
//
// The sets are mode 0666 (installers of every user share them), so any local user can hold the
// guard; no wait on it is longer than SharedSemaphoreTimings::guardWaitMs.
//
// Not synchronised: one thread constructs, polls and destroys an object. Nothing here logs or
// reports an error: a failure leaves the object not attached.

#include <string>

#include "platform/SysVSemaphore.h"

namespace ruxe {

// The fixed waits of the shared semaphore, in one record; unit tests shorten them through
// setSharedSemaphoreTimingsForTesting. Any thread may read them.
struct SharedSemaphoreTimings {
  // The longest wait for a set's guard when attaching or detaching.
  int guardWaitMs = 2000;
};
SharedSemaphoreTimings sharedSemaphoreTimings();
void setSharedSemaphoreTimingsForTesting(const SharedSemaphoreTimings& timings);

// Where the key path lies.
inline constexpr int kSharedSemaphoreLocationTmp = 0;   // "/tmp" [+ "/" + name]
inline constexpr int kSharedSemaphoreLocationHome = 1;  // the process's home [+ "/" + name]
// Any other location: name is the key path itself.

class SharedSemaphore {
 public:
  // Builds the key path from location and name, then attaches (open). With swapIndexes the
  // counter is semaphore 1 and the attach count semaphore 0. A key path that does not exist is
  // created as an empty file for the key and removed again.
  SharedSemaphore(int projectId, int initialValue, int location, const char* name,
                  bool swapIndexes);
  // Gives back a held unit, detaches, and removes the set when no attached object is left.
  ~SharedSemaphore();
  SharedSemaphore(const SharedSemaphore&) = delete;
  SharedSemaphore& operator=(const SharedSemaphore&) = delete;

  // Attaches to the set, creating it when missing; true when attached (also when already).
  [[nodiscard]] bool open();
  // True when the counter is below the initial value (some process holds a unit); also true
  // when the object is not attached and the initial value is above 0. A set removed under the
  // object (by a peer without the guard) is attached anew first.
  [[nodiscard]] bool isLocked();

  // Takes one unit of the counter for this object (undone by the system if the process ends),
  // without waiting: false when not attached, when a unit is held already or when the counter
  // is 0. release() gives a held unit back. The library's own callers only poll isLocked; these
  // let a process hold the semaphore against the others.
  [[nodiscard]] bool tryAcquire();
  void release();
  bool isHeld() const { return held_; }

  bool isAttached() const { return set_.attached(); }
  // The set's identifier, -1 while not attached (for tests and diagnostics).
  int semaphoreIdForTesting() const { return set_.id(); }
  const std::string& path() const { return path_; }
  unsigned counterIndex() const { return counterIndex_; }
  unsigned attachIndex() const { return attachIndex_; }

 private:
  // Constant after construction.
  const int projectId_;
  const int initialValue_;
  std::string path_;
  unsigned counterIndex_ = 0;
  unsigned attachIndex_ = 1;

  // True while this object holds one unit of the counter (nothing in the library takes one).
  bool held_ = false;
  kps::platform::SysVSemaphoreSet set_;
};

}  // namespace ruxe

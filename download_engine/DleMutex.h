#pragma once
// DleMutex: the download engine's plain (non-recursive, default attributes) POSIX mutex, and
// DleLock, its scope guard.
//
// A failing mutex call cannot be recovered from (the state it guards is unknown), so it logs at
// ERROR and ends the process at once with a fixed exit status (below). The mutex is initialised by
// its constructor and destroyed by its destructor; init() and destroy() may also be called
// explicitly and do nothing when the mutex is already in that state.
// Thread rule: lock/unlock from any thread; init/destroy only while no other thread uses it.

#include <pthread.h>

#include "framework/util/ThreadAnnotations.h"

namespace hfq {

inline constexpr int kMutexInitFailedExit = -21;
inline constexpr int kMutexLockFailedExit = -22;
inline constexpr int kMutexUnlockFailedExit = -23;
inline constexpr int kMutexDestroyFailedExit = -24;

inline constexpr const char* kMutexInitFailedMessage = "Error initializing mutex";
inline constexpr const char* kMutexLockFailedMessage = "Error acquiring mutex";
inline constexpr const char* kMutexUnlockFailedMessage = "Error releasing mutex";
inline constexpr const char* kMutexDestroyFailedMessage = "Error deleting mutex";

class KPS_CAPABILITY("mutex") DleMutex {
 public:
  DleMutex();
  ~DleMutex();
  DleMutex(const DleMutex&) = delete;
  DleMutex& operator=(const DleMutex&) = delete;

  void init();
  void lock() KPS_ACQUIRE();
  void unlock() KPS_RELEASE();
  void destroy();

  // Logs `message` at ERROR and ends the process with `exitStatus`. Used for every failing call;
  // reachable by tests (death tests) because a real mutex failure cannot be provoked safely.
  [[noreturn]] static void failAndExit(const char* message, int exitStatus);

 private:
  // Checks a pthread result; on failure ends the process.
  static void check(int rc, const char* message, int exitStatus);

  pthread_mutex_t mutex_;
  bool initialised_ = false;  // changed only by init/destroy
};

// Holds a DleMutex for its scope.
class KPS_SCOPED_CAPABILITY DleLock {
 public:
  explicit DleLock(DleMutex& mutex) KPS_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~DleLock() KPS_RELEASE() { mutex_.unlock(); }
  DleLock(const DleLock&) = delete;
  DleLock& operator=(const DleLock&) = delete;

 private:
  DleMutex& mutex_;
};

}  // namespace hfq

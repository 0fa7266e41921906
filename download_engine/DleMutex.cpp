/*
 * Wraps a pthread mutex so that callers never handle an error code: the wrappers pass each pthread
 * result through check(), which returns on 0 and otherwise logs and ends the process.
 */
#include "download_engine/DleMutex.h"

#include <cstdlib>

#include "download_engine/DleLog.h"

namespace hfq {

DleMutex::DleMutex() { init(); }

DleMutex::~DleMutex() { destroy(); }

void DleMutex::init() {
  if (initialised_) return;
  check(pthread_mutex_init(&mutex_, nullptr), kMutexInitFailedMessage, kMutexInitFailedExit);
  initialised_ = true;
}

void DleMutex::lock() {
  check(pthread_mutex_lock(&mutex_), kMutexLockFailedMessage, kMutexLockFailedExit);
}

void DleMutex::unlock() {
  check(pthread_mutex_unlock(&mutex_), kMutexUnlockFailedMessage, kMutexUnlockFailedExit);
}

void DleMutex::destroy() {
  if (!initialised_) return;
  // Cleared first, so an explicit destroy() followed by the destructor destroys the mutex once.
  initialised_ = false;
  check(pthread_mutex_destroy(&mutex_), kMutexDestroyFailedMessage, kMutexDestroyFailedExit);
}

void DleMutex::check(int rc, const char* message, int exitStatus) {
  if (rc != 0) failAndExit(message, exitStatus);
}

// A POSIX parent sees only the low eight bits of the status: -21 arrives as 235.
void DleMutex::failAndExit(const char* message, int exitStatus) {
  dleError("%s", message);
  // The guarded state is unknown now: end at once, without running destructors or handlers.
  std::_Exit(exitStatus);
}

}  // namespace hfq

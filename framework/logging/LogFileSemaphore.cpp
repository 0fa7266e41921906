#include "framework/logging/LogFileSemaphore.h"

#include "framework/logging/LogTimings.h"

namespace ruxe {
namespace {

constexpr int kAttachIndex = 0;
constexpr int kWriteLockIndex = 1;

kps::platform::SemaphoreSetLayout logFileLayout() {
  kps::platform::SemaphoreSetLayout layout;
  layout.initialValues = {0, 1};
  layout.attachIndex = kAttachIndex;
  // The write lock doubles as the guard: the last target removes the set while holding it.
  layout.guardIndex = kWriteLockIndex;
  // Undone on exit, so a writer that dies without detaching does not count as a user for ever
  // and the last living writer still removes the set.
  layout.attachUndo = true;
  layout.mode = 0666;
  layout.guardWaitMs = logTimings().writeLockWaitMs;
  return layout;
}

}  // namespace

LogFileSemaphore::~LogFileSemaphore() {
  // Nobody to tell about a failed detach here.
  (void)close();
}

bool LogFileSemaphore::open(const std::string& path, int projectId) {
  if (set_.attached()) return true;
  key_t key = 0;
  if (!kps::platform::semaphoreKeyForPath(path, projectId, key)) return false;
  return set_.attach(key, logFileLayout());
}

bool LogFileSemaphore::wait() { return waitWithin(logTimings().writeLockWaitMs); }

bool LogFileSemaphore::waitWithin(int timeoutMs) {
  return set_.adjustWithin(kWriteLockIndex, -1, true, timeoutMs);
}

void LogFileSemaphore::post() {
  // The result is not used: a failed give-back is undone by the system when the process ends.
  (void)set_.adjust(kWriteLockIndex, 1, true, true);
}

bool LogFileSemaphore::close() { return set_.detach(); }

}  // namespace ruxe

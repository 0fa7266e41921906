#pragma once
// The inter-process lock of one log file: a System V semaphore set keyed on the log file's path.
//
// Every process that writes the same path uses the same set. Semaphore 0 counts the attached
// targets (undone by the system for a process that ends without detaching); semaphore 1 is the
// write lock, 1 when free, taken and given back with undo on exit so that a writer that dies
// releases the file. The set is created exclusively and initialised by its creator alone, and
// removed by the last target that detaches, under the write lock (platform/SysVSemaphore). The
// set is mode 0666 because every user's processes write the console user's log; so no wait on it
// is unbounded (the log timings' writeLockWaitMs).
// Owned by its file target; one thread at a time uses it (the target serialises its own threads
// before taking the lock).

#include <string>

#include "platform/SysVSemaphore.h"

namespace ruxe {

// The project number of log file keys.
inline constexpr int kLogFileSemaphoreProjectId = 11;

class LogFileSemaphore {
 public:
  LogFileSemaphore() = default;
  // Detaches a still-attached set, as close() does.
  ~LogFileSemaphore();
  LogFileSemaphore(const LogFileSemaphore&) = delete;
  LogFileSemaphore& operator=(const LogFileSemaphore&) = delete;

  // Attaches to the set of (path, projectId), creating it when missing. True when attached;
  // already attached is success. The path must exist.
  [[nodiscard]] bool open(const std::string& path, int projectId);
  // Takes the write lock, waiting at most the log timings' writeLockWaitMs for it. False when
  // not attached, on failure or when the time ran out (timedOut() then tells so).
  [[nodiscard]] bool wait();
  // The same with a wait of at most timeoutMs (0: only when free at once).
  [[nodiscard]] bool waitWithin(int timeoutMs);
  bool timedOut() const { return set_.timedOut(); }
  // Gives the write lock back.
  void post();
  // Detaches; the last user removes the set. Not attached afterwards in every case; false when
  // the detach or the removal failed.
  bool close();

  bool attached() const { return set_.attached(); }
  // The set's identifier, -1 while not attached.
  int semId() const { return set_.id(); }

 private:
  kps::platform::SysVSemaphoreSet set_;
};

}  // namespace ruxe

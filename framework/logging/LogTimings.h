#pragma once
// The fixed timings of the log component, in one record. Unit tests shorten them through
// setLogTimingsForTesting; nothing else changes them. Any thread may read them.

#include <cstdint>

namespace ruxe {

struct LogTimings {
  // A log file's size is tested for rotation at the target's start and then at most this often
  // per process, so that a busy log does not pay a file-attribute query per line.
  std::int64_t rotationCheckIntervalSeconds = 900;
  // The longest a line waits for the file's write lock. The lock's set is shared with every
  // writer of the file, other users' processes included, so a holder that never gives it back
  // must not hang the writers: after this wait the line is written without the lock (and
  // counted), and until the lock is had again later lines do not wait for it at all. Long
  // enough for another writer's rotation (a copy of up to 50 MiB) to end.
  int writeLockWaitMs = 2000;
};

// The timings in force (the defaults above unless a test changed them).
LogTimings logTimings();

// Replaces the timings in force; for unit tests only.
void setLogTimingsForTesting(const LogTimings& timings);

}  // namespace ruxe

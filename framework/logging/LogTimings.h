#pragma once
// The fixed timings of the log component, in one record. Unit tests shorten them through
// setLogTimingsForTesting; nothing else changes them. Any thread may read them.

#include <cstdint>

namespace ruxe {

struct LogTimings {
  // A log file's size is tested for rotation at the target's start and then at most this often
  // per process, so that a busy log does not pay a file-attribute query per line.
  std::int64_t rotationCheckIntervalSeconds = 900;
};

// The timings in force (the defaults above unless a test changed them).
LogTimings logTimings();

// Replaces the timings in force; for unit tests only.
void setLogTimingsForTesting(const LogTimings& timings);

}  // namespace ruxe

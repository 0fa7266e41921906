#pragma once
// The fixed timings of zip extraction, in one record. Unit tests shorten them through
// setUnzipTimingsForTesting; nothing else changes them. Any thread may read them.

namespace ruxe {

struct UnzipTimings {
  // Opening a file for writing and creating a folder are tried this many times in all, with a
  // pause between tries, so that short-lived failures (another extraction creating the same
  // folders, a file briefly held open) do not fail an extraction.
  int createAttempts = 20;
  int retryPauseMs = 100;
};

// The timings in force (the defaults above unless a test changed them).
UnzipTimings unzipTimings();

// Replaces the timings in force; for unit tests only.
void setUnzipTimingsForTesting(const UnzipTimings& timings);

}  // namespace ruxe

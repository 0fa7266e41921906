#pragma once
// The fixed timings of the download engine in one record: ticks, waits, retry spacing, back-off
// ranges and hang detection. Every timed piece of the engine reads its value here, so unit tests
// can shorten them all through setDleTimingsForTesting (internal: never exported, never read from
// the environment).
//
// Thread rule: dleTimings() may be called from any thread; it returns a copy taken under a mutex.
// Tests change the timings before they start downloads.

#include <cstdint>

namespace hfq {

struct DleTimings {
  // Manager thread.
  std::uint32_t managerTickMs = 10;
  std::uint32_t pausedExtraSleepMs = 100;
  // Worker threads: sleep while idle or paused.
  std::uint32_t workerIdleSleepMs = 100;
  // Transport reads: one pass sleeps, then waits up to readSlicesPerPass slices for data.
  std::uint32_t readPassSleepMs = 10;
  std::uint32_t readSliceMs = 1000;
  std::uint32_t readSlicesPerPass = 10;
  // Wait for the two-byte range probe's data.
  std::uint32_t rangeProbeWaitMs = 6000;
  // Single requests (size HEAD, range probe): spacing, attempts and window.
  std::uint32_t singleRequestRetryDelayMs = 100;
  std::uint32_t singleRequestMaxAttempts = 5;
  std::uint32_t singleRequestWindowMs = 121000;
  // A single-stream download without data this long fails with a time-out.
  std::uint32_t singleStreamNoDataMs = 60000;
  // Minimum average rate of a transfer (one segment, or a single stream): a window of
  // lowSpeedWindowMs that brings fewer than lowSpeedBytesPerSecond on average ends the request
  // like a time-out (retried as one). 0 in either = no minimum.
  std::uint32_t lowSpeedBytesPerSecond = 1024;
  std::uint32_t lowSpeedWindowMs = 30000;
  // Hang detection: a busy thread idle this long has its job cancelled; this many cancellations
  // in a row raise the dead-connections error.
  std::uint32_t hangIdleSeconds = 101;
  std::uint32_t deadConnectionLimit = 100;
  // Temporary file creation (3 attempts) and extension (4 attempts): waits after each failure.
  std::uint32_t createRetryDelaysMs[2] = {500, 1000};
  std::uint32_t extendRetryDelaysMs[4] = {500, 1000, 1500, 2000};
  // FileHandler::open: wait between its two tries.
  std::uint32_t fileOpenRetryMs = 500;
  // After a dropped connection (HTTP -4).
  std::uint32_t droppedConnectionWaitMs = 700;
  // Back-off waits (seconds): first base + random % spread, then second base + random % spread.
  std::uint32_t backoffFirstBaseSeconds = 10;
  std::uint32_t backoffFirstSpreadSeconds = 5;
  std::uint32_t backoffSecondBaseSeconds = 30;
  std::uint32_t backoffSecondSpreadSeconds = 10;
  // closeStreams waits for a reader in slices.
  std::uint32_t closeStreamsSliceMs = 100;
  std::uint32_t closeStreamsMaxSlices = 18002;
  // Worker terminate: poll interval; force-terminate and give up after these many polls.
  std::uint32_t terminatePollMs = 10;
  std::uint32_t terminateForcePolls = 299;
  std::uint32_t terminateJoinPolls = 999;
  // Overall limit of one blocking HTTP exchange of the transport (size HEAD, ETag HEAD).
  std::uint32_t transportTimeoutMs = 60000;
  // Chunk memory waiting for the disk: the bound (bytes, kept beside the timings so that tests
  // lower it through the same setter) and the poll of a download job waiting under it.
  std::uint64_t chunkMemoryLimitBytes = 16ull << 20;
  std::uint32_t chunkMemoryPollMs = 10;  // longest wait between looks at the job's state
  // Finished segments' bytes after which their progress is made durable in the resume file (one
  // device sync for all of them; a crash repeats at most about this much). 0 = every segment.
  std::uint64_t progressFlushBytes = 64ull << 20;
  // Unit in which the engine's "seconds" waits (back-off, Retry-After) are slept; tests shorten
  // it so that a 10 s back-off takes 10 ms.
  std::uint32_t secondMs = 1000;
};

// The timings in force (the defaults above unless a test changed them).
DleTimings dleTimings();

// Internal: replaces the timings (tests only).
void setDleTimingsForTesting(const DleTimings& timings);
// Internal: back to the defaults.
void resetDleTimingsForTesting();

// The steady clock in milliseconds, for elapsed times and deadlines.
std::uint64_t dleNowMs();
// Sleeps the calling thread for `ms` milliseconds.
void dleSleepMs(std::uint64_t ms);

}  // namespace hfq

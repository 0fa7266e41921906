/*
 * Holds the process-wide timing record behind a getter and two test setters, and supplies the
 * millisecond clock and sleep for timed code.
 */
#include "download_engine/DleTimings.h"

#include <chrono>
#include <thread>

#include "framework/util/TimingRecord.h"

namespace hfq {
namespace {

ruxe::TimingRecord<DleTimings>& timingRecord() {
  static ruxe::TimingRecord<DleTimings> record;
  return record;
}

}  // namespace

DleTimings dleTimings() { return timingRecord().get(); }

void setDleTimingsForTesting(const DleTimings& timings) { timingRecord().set(timings); }

// A value-initialised DleTimings carries the header's member defaults.
void resetDleTimingsForTesting() { setDleTimingsForTesting(DleTimings{}); }

// Only differences between two results mean anything; wall-clock changes do not affect them.
std::uint64_t dleNowMs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void dleSleepMs(std::uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace hfq

/*
 * Keeps one process-wide timing record, built on first use, which the getter copies out and the
 * two test setters replace as a whole.
 */
#include "download_engine/DleTiming.h"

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

void resetDleTimingsForTesting() { setDleTimingsForTesting(DleTimings{}); }

}  // namespace hfq

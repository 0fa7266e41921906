/*
 * Keeps the timing record in a function-local static, so it is constructed on first use, whichever
 * function is called first.
 */
#include "database/KPSSqliteTiming.h"

#include "framework/util/TimingRecord.h"

namespace kps {
namespace {

ruxe::TimingRecord<KPSSqliteTiming>& timingRecord() {
  static ruxe::TimingRecord<KPSSqliteTiming> record;
  return record;
}

}  // namespace

KPSSqliteTiming kpsSqliteTiming() { return timingRecord().get(); }

void setKPSSqliteTimingForTesting(const KPSSqliteTiming& timing) { timingRecord().set(timing); }

}  // namespace kps

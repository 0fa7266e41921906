/*
 * Keeps one process-wide record of the log timings, made on first use, for logTimings and
 * setLogTimingsForTesting to share.
 */
#include "framework/logging/LogTimings.h"

#include "framework/util/TimingRecord.h"

namespace ruxe {
namespace {

TimingRecord<LogTimings>& timingRecord() {
  static TimingRecord<LogTimings> record;
  return record;
}

}  // namespace

LogTimings logTimings() { return timingRecord().get(); }

void setLogTimingsForTesting(const LogTimings& timings) { timingRecord().set(timings); }

}  // namespace ruxe

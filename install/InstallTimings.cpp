/*
 * Keeps one shared record of the utilities' waits, built on first use; callers get a snapshot that
 * later changes don't alter.
 */
#include "install/InstallTimings.h"

#include "framework/util/TimingRecord.h"

namespace kps {
namespace {

ruxe::TimingRecord<InstallTimings>& timingRecord() {
  static ruxe::TimingRecord<InstallTimings> record;
  return record;
}

}  // namespace

InstallTimings installTimings() { return timingRecord().get(); }

void setInstallTimingsForTesting(const InstallTimings& timings) { timingRecord().set(timings); }

}  // namespace kps

/*
 * Holds one process-wide timing record behind the getter and the test setter; readers receive a
 * copy of the values.
 */
#include "install/InstallTiming.h"

#include "framework/util/TimingRecord.h"

namespace kps {
namespace {

ruxe::TimingRecord<InstallTiming>& store() {
  static ruxe::TimingRecord<InstallTiming> record;
  return record;
}

}  // namespace

InstallTiming installTiming() { return store().get(); }

void setInstallTimingForTesting(const InstallTiming& timing) { store().set(timing); }

}  // namespace kps

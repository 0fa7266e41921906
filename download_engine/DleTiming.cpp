#include "download_engine/DleTiming.h"

#include <mutex>

namespace hfq {
namespace {

std::mutex& timingsMutex() {
  static std::mutex mutex;
  return mutex;
}

DleTimings& timingsSlot() {
  static DleTimings timings;
  return timings;
}

}  // namespace

DleTimings dleTimings() {
  std::lock_guard<std::mutex> guard(timingsMutex());
  return timingsSlot();
}

void setDleTimingsForTesting(const DleTimings& timings) {
  std::lock_guard<std::mutex> guard(timingsMutex());
  timingsSlot() = timings;
}

void resetDleTimingsForTesting() { setDleTimingsForTesting(DleTimings{}); }

}  // namespace hfq

#include "database/KPSSqliteTiming.h"

#include <mutex>

namespace kps {
namespace {

std::mutex& timingMutex() {
  static std::mutex mutex;
  return mutex;
}

KPSSqliteTiming& timingStore() {
  static KPSSqliteTiming timing;
  return timing;
}

}  // namespace

KPSSqliteTiming kpsSqliteTiming() {
  std::lock_guard<std::mutex> lock(timingMutex());
  return timingStore();
}

void setKPSSqliteTimingForTesting(const KPSSqliteTiming& timing) {
  std::lock_guard<std::mutex> lock(timingMutex());
  timingStore() = timing;
}

}  // namespace kps

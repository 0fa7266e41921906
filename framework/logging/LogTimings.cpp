#include "framework/logging/LogTimings.h"

#include <atomic>

namespace ruxe {
namespace {

std::atomic<std::int64_t>& rotationCheckInterval() {
  static std::atomic<std::int64_t> value{LogTimings{}.rotationCheckIntervalSeconds};
  return value;
}

}  // namespace

LogTimings logTimings() {
  LogTimings timings;
  timings.rotationCheckIntervalSeconds = rotationCheckInterval().load();
  return timings;
}

void setLogTimingsForTesting(const LogTimings& timings) {
  rotationCheckInterval().store(timings.rotationCheckIntervalSeconds);
}

}  // namespace ruxe

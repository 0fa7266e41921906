/*
 * Holds one process-wide timings record, which the getter and the setter reach under the same
 * mutex.
 */
#include "workflows/WorkflowTimings.h"

#include <mutex>

namespace kps {
namespace {

std::mutex& timingsMutex() {
  static std::mutex mutex;
  return mutex;
}

WorkflowTimings& current() {
  static WorkflowTimings timings;
  return timings;
}

}  // namespace

WorkflowTimings workflowTimings() {
  std::lock_guard<std::mutex> guard(timingsMutex());
  // The copy is made before the guard unlocks, so callers keep a consistent snapshot.
  return current();
}

void setWorkflowTimingsForTesting(const WorkflowTimings& timings) {
  std::lock_guard<std::mutex> guard(timingsMutex());
  current() = timings;
}

}  // namespace kps

/*
 * Pausing, resuming and stopping only rewrite the atomic state word; nothing here waits for a
 * running job, which reacts when it next reads the state.
 */
#include "download_engine/BaseJob.h"

#include "download_engine/DleLog.h"

namespace hfq {
namespace {
bool stoppedOrStopping(JobState state) {
  return state == JobState::kStopRequested || state == JobState::kStopped ||
         state == JobState::kDone;
}
}  // namespace

bool BaseJob::pauseJob() {
  const JobState current = state_.load();
  if (stoppedOrStopping(current)) {
    dleInfo("BaseJob::pauseJob: job is either stopped or getting stopped");
    return false;
  }
  // Only a running job gets a request to pause; other states that pass the check, kError and
  // kBackoff included, become kReady.
  state_.store(current == JobState::kRunning ? JobState::kPauseRequested : JobState::kReady);
  return true;
}

bool BaseJob::resumeJob() {
  if (stoppedOrStopping(state_.load())) {
    dleInfo("BaseJob::resumeJob : job is either stopped or getting stopped");
    return false;
  }
  state_.store(JobState::kRunning);
  return true;
}

bool BaseJob::stopJob() {
  const JobState current = state_.load();
  // A finished job becomes kStopped directly; kError still passes through kStopRequested.
  state_.store(current == JobState::kStopped || current == JobState::kDone
                   ? JobState::kStopped
                   : JobState::kStopRequested);
  return true;
}

}  // namespace hfq

#pragma once
// The workflow waits of the staged-update suites, shortened: download polls, the wait for the
// application to quit and the pause before the installation.

#include "workflows/WorkflowTimings.h"

namespace kpstest {

inline void shortenWorkflowWaits() {
  kps::WorkflowTimings timings;
  timings.downloadPollMs = 50;
  timings.applicationPollMs = 20;
  timings.applicationPolls = 10;
  timings.applicationMinimumPolls = 3;
  timings.killPassPauseMs = 10;
  timings.beforeInstallMs = 0;
  kps::setWorkflowTimingsForTesting(timings);
}

}  // namespace kpstest

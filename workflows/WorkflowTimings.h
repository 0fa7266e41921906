#pragma once
// The fixed waits of the workflow drivers and the application downloader, in one record. Tests
// shorten them through setWorkflowTimingsForTesting; everything else reads workflowTimings().
//
// Thread rule: read on the workflow's thread; the setter is for tests and runs before a workflow.

namespace kps {

struct WorkflowTimings {
  // Pause before each pass over the running downloads, and between two asks of a client that
  // answered "pause" after the downloads ended.
  int downloadPollMs = 500;
  // A download paused by a retryable error (or waiting for proxy credentials) while nothing else
  // runs: how long the client may leave it there (no callback, or answers that neither resume nor
  // cancel) before the download ends with the error's status.
  int retryablePauseLimitMs = 5 * 60 * 1000;
  // Pause before the installation starts.
  int beforeInstallMs = 300;
  // Staged update: one poll of the desktop application, the number of polls, and the shortest
  // wait before the swap (in polls).
  int applicationPollMs = 1000;
  int applicationPolls = 120;
  int applicationMinimumPolls = 60;
  // Between two kill passes on the processes that hold a staged set's target folder.
  int killPassPauseMs = 500;
};

WorkflowTimings workflowTimings();
void setWorkflowTimingsForTesting(const WorkflowTimings& timings);

}  // namespace kps

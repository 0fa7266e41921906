#pragma once
// Fixed waits of the installation engine's utilities, in one record. The engine reads them through
// installTimings() at the start of each wait; unit tests shorten them with
// setInstallTimingsForTesting (internal, never exported). Any thread may read.

namespace kps {

struct InstallTimings {
  // Slice in which the asynchronous folder copy waits for its item and delivers its callbacks.
  int copySliceMs = 200;
  // A bound on one item of the asynchronous copy, so a copy that never reports cannot hang the
  // install: the item is cancelled and the copy fails.
  int copyItemLimitMs = 60 * 60 * 1000;
  // Waits for the installer family's programs to release their semaphore slots after a
  // notification: the whole wait, its slice, and the extra wait after the notifiers were ended.
  int notificationWaitMs = 30 * 1000;
  int notificationSliceMs = 500;
  int notifierKillWaitMs = 2 * 1000;
  // The wait for the desktop application's processes to end after they were signalled.
  int siblingEndChecks = 10;
  int siblingEndCheckMs = 1000;
  // A modifier, started as the console user or with the caller's rights: how long it may run
  // before it is ended (generous: modifiers do real work), the poll while it runs, and the
  // attempts to end it and the pause between them.
  int modifierRunLimitMs = 10 * 60 * 1000;
  int modifierPollMs = 100;
  int modifierKillAttempts = 6;
  int modifierKillRetryMs = 500;
  // Pause before the second start of a modifier that failed with the caller's rights.
  int modifierRetryMs = 500;
  // Started helper tool: how long to wait for it to show that it runs (its exec succeeded).
  int helperStartWaitMs = 2 * 1000;
  // Installation lock: pause between two questions to another installer's client and between
  // two checks whether the desktop application has quit; the checks after it was asked to quit
  // (about 30.5 s); the longest time the client is asked, round after round, while another
  // instance keeps running (then the pending status is returned as if the client had
  // cancelled).
  int lockPollMs = 500;
  int closeAppPolls = 61;
  int lockWaitLimitMs = 10 * 60 * 1000;
  // Pause before the second attempt to end the installer application's related processes.
  int forceKillRetryMs = 500;
  // Cleaner tools: the poll while waiting for other installers to finish (their deployment locks
  // and the installation locks), how often the installer application's installation lock is
  // polled (120 polls: one minute), and a bound on each deployment-lock wait, which another
  // installer could otherwise stretch for ever.
  int otherInstallersPollMs = 500;
  int installationLockPolls = 120;
  int deploymentLockWaitMs = 10 * 60 * 1000;
  // The older installer's product database: how long a query waits for another process that
  // writes the file.
  int pdbBusyTimeoutMs = 2000;
  // The lock of a package-set folder that every writer of the folder holds: how long a second
  // writer waits for it before it gives up with "another installation running", and the poll in
  // that wait.
  int folderLockWaitMs = 60 * 1000;
  int folderLockPollMs = 50;
};

InstallTimings installTimings();
void setInstallTimingsForTesting(const InstallTimings& timings);

}  // namespace kps

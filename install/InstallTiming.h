#pragma once
// Fixed waits of the installation engine, in one record. Production code reads them through
// installTiming(); unit tests shorten them with setInstallTimingForTesting. Any thread may read.

namespace kps {

struct InstallTiming {
  // Pause between two questions to another installer's client, and between two checks whether
  // the desktop application has quit.
  int lockPollMs = 500;
  // Checks whether the desktop application has quit after it was asked to (about 30.5 s).
  int closeAppPolls = 61;
  // Longest time the client is asked, round after round, while another instance keeps running;
  // then the pending status is returned as if the client had cancelled.
  int lockWaitLimitMs = 10 * 60 * 1000;
  // Pause before the second attempt to end the installer application's related processes.
  int forceKillRetryMs = 500;
};

InstallTiming installTiming();
void setInstallTimingForTesting(const InstallTiming& timing);

}  // namespace kps

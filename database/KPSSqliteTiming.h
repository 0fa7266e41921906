#pragma once
// Fixed waits of the package-database layer, in one record. Production code reads them through
// kpsSqliteTiming(); unit tests shorten them with setKPSSqliteTimingForTesting before they open
// any connection. Any thread may read; the setter is for tests only.

namespace kps {

struct KPSSqliteTiming {
  // How long SQLite's busy handler waits inside one call for another connection's lock.
  int busyTimeoutMs = 1000;
  // Pause between two closes that ended in SQLITE_BUSY.
  int closeRetryDelayMs = 500;
  // Step of the wait for the folder's use mark while a closing connection holds it exclusively
  // (the wait itself is bounded by busyTimeoutMs).
  int useMarkPollMs = 5;
};

KPSSqliteTiming kpsSqliteTiming();
void setKPSSqliteTimingForTesting(const KPSSqliteTiming& timing);

}  // namespace kps

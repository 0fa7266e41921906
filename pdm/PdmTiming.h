#pragma once
// The fixed waits and bounds of the package download manager in one record, and the internal
// test hooks of the subsystem. Unit tests shorten them through setPdmTimingsForTesting
// (internal: never exported, never read from the environment).
//
// Thread rule: pdmTimings() may be called from any thread; tests change the record before they
// start instances.

#include <cstdint>
#include <functional>
#include <string>

namespace velmo::PackageDownloadManager {

struct PdmTimings {
  // The manager thread visits the current step once per tick, after a first wait of this long.
  std::uint32_t managerTickMs = 100;
  std::uint32_t managerFirstWaitMs = 100;
  // The small files (manifest and validation data): largest size, as downloaded and once
  // inflated, and the longest a download of one may run (counted afresh on each start or
  // resume). Past either the instance fails.
  std::uint64_t smallFileMaxBytes = 4ull << 20;
  std::uint32_t smallFileDeadlineMs = 180000;
};

PdmTimings pdmTimings();
void setPdmTimingsForTesting(const PdmTimings& timings);
void resetPdmTimingsForTesting();

// Internal: the source of the UUID texts that name temporary folders (mount points and the
// download folder). Empty function = the framework's CSPRNG UUID. Tests use it to make a name
// collide with something planted in the temporary folder.
void setUuidSourceForTesting(std::function<bool(std::string&)> source);
[[nodiscard]] bool makeUuid(std::string& out);

}  // namespace velmo::PackageDownloadManager

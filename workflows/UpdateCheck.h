#pragma once
// The self-update check behind the export kps_selfUpdateCheck, over the model's update check
// (ApplicationDownloadInfo::checkForUpdates).
//
// Runs on the caller's thread; keeps nothing between calls. The package databases are opened
// and closed within the step of their set.

namespace kps {

// Indexes of the three flags that selfUpdateCheck writes.
inline constexpr int kSelfUpdateFlagAvailable = 0;
inline constexpr int kSelfUpdateFlagMandatory = 1;
inline constexpr int kSelfUpdateFlagRestart = 2;
inline constexpr int kSelfUpdateFlagCount = 3;

// Runs the update check read-only on the description text and writes update available,
// mandatory and restart required (1 or 0) into flags[0..2], also when the check failed. True
// exactly when the check ran. A null flags pointer writes nothing and answers false; a null
// text answers false with all three flags 0.
[[nodiscard]] bool selfUpdateCheck(const char* applicationInfoXml, unsigned char* flags) noexcept;

}  // namespace kps

#pragma once
// The sync into the installer application's common-files folder: a given package-database
// folder, or the console user's per-user package folder, merged into it under the installer
// application's installation lock, with the notifiers that run from it ended first. When the
// process runs as root the sync is privileged (see FolderSync.h: every package verified against
// its signature, copies root's without set-user-ID or set-group-ID bits before any modifier
// runs), and after success the maker's "RUXE" folder and the common-files folder are given to
// root. An empty path is the per-user folder. Runs on the caller's thread.

#include "core/KPSStatus.h"
#include "platform/Env.h"

namespace kps {

// 0 nothing to sync or synced; 1 a folder not resolved; 44 the maker's folder not made; the
// lock's status (81, 82, 1); 85 notifiers not ended; otherwise the sync's status.
[[nodiscard]] KPSStatus syncFromPathToSFZ(const char* fromPath,
                                          platform::Env& env = platform::defaultEnv());
// The per-user folder: 1 when its path cannot be resolved, else syncFromPathToSFZ on it.
[[nodiscard]] KPSStatus syncMRBToSFZ(platform::Env& env = platform::defaultEnv());

}  // namespace kps

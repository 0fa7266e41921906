#pragma once
// Whether products still use the installer application, and the start of its removal tool when
// none does. Older products are the payloads of the older installer's product database (read
// only, ProductDatabase.h); newer ones leave a ".vqlref" entry in the folder "VQLRefs" of the
// support folder. Any doubt counts as use: the removal tool starts only when both kinds of
// product are known to be absent, and only when it passes the trust check of the process
// utilities (owned by root or the process's user, not writable by group or others, the same for
// its folder). The tool is not waited for.
//
// Logs under "KPS-Uninstall". Runs on the caller's thread.

#include <cstdint>

#include "platform/Env.h"

namespace kps {

// The removal tool below the installer application's folder, and the references folder below
// the support folder.
inline constexpr const char* kRemoveVQLToolPath = "core/RemoveVQL";
inline constexpr const char* kVQLRefsSuffix = "/VelmoQuillet/VQLRefs/";

// Results of isVQLUsedByProducts and launchRemoveVQLIfUnused.
inline constexpr int kVQLUsed = 1;
inline constexpr int kVQLUnused = 0;
inline constexpr int kVQLUseUnknown = -1;
inline constexpr int kRemoveVQLNotStarted = -6;

// flag := 1 when the older installer has a payload, 0 when it has none or no database. False when
// the database exists but cannot be opened or listed.
[[nodiscard]] bool getWispProductCount(int& flag, platform::Env& env = platform::defaultEnv());
// flag := 1 when "VQLRefs" holds an entry ending in ".vqlref", 0 when none or no folder. False
// when the folder cannot be resolved or read.
[[nodiscard]] bool getNonWispProductCount(int& flag);
// 1 used, 0 not used, -1 not determined.
[[nodiscard]] int isVQLUsedByProducts(platform::Env& env = platform::defaultEnv());
// 0 the removal tool was started; 1 still used; -1 use not determined; -6 the installer
// application's folder not resolved or the tool not started.
[[nodiscard]] int launchRemoveVQLIfUnused(platform::Env& env = platform::defaultEnv());

// The removal behind kps_uninstallVQLUsingVQLCleanerTool: logs its start, then
// launchRemoveVQLIfUnused.
[[nodiscard]] int uninstallVQLUsingVQLCleanerTool(platform::Env& env = platform::defaultEnv());

}  // namespace kps

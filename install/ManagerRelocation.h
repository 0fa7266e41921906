#pragma once
// Moves an installer application left in its old folder ("TKApp" of the framework's folder in the
// local Application Support folder) to its current place in the Utilities folder and leaves a
// symbolic link at the old place, so paths written down earlier still lead to it. Any number of
// calls is safe: once the old place is a link there is nothing to do.
//
// Two repairs beyond the plain move: when the move fails, what the new place held before is put
// back from its backup; and when an earlier call moved the application but could not make the
// link, the next call makes it. That call is told by the marker file it left beside the old
// place (set before the move, cleared once linked), so a system that never had an old folder
// (the application only at its new place) is left untouched.
// Every change on disk goes through the Env given last. Logs under "KPS". Caller's thread.

#include "platform/Env.h"

namespace kps {

inline constexpr int kRelocationDone = 0;
inline constexpr int kRelocationFailed = 1;

// 0 when moved and linked or nothing had to be done; 1 on any failure.
[[nodiscard]] int moveVQLFromOldLocationToAppUtilitiesIfRequired(
    platform::Env& env = platform::defaultEnv());

}  // namespace kps

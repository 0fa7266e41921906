#pragma once
// The running program's own executable, for the program-path folder ids and for finding the
// stand-in tools beside the library. Any thread may call; nothing blocks.

#include <string>
#include <vector>

namespace kps::platform {

// The real path of the executable of this process (/proc/self/exe, " (deleted)" stripped).
// False, out untouched, when it cannot be read.
[[nodiscard]] bool selfExecutablePath(std::string& out);

// The executable of the running program on the simulated machine: KPS_PROGRAM_PATH mapped under
// the root when set, else selfExecutablePath. False, out untouched, when neither is known.
[[nodiscard]] bool programExecutablePath(std::string& out);

// The arguments this process was started with, argv[0] first (/proc/self/cmdline). False, out
// untouched, when they cannot be read.
[[nodiscard]] bool selfArguments(std::vector<std::string>& out);

}  // namespace kps::platform

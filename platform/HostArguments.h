#pragma once
// The host process's own command-line arguments, program path first.
//
// Read from /proc/self/cmdline on each call. Tests give their own list through
// setHostArgumentsForTesting, so what the library does with the host's options (skip properties,
// switches of the installation engine) can be tested without starting a new process.
// Any thread may call; the calls take a process-local mutex for the test list only.

#include <optional>
#include <string>
#include <vector>

namespace kps::platform {

// The arguments of the running process (the first is the program's path), or the list given to
// setHostArgumentsForTesting. Empty when the argument list cannot be read.
std::vector<std::string> hostArguments();

// Internal test hook: hostArguments returns arguments from now on; std::nullopt restores the
// real list.
void setHostArgumentsForTesting(std::optional<std::vector<std::string>> arguments);

}  // namespace kps::platform

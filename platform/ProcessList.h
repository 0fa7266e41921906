#pragma once
// The process table of the machine, read from /proc: process ids, effective user ids and
// executable paths. Used by framework/util/ProcessUtils. A process that ends while the table is
// read simply drops out. Any thread may call; nothing blocks beyond reading /proc.

#include <sys/types.h>

#include <string>
#include <vector>

namespace kps::platform {

struct ProcessRecord {
  pid_t pid = 0;
  uid_t euid = 0;
};

// Every process, in ascending pid order. False when /proc cannot be listed; out is then untouched.
[[nodiscard]] bool listProcesses(std::vector<ProcessRecord>& out);

// The executable path of pid (" (deleted)" stripped). False, out untouched, when it cannot be
// read: the process is gone, a zombie, a kernel thread, or another user's while we are not root.
[[nodiscard]] bool processExecutablePath(pid_t pid, std::string& out);

// The target of a /proc executable link such as "/proc/self/exe" (" (deleted)" stripped). False,
// out untouched, when the link cannot be read.
[[nodiscard]] bool executableLinkTarget(const char* link, std::string& out);

}  // namespace kps::platform

#pragma once
// ProcessUtils: the framework's free functions for other processes: starting a program (as an
// application or a plain child, optionally waiting for its exit status), starting one as the
// console user, and finding, counting and ending processes by executable name, path and owner.
//
// Used by the repair workflow and the installation engine. Convention: results as flags or
// counts, out-parameters, an optional logger (not owned) last; lines go through
// logger->log(level, "", "ProcessUtils", ...). The process-table calls log nothing.
// Safety rules kept here:
//  - programs start from an argument vector, never a shell text;
//  - a program started as the console user runs with that user's real and effective ids and
//    groups (dropped in the child); when the drop cannot be made it is not started at all;
//  - nothing switches the effective user of the calling process;
//  - ending processes never ends the calling process, and a path prefix matches whole path
//    components only ("/a/b" matches "/a/b/x", never "/a/bc").
// Thread rule: no shared state; any thread may call. A call with wait blocks until the child ends.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ruxe {

class AbstractLogger;

namespace ProcessUtils {

// Locked file -> the processes that hold it.
using LockedFilesMap = std::map<std::string, std::vector<std::string>>;

// Starts the program at path with args (argv[0] is path). False without a log line for an empty
// path or nothing at path; false when the program cannot be started (not executable, for
// example). asApplication: an application bundle (".app" folder) runs its executable
// "Contents/MacOS/<name>"; the start is asynchronous and exitStatus is never written. Otherwise,
// with wait, blocks until the child exits and writes its exit code (128 + signal number for a
// child ended by a signal) to *exitStatus when not null. The two pointers without names are
// ignored.
[[nodiscard]] bool launchProcess(const std::string& path, const std::vector<std::string>& args,
                                 void* unused, bool wait, std::int64_t* exitStatus,
                                 bool asApplication, int* unused2,
                                 AbstractLogger* logger = nullptr);

// launchProcess with the child running as the console user (groups, real and effective ids).
// False, nothing started, when there is no usable console user ("loginwindow" counts as none) or
// the privileges cannot be dropped.
[[nodiscard]] bool launchProcessAsConsoleUser(const std::string& path,
                                              const std::vector<std::string>& args, void* unused,
                                              bool wait, std::int64_t* exitStatus,
                                              bool asApplication, AbstractLogger* logger = nullptr);

// out = the executable path of the process; emptied first, empty on failure.
[[nodiscard]] bool getProcessPath(pid_t pid, std::string& out);

// Nothing to find on this platform: leaves out empty and returns true.
bool getLockedFilesWithProcesses(const std::string& path, LockedFilesMap& out);

// True when name ends with ".app" (case-sensitive).
[[nodiscard]] bool isAppBundleName(const std::string& name);

// Ends (SIGKILL) every process whose executable's last component is name (unless byPathOnly),
// whose executable lies under pathPrefix (when not empty) and whose owner is userName (when not
// empty). Returns how many matched, or -1 when the table cannot be read or any kill failed
// (*lastFailed, when not null, then names the last that failed). byPathOnly with an empty prefix
// returns 0 without reading the table. The calling process is never matched.
[[nodiscard]] int killProcesses(const std::string& name, std::string* lastFailed,
                                const std::string& pathPrefix, bool byPathOnly,
                                const std::string& userName, AbstractLogger* logger = nullptr);

// killProcesses without lastFailed.
[[nodiscard]] int killMatchingProcesses(const std::string& name, const std::string& pathPrefix,
                                        bool byPathOnly, const std::string& userName,
                                        AbstractLogger* logger = nullptr);

// The number of running processes whose executable name equals nameOrPattern ignoring case (or,
// for a name ending in ".app", whose path contains it), or with asPattern whose name the regular
// expression finds ignoring case; only userName's when not empty. 0 when the table cannot be read.
[[nodiscard]] int countRunningProcesses(const std::string& nameOrPattern, bool asPattern,
                                        const std::string& userName,
                                        AbstractLogger* logger = nullptr);

}  // namespace ProcessUtils
}  // namespace ruxe

#pragma once
// Small file, path and time functions of the log component, used by the file target
// (LogTargetDefault) for its lines, its markers, its folders and its rotation.
//
// Paths are texts. A boolean result is true on success, and a failing function leaves its
// output unchanged. Nothing here logs (it is what the logger is built on). Any thread may call
// these functions; the folder functions touch the file system as stated.

#include <sys/time.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ruxe {

// Mode of the console user's "Library" and "Library/Logs" folders.
inline constexpr mode_t kLogsFolderMode = 0700;
// Mode of the log folders below "Library/Logs" ("Cirrova", "Cirrova/VCA"): the console user
// owns them and the installer writes as root, so nobody else needs to write there.
inline constexpr mode_t kLogFolderMode = 0755;
// Mode of a new log file: every process of the console user and the installer append to it.
inline constexpr mode_t kLogFileMode = 0666;

// The current time of day in seconds and microseconds.
void logGetTimeOfDay(timeval& out);
// "%Y-%m-%d" of the local date of now plus dayOffset days.
[[nodiscard]] bool logGetDateText(std::string& out, int dayOffset);
// "%Y-%m-%d %H-%M-%S" of the local time now.
[[nodiscard]] bool logGetStampText(std::string& out);

// Fills buffer with format and args, at most size - 2 characters and a terminating zero; with
// args null it writes nothing and returns 0. Returns the count written.
int logFormatMessage(char* buffer, std::size_t size, const char* format, va_list* args);
// The whole formatted text, without a length limit; empty for a null format or args.
std::string logFormatText(const char* format, va_list* args);

// The console user's log folder "<home>/Library/Logs", creating "Library" and "Library/Logs"
// (mode 0700, given to the console user) when missing. Folders are created and checked without
// following symbolic links: a component that is a link or not a folder is a failure.
[[nodiscard]] bool logGetLogsFolder(std::string& out);
// The console user's home folder, created when missing.
[[nodiscard]] bool logGetConsoleUserHome(std::string& out);
// The home folder of the user the process runs as.
[[nodiscard]] bool logGetHomeFolder(std::string& out);

// Creates the folders of path below base (which must exist) with the given mode, one component
// at a time without following symbolic links, giving the folders it creates to owner/group when
// those are not -1. Existing components must be folders (not links). True when every component
// is a folder afterwards.
[[nodiscard]] bool logCreateFolderBelow(const std::string& base, const std::string& relative,
                                        mode_t mode, uid_t owner, gid_t group);

// Opens the folder relative below base (which may be reached through links) without following a
// link in any component of relative. The descriptor (O_DIRECTORY, close-on-exec; the caller
// closes it), or -1.
int logOpenFolderBelow(const std::string& base, const std::string& relative);

// Appends the names of the entries of the open folder (without "." and ".."), in byte order; the
// descriptor stays open and its own position is untouched. False when it cannot be read.
[[nodiscard]] bool logListFolder(int folder, std::vector<std::string>& names);

// Removes the last path component's extension and appends "." + extension.
[[nodiscard]] bool logReplacePathExtension(std::string& path, const std::string& extension);
// Appends "/" + component (one separator).
[[nodiscard]] bool logAppendPathComponent(std::string& path, const std::string& component);
// Removes the last path component.
[[nodiscard]] bool logDeleteLastPathComponent(std::string& path);
// Creates the folder with all missing parent folders (mode 0755).
[[nodiscard]] bool logCreateFolder(const std::string& path);
// The path exists and is a regular file (a symbolic link is not followed).
bool logFileExists(const std::string& path);
// The path exists and is a folder (a symbolic link is not followed).
bool logFolderExists(const std::string& path);
// The name holds no folder part.
bool logIsPlainFileName(const std::string& name);
// The size of the regular file at path (a symbolic link is not followed).
[[nodiscard]] bool logGetFileSize(const std::string& path, std::uint64_t& out);
// Appends "." + extension.
[[nodiscard]] bool logAppendPathExtension(std::string& path, const std::string& extension);
// The text after the last "." of the last path component; out unchanged when there is none.
void logGetPathExtension(const std::string& path, std::string& out);
// Removes the last path component's extension.
[[nodiscard]] bool logDeletePathExtension(std::string& path);
// The operating system's version; always true.
bool logGetOSVersion(int& major, int& minor, int& patch);
// The last path component.
[[nodiscard]] bool logGetBaseName(const std::string& path, std::string& out);

// Copies source to a new file destination (created exclusively, never through a link). Every
// write is checked, the copy is synced and its size compared with the source's before it counts;
// a failed copy removes what it made. Runs of zero bytes are left as holes.
[[nodiscard]] bool logCopyFile(const std::string& source, const std::string& destination);
// The same for two names in the folder open as the descriptor folder.
[[nodiscard]] bool logCopyFileAt(int folder, const std::string& source,
                                 const std::string& destination);
// path = path less its extension + " " + logGetStampText + "." + extension. Always true.
bool logMakeBackupName(std::string& path);

}  // namespace ruxe

#pragma once
// The download engine's file-system utilities: create, size, delete, rename and test files and
// folders, write a whole file atomically, find home folders and check free space and quota.
//
// Each answers false on failure, leaves the named log line in the engine's log and, where it takes
// `err`, writes the system error number there. They hold no state; any thread may call them.
// Nothing here follows a symbolic link when it removes a tree, and nothing switches users.

#include <cstddef>
#include <cstdint>
#include <string>

namespace hfq {

// Creates an empty file (an existing one is emptied). err = errno on failure.
[[nodiscard]] bool util_CreateFile(const std::string& path, std::uint64_t* err);
// Sets a file's length (extends with zero bytes or cuts). A file that cannot be opened for writing
// answers true (the following open fails instead). On a failure to resize: err = the disk-check
// code for `length` bytes, the file is deleted, false.
[[nodiscard]] bool util_TruncateFile(const std::string& path, std::uint64_t* err,
                                     std::uint64_t length);
// Removes a file; a missing file counts as deleted. A null or empty path: err = -80 (as unsigned).
[[nodiscard]] bool deleteFile(const char* path, std::uint64_t* err);
// Moves `from` to `to`; fails (err = EEXIST) when `to` exists, never replaces it.
[[nodiscard]] bool renameFile(const char* to, const char* from, std::uint64_t* err);
// Writes the bytes in one atomic step (a temporary file in the same folder, synced, renamed).
[[nodiscard]] bool util_WriteDataToFile(const std::string& path, const std::string& bytes);
// Existence of a file or folder.
[[nodiscard]] bool util_FileExists(const std::string& path);
// Existence of the path (a file counts too).
[[nodiscard]] bool util_DirectoryExists(const std::string& path);
// Creates the folder with its intermediate folders (mode 0755 before umask). err = errno.
[[nodiscard]] bool util_CreateDirectory(const std::string& path, std::uint64_t* err);
// Removes the folder with everything in it, without following symbolic links.
[[nodiscard]] bool util_RemoveDirectory(const std::string& path, std::uint64_t* err);

// Quota answers: no quota (0), a remaining quota in *remaining (1), a query error (-1).
inline constexpr int kQuotaNone = 0;
inline constexpr int kQuotaActive = 1;
inline constexpr int kQuotaError = -1;
// The effective user's remaining disk quota on the path's volume.
[[nodiscard]] int util_GetQuotaSize(const std::string& path, std::uint64_t* remaining);
// True when the quota (if any) and the volume both have more than `needed` bytes free; *out = 0.
[[nodiscard]] bool util_CheckAvailableDiskSpace(const std::string& path, std::uint64_t needed,
                                                std::uint64_t* out);

// Home folder of the effective user ("<root>/Users/<name>"); true.
bool util_GetHomeFolder(std::string* out);
// Home folder of the console user, from its passwd entry (no change of user ids); true. Empty
// when no console user is known.
bool util_GetConsoleUserHomeFolder(std::string* out);

// Reads the decimal digits of `text` from *pos on (none is 0) and moves *pos past them. False when
// the number does not fit in 64 bits (*value is then the largest value): numbers from the network
// and from files never wrap.
[[nodiscard]] bool util_ReadDecimal(const std::string& text, std::size_t* pos,
                                    std::uint64_t* value);
// out = the decimal number of the text's leading digits (0 when none, or when it overflows).
void util_StringToInteger(const std::string& text, std::uint64_t* out);
// out = the decimal value of `length` characters that are all digits; anything else, and a value
// beyond 64 bits, gives 0.
void util_ParseDecimal(const std::string& text, std::uint64_t length, std::uint64_t* out);
// out = value as decimal text; true.
bool util_ULongLongToString(std::uint64_t value, std::string* out);

}  // namespace hfq

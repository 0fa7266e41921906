#pragma once
// File-system work that stands in for the platform's file manager: folder creation with owner
// and mode, tree removal and tree copies that never follow symbolic links, and atomic writes.
//
// Used by framework/util/FileUtils. Paths are real host paths (already mapped under the root).
// Every descriptor is opened O_CLOEXEC. Failures report errno and the path it happened on in a
// FileOpError; nothing here logs. Any thread may call; calls block on the file system only.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace kps::platform {

struct FileOpError {
  int error = 0;     // errno of the first failure
  std::string path;  // the path that failed
};

// Owner given to created folders; apply false keeps the process's own.
struct FolderOwner {
  bool apply = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

// strerror text of an errno value.
std::string errorText(int error);

// mkdir -p: creates every missing folder of path. Each created folder gets mode (exactly, past
// the umask, when exactMode) and the owner when given. An existing folder is success; an existing
// non-folder fails with ENOTDIR.
[[nodiscard]] bool makeFolders(const std::string& path, mode_t mode, bool exactMode,
                               const FolderOwner& owner, FileOpError& err);

// Creates the missing folders of relative (a path below base, which must exist) without ever
// passing through a symbolic link below base: an existing component that is a link or not a
// folder fails (ELOOP / ENOTDIR). Created folders get exactly mode and the owner when given.
[[nodiscard]] bool makeFoldersBelow(const std::string& base, const std::string& relative,
                                    mode_t mode, const FolderOwner& owner, FileOpError& err);

// Removes path: a file or link is unlinked (never its target), a folder is emptied and removed,
// descending through descriptors so a link met on the way is removed, not followed. Paths in
// keep (absolute, normalized) are left with their contents, and so are the folders above them.
// True when everything not kept is gone; a missing path is success.
[[nodiscard]] bool removeTree(const std::string& path, const std::vector<std::string>& keep,
                              FileOpError& err);

// removeTree of path, which must lie below base: base is opened as given, and every component
// below it is opened by descriptor without following a link (ELOOP, or ENOTDIR, and nothing
// removed, when one is a link or not a folder). EXDEV for a path that is not below base, EINVAL
// for "." or ".." in it. A missing path is success.
[[nodiscard]] bool removeTreeBelow(const std::string& base, const std::string& path,
                                   FileOpError& err);

// Copies src (file, link or folder tree) to dst, which must not exist. Links are copied as links;
// file modes and times are kept. On failure the partial copy is removed again.
[[nodiscard]] bool copyTree(const std::string& src, const std::string& dst, FileOpError& err);

// Copies src (a file or a link) to a temporary name beside dst and renames it over dst, so dst
// is either its old self or the complete copy, never missing or half-written; a copy onto itself
// leaves the file as it was. An existing empty folder at dst is replaced; anything else that is
// not a file or link there fails with EISDIR. On failure the temporary copy is removed.
[[nodiscard]] bool replaceWithCopy(const std::string& src, const std::string& dst,
                                   FileOpError& err);

// Appends the names of the entries of folder path without "." and "..", in byte order. False when
// the folder cannot be opened or read to the end.
[[nodiscard]] bool listFolderNames(const std::string& path, std::vector<std::string>& names);

// The mode of a file writeFileAtomic writes, exactly (past the umask).
struct AtomicWriteMode {
  mode_t mode = 0644;        // of a new file; of a replaced one too unless keepReplaced
  bool keepReplaced = true;  // a regular file replaced at path (through links) keeps its mode
};

// Replaces path with bytes: a temporary file in the same folder, written, synced, given its mode
// and renamed over path, so path is its old self or the complete new file, never half-written.
// The default mode: a new file gets 0644, a replaced one keeps its mode. On failure path is
// unchanged and the temporary file is removed.
[[nodiscard]] bool writeFileAtomic(const std::string& path, const std::string& bytes,
                                   FileOpError& err, const AtomicWriteMode& mode = {});

// How pathExists treats a symbolic link at the path (or on the way to it: those are followed).
enum class LinkRule : int {
  kFollow,    // the item the link points to is judged; a dangling link is nothing
  kNoFollow,  // the link itself is the item; it exists, dangling or not, and is neither kind
};

// What kind of item pathExists asks for.
enum class PathKind : int { kAny, kFile, kFolder };

// Whether an item of kind is at path. False for an empty path and for anything the caller cannot
// look up (a folder on the way it may not search).
[[nodiscard]] bool pathExists(const std::string& path, LinkRule links,
                              PathKind kind = PathKind::kAny);

// Writes all size bytes of data to fd, through short writes and EINTR. False on a failure, with
// errno set (EIO when the system wrote nothing and reported no error).
[[nodiscard]] bool writeAll(int fd, const char* data, std::size_t size);

}  // namespace kps::platform

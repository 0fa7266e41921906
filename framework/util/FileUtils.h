#pragma once
// FileUtils: the framework's free functions for well-known folders, path texts, file and folder
// tests, folder creation, deletion, copies, whole-file reads and writes, and disk images.
//
// Used by every subsystem for its file work. Paths are UTF-8 POSIX paths of the host, already
// mapped under the simulated root (platform/Root.h); the well-known folders come back mapped.
// Convention: a bool success flag, results in out-parameters, and an optional logger (not owned)
// as the last parameter; without a logger nothing is logged. Lines go through
// logger->log(level, "", "FileUtils", ...). Unless a call says otherwise, a failure leaves the
// out-parameters as they were.
//
// Safety rules kept by every call here:
//  - deletion and copying never follow a symbolic link: a link is removed or copied as a link,
//    never the tree it points to;
//  - a folder created inside a user's home ("<root>/Users/<name>/...") is owned by that user, and
//    is never created through a symbolic link below that home;
//  - nothing switches the effective user of the process.
// Thread rule: no shared state, no locks; any thread may call. Calls on the same paths from
// several threads are not coordinated. Disk-image calls block until the tool ends.

#include <cstdint>
#include <string>
#include <vector>

#include "framework/util/FolderId.h"

namespace ruxe {

class AbstractLogger;

namespace FileUtils {

// Folder lookup domains and types (four-character codes of the folder lookup).
inline constexpr int kLocalDomain = -32765;
inline constexpr int kUserDomain = -32763;
inline constexpr std::uint32_t kApplicationsFolderType = 0x61707073;        // 'apps'
inline constexpr std::uint32_t kApplicationSupportFolderType = 0x61737570;  // 'asup'
inline constexpr std::uint32_t kDocumentsFolderType = 0x646f6373;           // 'docs'
inline constexpr std::uint32_t kSharedUserDataFolderType = 0x73646174;      // 'sdat'
inline constexpr std::uint32_t kPreferencesFolderType = 0x70726566;         // 'pref'
inline constexpr std::uint32_t kUtilitiesFolderType = 0x757469c4;           // 'uti' + 0xC4

// ---- Well-known folders ----

// The folder of the id, mapped under the simulated root (the console user's folders under
// "<root>/Users/<name>"). On success out is replaced; false (out untouched) for an id without a
// folder and for a folder that cannot be resolved. Standard folders that are missing are created,
// those inside a user's home owned by that user. Logs nothing.
[[nodiscard]] bool getFolderPath(FolderId id, std::string& out, AbstractLogger* logger = nullptr);

// One folder lookup: the folder of a domain and type, created when missing. kUserDomain means
// the console user (or, with nobody at the console, the user the process runs as). False, out
// untouched, for an unknown domain or type or a folder that cannot be made.
[[nodiscard]] bool findFolder(int domain, std::uint32_t folderType, std::string& out);

// The running program: the ".app" bundle that holds the executable, else the executable itself.
// out is left as it was when the program's path cannot be found.
void getProgramPath(std::string& out);

// The console user's Application Support folder + "/Velmo"; out untouched when it cannot be found.
void getConsoleUserVelmoPath(std::string& out);

// ---- Path texts (log nothing) ----

// Appends name to base with exactly one "/" between (leading "/" of name skipped). False, base
// untouched, when either is empty.
[[nodiscard]] bool appendPathComponent(std::string& base, const std::string& name,
                                       AbstractLogger* logger = nullptr);
// out = the text after the last "/"; untouched when path has no "/". Always true.
bool getLastPathComponent(const std::string& path, std::string& out,
                          AbstractLogger* logger = nullptr);
// path = dirname(path). False for an empty path.
[[nodiscard]] bool getParentPath(std::string& path);
// Removes every trailing "/" ("/" becomes empty). False for an empty path.
[[nodiscard]] bool removeTrailingSlashes(std::string& path);
// Backslashes become "/", then the path is standardized: "~" expanded to the process's home,
// doubled "/" and "." components removed, ".." resolved on absolute paths, trailing "/" removed.
bool normalizePath(std::string& path);
// path with the extension of its last component (from its last ".") replaced by suffix; a last
// component without "." gets suffix appended. Folder names are never changed.
std::string replaceExtension(const std::string& path, const std::string& suffix);

// ---- Tests and reads (log nothing) ----

// A file or folder exists at path (links followed).
[[nodiscard]] bool exists(const std::string& path, AbstractLogger* logger = nullptr);
// The same test; *isFolder (when not null) = exists and is a folder.
[[nodiscard]] bool existsWithType(const std::string& path, bool* isFolder,
                                  AbstractLogger* logger = nullptr);
// True when the folder lists nothing, or only ".DS_Store". False for an empty path and a folder
// that cannot be listed.
[[nodiscard]] bool isFolderEmpty(const std::string& path);
// *size = 0, then the file's size when it can be read.
void getFileSize(const std::string& path, std::uint64_t* size);
// The whole file as UTF-8 text: UTF-8 as it is, UTF-16 with a byte-order mark converted. False,
// *out untouched, for a missing or unreadable file and for bytes in neither form.
[[nodiscard]] bool readTextFile(const std::string& path, std::string* out,
                                AbstractLogger* logger = nullptr);
// Replaces path with exactly bytes, atomically (a temporary file in the same folder, synced, then
// renamed). False for an empty path or any write error; the old file then stays as it was.
[[nodiscard]] bool writeFile(const std::string& path, const std::string& bytes,
                             AbstractLogger* logger = nullptr);
// Appends to *out the paths below folder whose relative path ends with the extension ("vqlref"
// and ".vqlref" alike; a name that is only the extension does not count). recursive false lists
// only the folder's own entries (sub-folders are neither listed nor entered). Links to folders
// are not entered. Entries in *out stay; new ones come in name order. Always true.
bool listFilesWithExtension(const std::string& folder, const std::string& extension,
                            std::vector<std::string>* out, bool recursive,
                            AbstractLogger* logger = nullptr);
// The string under key in bundlePath + "/Contents/Info.plist". False, *out untouched, when the
// file is missing, is not a property-list dictionary, or lacks the key or holds no string there.
[[nodiscard]] bool getBundleInfoString(const std::string& bundlePath, const char* key,
                                       std::string* out);
// "CFBundleShortVersionString" of the bundle, as getBundleInfoString.
[[nodiscard]] bool getBundleShortVersion(const std::string& bundlePath, std::string* out);
// Called after database commits and folder copies; nothing to do on this platform. True.
bool afterWriteHook(const std::string& path);

// ---- Changes on disk ----

// createFolderWithAttributes(path, logger, inheritOwner).
[[nodiscard]] bool createFolder(const std::string& path, bool inheritOwner,
                                AbstractLogger* logger = nullptr);
// Creates path with its missing parents; an existing folder is success. inheritOwner: every
// created folder gets the owner and group of the nearest existing ancestor that is not a link,
// and mode 0775. Otherwise the process's defaults apply, except inside a user's home, where the
// created folders belong to that user.
[[nodiscard]] bool createFolderWithAttributes(const std::string& path,
                                              AbstractLogger* logger = nullptr,
                                              bool inheritOwner = false);
// The nearest of path and its parents that exists; empty for an empty path.
std::string findExistingAncestor(const std::string& path);
// rename(2); the flag has no effect. Failure is logged at ERROR.
[[nodiscard]] bool renamePath(const std::string& from, const std::string& to, bool flag = true,
                              AbstractLogger* logger = nullptr);
// True when nothing is at path (a dangling link is removed); else removes the file, link or
// empty folder. Logs nothing; the flags have no effect.
[[nodiscard]] bool deleteFile(const std::string& path, bool flag = false, bool flag2 = false);
// deleteFolderExcept with no exclusions.
[[nodiscard]] bool deleteFolder(const std::string& path, bool recursive, bool flag = true,
                                AbstractLogger* logger = nullptr, bool logSuccess = false);
// Removes path: recursive removes a folder with everything in it, except the exclusions (paths,
// absolute or relative to path: they and the folders leading to them stay); not recursive removes
// only a file, a link or an empty folder. Links are removed, never followed. True when everything
// not excluded is gone. The flag has no effect.
[[nodiscard]] bool deleteFolderExcept(const std::string& path,
                                      const std::vector<std::string>& exclusions, bool recursive,
                                      bool flag = true, AbstractLogger* logger = nullptr,
                                      bool logSuccess = false);
// Copies a file, link or folder tree to dst (links copied as links). Fails when dst exists,
// except that overwrite with a file src first deletes dst. dst's parent is created when missing.
[[nodiscard]] bool copyFile(const std::string& src, const std::string& dst, bool overwrite,
                            bool flag = false, bool flag2 = false,
                            AbstractLogger* logger = nullptr);
// copyFile(src, folder + "/" + last component of src, ...).
[[nodiscard]] bool copyFileToFolder(const std::string& src, const std::string& folder,
                                    bool overwrite, bool flag = false, bool flag2 = false,
                                    AbstractLogger* logger = nullptr);

// ---- Disk images ----

// Attaches the image read-only at mountPoint through "/usr/bin/hdiutil"; when that fails, looks
// for the place where the image is attached already ("hdiutil info -plist"). On success
// *mountedAt is that place and *mountedHere tells whether this call attached it. *mountedAt is
// emptied before the existing mount is looked for. The flag has no effect.
[[nodiscard]] bool attachDiskImage(const std::string& imagePath, const std::string& mountPoint,
                                   std::string* mountedAt, bool flag, bool* mountedHere,
                                   AbstractLogger* logger = nullptr);
// Detaches the image attached at mountPoint ("hdiutil detach"); true for exit status 0.
[[nodiscard]] bool detachDiskImage(const std::string& mountPoint, AbstractLogger* logger = nullptr);

}  // namespace FileUtils
}  // namespace ruxe

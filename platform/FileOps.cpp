/*
 * Creates folder chains, removes and copies trees, writes or replaces files through a temporary
 * name, and answers simple questions about paths. The tree work goes entry by entry relative to an
 * open parent folder, while the full path travels alongside for error reports and for matching the
 * keep list. A copy goes from copyTree to copyEntry, which calls itself through copyFolder for
 * each child; on failure copyTree hands the partial result to removeEntry, the same routine that
 * serves both public removal functions. replaceWithCopy builds on copyTree and ends in a rename,
 * as writeFileAtomic does for bytes in memory. Functions that take a FileOpError report an errno
 * and the path concerned there, and no state is kept between calls.
 */
#include "platform/FileOps.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/UniqueFd.h"

namespace kps::platform {
namespace {

// The nine read, write and execute bits plus set-user-ID, set-group-ID and sticky; masking with it
// strips the file type that st_mode also carries.
constexpr mode_t kPermissionBits = 07777;
constexpr std::size_t kCopyChunkBytes = 64 * 1024;
constexpr std::size_t kErrorTextBytes = 256;
// mkostemp needs the six X at the very end of the name and overwrites them. With the leading dot
// and at most 200 kept bytes, a temporary name has at most 1 + 200 + 7 = 208 bytes.
constexpr const char* kTempSuffix = ".XXXXXX";
// Bytes of a destination's name kept in the name of its temporary copy (limit 255 in all).
constexpr std::size_t kTempNameKeptBytes = 200;

// closedir also closes the descriptor the stream was opened on, so a descriptor given to fdopendir
// must not be closed a second time.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Returns false so that a caller can record the failure and leave in one statement. The error
// arrives by value, so errno is read before the string assignment here could change it.
bool fail(FileOpError& err, const std::string& path, int error) {
  err.error = error;
  err.path = path;
  return false;
}

// Adds a slash only where one is needed: "/" and "a" give "/a", "x" and "a" give "x/a", and an
// empty folder gives just "a".
std::string join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// Acts on the open descriptor, so path serves only the error report. mkdir's mode is reduced by
// the umask, for example 0777 under umask 022 becomes 0755; exactMode sets the full value
// afterwards.
bool applyFolderAttributes(int fd, const std::string& path, mode_t mode, bool exactMode,
                           const FolderOwner& owner, FileOpError& err) {
  if (owner.apply && ::fchown(fd, owner.uid, owner.gid) != 0) return fail(err, path, errno);
  if (exactMode && ::fchmod(fd, mode) != 0) return fail(err, path, errno);
  return true;
}

// Names of an open folder's entries without "." and "..", in byte order.
bool readNames(DIR* dir, std::vector<std::string>& names) {
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // must be zero before the loop. Names are appended to what the vector already holds and the
  // whole is sorted, so callers pass an empty one; after a failure it may hold part of the list.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (errno != 0) return false;
  std::sort(names.begin(), names.end());
  return true;
}

// Reads through a duplicate because closedir closes its descriptor, while the caller still needs
// folderFd to reach the children. The duplicate shares the read position with folderFd, so a
// second listing of the same descriptor would start where the first stopped; both callers list a
// freshly opened one once.
bool listNames(int folderFd, std::vector<std::string>& names) {
  const int copy = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  DirPtr dir(::fdopendir(copy));
  if (!dir) {
    ::close(copy);
    return false;
  }
  return readNames(dir.get(), names);
}

// An exact text comparison. Kept paths must be spelled as the walk builds them from the path given
// for removal: for "/a/b" a child is "/a/b/c", and "/a/b/./c" would not match.
bool isKept(const std::string& path, const std::vector<std::string>& keep) {
  return std::find(keep.begin(), keep.end(), path) != keep.end();
}

// Removes the entry name of parentFd (its full path is path). kept is set when something below
// was left because the keep list holds it.
bool removeEntry(int parentFd, const std::string& name, const std::string& path,
                 const std::vector<std::string>& keep, bool& kept, FileOpError& err) {
  if (isKept(path, keep)) {
    kept = true;
    return true;
  }
  struct stat info {};
  // The link itself is examined, never its target, so a link to a folder is unlinked below like a
  // file. An entry that is already gone counts as removed.
  if (::fstatat(parentFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? true : fail(err, path, errno);
  }
  if (!S_ISDIR(info.st_mode)) {
    if (::unlinkat(parentFd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(err, path, errno);
    }
    return true;
  }
  // O_NOFOLLOW makes the open fail if the entry was swapped for a link after the check above, so
  // the walk cannot continue into another tree.
  UniqueFd folder(
      ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return fail(err, path, errno);
  std::vector<std::string> names;
  // All names are collected before anything is deleted, so no directory stream is being read while
  // its entries disappear.
  if (!listNames(folder.get(), names)) return fail(err, path, errno);
  bool childKept = false;
  for (const std::string& child : names) {
    // The first failure ends the walk; entries removed up to then stay removed.
    if (!removeEntry(folder.get(), child, join(path, child), keep, childKept, err)) return false;
  }
  // A folder with a kept entry below cannot be removed, and its own parent must learn the same.
  // Removing "/a" while keeping "/a/b/c" leaves c, b and a, but deletes the other entries of a and
  // b.
  if (childKept) {
    kept = true;
    return true;
  }
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0) return fail(err, path, errno);
  return true;
}

// "a/b" gives "a", "/b" gives "/" and a bare "b" gives ".", so the result can be opened as a
// folder in each case.
std::string parentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A path ending in a slash gives an empty name, which removeTree and copyTree refuse with EINVAL.
// Trailing slashes are not trimmed here.
std::string lastOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Declared ahead because copyFolder and copyEntry call each other.
bool copyEntry(int srcParent, const std::string& srcName, const std::string& srcPath, int dstParent,
               const std::string& dstName, const std::string& dstPath, FileOpError& err);

// Failures on the reading side name srcPath and those on the writing side dstPath. A half-written
// file is left in place on failure; copyTree clears it up.
bool copyFileData(int srcParent, const std::string& srcName, const std::string& srcPath,
                  int dstParent, const std::string& dstName, const std::string& dstPath,
                  const struct stat& info, FileOpError& err) {
  UniqueFd in(::openat(srcParent, srcName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return fail(err, srcPath, errno);
  // O_EXCL refuses an existing name, so the copy never writes into a file that something else put
  // there.
  UniqueFd out(::openat(dstParent, dstName.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        info.st_mode & kPermissionBits));
  if (!out.valid()) return fail(err, dstPath, errno);
  std::vector<char> buffer(kCopyChunkBytes);
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0) {
      // A signal interrupted the read before any data arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      return fail(err, srcPath, errno);
    }
    if (got == 0) break;
    if (!writeAll(out.get(), buffer.data(), static_cast<std::size_t>(got))) {
      return fail(err, dstPath, errno);
    }
  }
  // The mode given to openat was reduced by the umask, so the source's bits are set again in full.
  if (::fchmod(out.get(), info.st_mode & kPermissionBits) != 0) return fail(err, dstPath, errno);
  // Set after the last write, since writing would move the modification time again.
  const timespec times[2] = {info.st_atim, info.st_mtim};
  (void)::futimens(out.get(), times);  // times are a courtesy; the data is what counts
  return true;
}

// An existing folder makes mkdirat fail with EEXIST, so trees are not merged. The new folder
// starts with access for its owner only and gets the source's mode once it is filled.
bool copyFolder(int srcParent, const std::string& srcName, const std::string& srcPath,
                int dstParent, const std::string& dstName, const std::string& dstPath,
                const struct stat& info, FileOpError& err) {
  UniqueFd in(
      ::openat(srcParent, srcName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return fail(err, srcPath, errno);
  if (::mkdirat(dstParent, dstName.c_str(), S_IRWXU) != 0) return fail(err, dstPath, errno);
  UniqueFd out(
      ::openat(dstParent, dstName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!out.valid()) return fail(err, dstPath, errno);
  std::vector<std::string> names;
  if (!listNames(in.get(), names)) return fail(err, srcPath, errno);
  for (const std::string& name : names) {
    if (!copyEntry(in.get(), name, join(srcPath, name), out.get(), name, join(dstPath, name),
                   err)) {
      return false;
    }
  }
  // The mode last, so a read-only source folder can still be filled.
  if (::fchmod(out.get(), info.st_mode & kPermissionBits) != 0) return fail(err, dstPath, errno);
  return true;
}

// Chooses by the type of the entry itself, without following links. The three supported kinds are
// links, folders and regular files.
bool copyEntry(int srcParent, const std::string& srcName, const std::string& srcPath, int dstParent,
               const std::string& dstName, const std::string& dstPath, FileOpError& err) {
  struct stat info {};
  if (::fstatat(srcParent, srcName.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(err, srcPath, errno);
  }
  if (S_ISLNK(info.st_mode)) {
    // readlinkat cuts a long target silently, so a completely filled buffer is taken as truncated.
    // With st_size 5 the buffer has 7 bytes: a result of 5 or 6 is accepted, 7 is refused.
    std::vector<char> target(static_cast<std::size_t>(info.st_size) + 2);
    const ssize_t length = ::readlinkat(srcParent, srcName.c_str(), target.data(), target.size());
    if (length < 0) return fail(err, srcPath, errno);
    if (static_cast<std::size_t>(length) >= target.size()) return fail(err, srcPath, ENAMETOOLONG);
    // readlinkat adds no terminating zero, so the length must come from its result. The text is
    // copied unchanged, so a relative target is then resolved from the copy's folder.
    const std::string text(target.data(), static_cast<std::size_t>(length));
    if (::symlinkat(text.c_str(), dstParent, dstName.c_str()) != 0) {
      return fail(err, dstPath, errno);
    }
    return true;
  }
  if (S_ISDIR(info.st_mode)) {
    return copyFolder(srcParent, srcName, srcPath, dstParent, dstName, dstPath, info, err);
  }
  if (S_ISREG(info.st_mode)) {
    return copyFileData(srcParent, srcName, srcPath, dstParent, dstName, dstPath, info, err);
  }
  return fail(err, srcPath, ENOTSUP);  // devices, sockets and pipes are not copied
}

}  // namespace

// Relies on the GNU form of strerror_r, which returns a pointer that need not point into buffer;
// the returned pointer is therefore what must be used.
std::string errorText(int error) {
  char buffer[kErrorTextBytes] = {};
  return ::strerror_r(error, buffer, sizeof buffer);
}

// Tries mkdir on each longer prefix: "/a/b" is handled as "/a", then "/a/b". Existing folders keep
// their mode and owner, since attributes are applied only after a successful mkdir. Folders made
// before a failure remain.
bool makeFolders(const std::string& path, mode_t mode, bool exactMode, const FolderOwner& owner,
                 FileOpError& err) {
  if (path.empty()) return fail(err, path, ENOENT);
  std::size_t position = path[0] == '/' ? 1 : 0;
  for (;;) {
    const std::size_t slash = path.find('/', position);
    const std::string prefix = path.substr(0, slash);
    const bool last = slash == std::string::npos;
    // Skips the root and the prefixes that doubled or trailing slashes produce: "a//b" yields "a",
    // then "a/", which is passed over, then "a//b".
    if (!prefix.empty() && prefix != "/" && prefix.back() != '/') {
      if (::mkdir(prefix.c_str(), mode) == 0) {
        UniqueFd fd(::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) return fail(err, prefix, errno);
        if (!applyFolderAttributes(fd.get(), prefix, mode, exactMode, owner, err)) return false;
      } else if (errno == EEXIST) {
        // stat follows links, so an existing link to a folder is accepted as a part of the path.
        struct stat info {};
        if (::stat(prefix.c_str(), &info) != 0) return fail(err, prefix, errno);
        if (!S_ISDIR(info.st_mode)) return fail(err, prefix, ENOTDIR);
      } else {
        return fail(err, prefix, errno);
      }
    }
    if (last) return true;
    position = slash + 1;
  }
}

// Unlike makeFolders, this steps down one open folder at a time and accepts no link below base;
// base itself must exist and may be a link. An empty relative path succeeds without creating
// anything.
bool makeFoldersBelow(const std::string& base, const std::string& relative, mode_t mode,
                      const FolderOwner& owner, FileOpError& err) {
  UniqueFd current(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return fail(err, base, errno);
  std::string path = base;
  std::size_t position = 0;
  while (position <= relative.size()) {
    std::size_t slash = relative.find('/', position);
    if (slash == std::string::npos) slash = relative.size();
    const std::string name = relative.substr(position, slash - position);
    // When no slash is left, slash equals the size, so position becomes size + 1 and ends the
    // loop.
    position = slash + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") return fail(err, join(path, name), EINVAL);
    path = join(path, name);
    // Remembered because only a folder made by this call may get the mode and owner; one that
    // existed is entered unchanged. A non-folder of that name passes the EEXIST test but fails at
    // the openat below.
    const bool created = ::mkdirat(current.get(), name.c_str(), mode) == 0;
    if (!created && errno != EEXIST) return fail(err, path, errno);
    UniqueFd next(
        ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return fail(err, path, errno);
    if (created && !applyFolderAttributes(next.get(), path, mode, true, owner, err)) return false;
    current.reset(next.release());
  }
  return true;
}

// Links in the parent part of path are followed, but the last component is not. A missing parent
// or entry is success, because the wanted state is already reached.
bool removeTree(const std::string& path, const std::vector<std::string>& keep, FileOpError& err) {
  if (path.empty()) return fail(err, path, ENOENT);
  const std::string parent = parentOf(path);
  const std::string name = lastOf(path);
  if (name.empty() || name == "." || name == "..") return fail(err, path, EINVAL);
  UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parentFd.valid()) return errno == ENOENT ? true : fail(err, parent, errno);
  bool kept = false;
  return removeEntry(parentFd.get(), name, path, keep, kept, err);
}

// Checks path as text first, then walks from base to the entry's parent without following links.
// Unlike removeTree, it accepts doubled and trailing slashes in path.
bool removeTreeBelow(const std::string& base, const std::string& path, FileOpError& err) {
  std::string root = base;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // The closing slash keeps a mere name prefix from matching: with base "/srv/data",
  // "/srv/database/x" is refused with EXDEV, and so is base itself.
  const std::string prefix = root == "/" ? root : root + "/";
  if (root.empty() || path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) {
    return fail(err, path, EXDEV);
  }
  // The whole path is checked before any folder is opened, so a ".." anywhere stops the call
  // before it touches the disk.
  std::vector<std::string> names;
  for (std::size_t at = prefix.size(); at <= path.size();) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    const std::string name = path.substr(at, slash - at);
    if (name == "." || name == "..") return fail(err, path, EINVAL);
    if (!name.empty()) names.push_back(name);
    at = slash + 1;
  }
  if (names.empty()) return fail(err, path, EINVAL);
  UniqueFd current(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return errno == ENOENT ? true : fail(err, root, errno);
  std::string at = root;
  // Stops one short of the last name, which removeEntry must get together with its open parent.
  // For "/srv/data/a/b" only "a" is opened here.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    at = join(at, names[i]);
    // A link on the way is never passed: what it points at is not below base.
    UniqueFd next(
        ::openat(current.get(), names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return errno == ENOENT ? true : fail(err, at, errno);
    current.reset(next.release());
  }
  bool kept = false;
  return removeEntry(current.get(), names.back(), path, {}, kept, err);
}

bool copyTree(const std::string& src, const std::string& dst, FileOpError& err) {
  const std::string srcName = lastOf(src);
  const std::string dstName = lastOf(dst);
  if (srcName.empty() || dstName.empty()) return fail(err, srcName.empty() ? src : dst, EINVAL);
  UniqueFd srcParent(::open(parentOf(src).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!srcParent.valid()) return fail(err, src, errno);
  UniqueFd dstParent(::open(parentOf(dst).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dstParent.valid()) return fail(err, dst, errno);
  // This check is what permits the cleanup below: without it, a copy failing on an existing dst
  // would delete that item. Links are not followed, so even a dangling link counts as existing.
  struct stat existing {};
  if (::fstatat(dstParent.get(), dstName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    return fail(err, dst, EEXIST);
  }
  if (copyEntry(srcParent.get(), srcName, src, dstParent.get(), dstName, dst, err)) return true;
  // dst did not exist before, so everything there is ours to take back.
  bool kept = false;
  // A separate error object keeps the cleanup from overwriting the reason the copy failed.
  FileOpError ignored;
  (void)removeEntry(dstParent.get(), dstName, dst, {}, kept, ignored);
  return false;
}

// Makes a complete copy under a temporary name first, so a failed copy leaves dst untouched. A
// folder at dst is replaced only if it is empty.
bool replaceWithCopy(const std::string& src, const std::string& dst, FileOpError& err) {
  const std::string dstName = lastOf(dst);
  if (src.empty() || dstName.empty()) return fail(err, src.empty() ? src : dst, EINVAL);
  UniqueFd dstParent(::open(parentOf(dst).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dstParent.valid()) return fail(err, dst, errno);
  // A unique name beside dst, on the same file system, so the rename below is atomic. The file
  // mkostemp makes only reserves the name; the copy is made under it exclusively.
  // The name is shortened so that the temporary name stays within the file system's limit.
  std::string temp = join(parentOf(dst), "." + dstName.substr(0, kTempNameKeptBytes) + kTempSuffix);
  // mkostemp writes the chosen name back into temp, so the last component must be taken after this
  // call. The reserved file is then unlinked because copyTree refuses an existing destination.
  UniqueFd reserved(::mkostemp(temp.data(), O_CLOEXEC));
  if (!reserved.valid()) return fail(err, temp, errno);
  reserved.reset();
  const std::string tempName = lastOf(temp);
  (void)::unlinkat(dstParent.get(), tempName.c_str(), 0);
  if (!copyTree(src, temp, err)) return false;  // copyTree removes its partial copy
  {
    // The data reaches the disk before the name does; a link (not openable here) has none.
    UniqueFd copy(::openat(dstParent.get(), tempName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (copy.valid() && ::fsync(copy.get()) != 0) {
      // errno is saved first, since the cleanup call may change it.
      const int error = errno;
      (void)::unlinkat(dstParent.get(), tempName.c_str(), 0);
      return fail(err, dst, error);
    }
  }
  struct stat existing {};
  if (::fstatat(dstParent.get(), dstName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(existing.st_mode) &&
      ::unlinkat(dstParent.get(), dstName.c_str(), AT_REMOVEDIR) != 0) {
    // Systems may report a folder that is not empty as ENOTEMPTY or EEXIST; both reach the caller
    // as EISDIR.
    const int error = errno == ENOTEMPTY || errno == EEXIST ? EISDIR : errno;
    (void)::unlinkat(dstParent.get(), tempName.c_str(), 0);
    return fail(err, dst, error);
  }
  if (::renameat(dstParent.get(), tempName.c_str(), dstParent.get(), dstName.c_str()) != 0) {
    const int error = errno;
    (void)::unlinkat(dstParent.get(), tempName.c_str(), 0);
    return fail(err, dst, error);
  }
  return true;
}

// A write may take fewer bytes than asked: if 60 of 100 are taken, the next turn starts 60 bytes
// further with 40 left. On false, errno holds the reason, which callers read at once; some bytes
// may already be written.
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    if (written == 0) {
      errno = EIO;  // no progress and no error: retrying would spin
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Readers of path see either the old content or the complete new one. The temporary file sits in
// the same folder because rename cannot cross file systems.
bool writeFileAtomic(const std::string& path, const std::string& bytes, FileOpError& err,
                     const AtomicWriteMode& rule) {
  if (path.empty()) return fail(err, path, ENOENT);
  const std::string folder = parentOf(path);
  // The name is shortened so that the temporary name stays within the file system's limit.
  std::string temp = join(folder, "." + lastOf(path).substr(0, kTempNameKeptBytes) + kTempSuffix);
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.valid()) return fail(err, temp, errno);
  mode_t mode = rule.mode & kPermissionBits;
  struct stat info {};
  // stat follows a link at path, so the mode comes from its target, while the rename below
  // replaces the link itself. Without a regular file there, rule.mode applies.
  if (rule.keepReplaced && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    mode = info.st_mode & kPermissionBits;
  }
  // The order matters: mode and data are flushed before the rename makes them visible under path.
  // The chain stops at the first failure, so errno belongs to that step.
  const bool written = writeAll(fd.get(), bytes.data(), bytes.size()) &&
                       ::fchmod(fd.get(), mode) == 0 && ::fsync(fd.get()) == 0;
  const int writeError = errno;
  // close can still report a write error, so its result is checked before the rename. Releasing
  // the descriptor keeps fd from closing it a second time.
  if (!written || ::close(fd.release()) != 0) {
    const int error = written ? errno : writeError;
    ::unlink(temp.c_str());
    return fail(err, path, error);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return fail(err, path, error);
  }
  return true;
}

// Any failure to examine the path reads as absent, including a denied permission. With kFollow a
// dangling link is absent; otherwise a link matches kAny but neither kFile nor kFolder.
bool pathExists(const std::string& path, LinkRule links, PathKind kind) {
  if (path.empty()) return false;
  struct stat info {};
  const int found =
      links == LinkRule::kFollow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (found != 0) return false;
  switch (kind) {
    case PathKind::kFile: return S_ISREG(info.st_mode);
    case PathKind::kFolder: return S_ISDIR(info.st_mode);
    case PathKind::kAny: break;
  }
  return true;
}

// A link to a folder is followed here. An empty folder gives true with no names added, so only the
// result tells it from a folder that could not be read.
bool listFolderNames(const std::string& path, std::vector<std::string>& names) {
  DirPtr dir(::opendir(path.c_str()));
  if (!dir) return false;
  return readNames(dir.get(), names);
}

}  // namespace kps::platform

// Stand-in for the system's copy tool. Copies SRC to DST:
//
//   ditto [--noqtn] SRC DST
//
// A folder SRC: its contents are merged into the folder DST, which is created (with its missing
// parents) when absent; entries of DST that SRC does not have stay. A file or link SRC: copied to
// DST, or into DST under its own name when DST is a folder. Modes, times and the "user." extended
// attributes are kept (--noqtn leaves out the quarantine attribute); symbolic links are copied as
// links and never followed, in SRC or in DST: a link in DST where SRC has a folder is replaced by
// a folder, never entered. Each file lands through a temporary name and a rename, so a reader
// never sees half a file. Devices, sockets and pipes are refused (never opened, so a pipe put at
// a file's name cannot stall the copy). Exit 0 when everything was copied, 1 on any failure
// (the first one is reported on standard error), 2 for a usage error.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/FileOps.h"
#include "platform/UniqueFd.h"

namespace {

using kps::platform::UniqueFd;
using kps::platform::writeAll;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr mode_t kPermissionBits = 07777;
constexpr mode_t kNewFolderMode = 0755;
constexpr std::size_t kCopyChunkBytes = 64 * 1024;
constexpr const char* kUserPrefix = "user.";
constexpr const char* kQuarantineName = "user.com.apple.quarantine";
constexpr const char* kTempPattern = ".ditto.XXXXXX";

bool gSkipQuarantine = false;

bool fail(const std::string& path, int error) {
  std::fprintf(stderr, "ditto: %s: %s\n", path.c_str(), std::strerror(error));
  return false;
}

std::string join(const std::string& folder, const std::string& name) {
  return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

std::string lastOf(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::size_t slash = trimmed.find_last_of('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string parentOf(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::size_t slash = trimmed.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : trimmed.substr(0, slash);
}

// Copies the "user." attributes of in to out (both real descriptors). A file system without
// user attributes on either side is not a failure.
bool copyAttributes(int in, int out, const std::string& path) {
  const ssize_t size = ::flistxattr(in, nullptr, 0);
  if (size <= 0) return true;
  std::vector<char> names(static_cast<std::size_t>(size));
  const ssize_t got = ::flistxattr(in, names.data(), names.size());
  if (got <= 0) return true;
  for (std::size_t start = 0; start < static_cast<std::size_t>(got);) {
    const std::string name(names.data() + start);
    start += name.size() + 1;
    if (name.compare(0, std::strlen(kUserPrefix), kUserPrefix) != 0) continue;
    if (gSkipQuarantine && name == kQuarantineName) continue;
    const ssize_t length = ::fgetxattr(in, name.c_str(), nullptr, 0);
    if (length < 0) continue;
    std::vector<char> value(static_cast<std::size_t>(length));
    const ssize_t read = ::fgetxattr(in, name.c_str(), value.data(), value.size());
    if (read < 0) continue;
    if (::fsetxattr(out, name.c_str(), value.data(), static_cast<std::size_t>(read), 0) != 0 &&
        errno != ENOTSUP && errno != EOPNOTSUPP) {
      return fail(path, errno);
    }
  }
  return true;
}

bool listNames(int folderFd, std::vector<std::string>& names) {
  const int dupFd = ::dup(folderFd);
  if (dupFd < 0) return false;
  DIR* dir = ::fdopendir(dupFd);
  if (dir == nullptr) {
    ::close(dupFd);
    return false;
  }
  ::rewinddir(dir);
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  const bool ok = errno == 0;
  ::closedir(dir);
  return ok;
}

// A temporary name in dstFolder for an entry about to replace another.
std::string temporaryName(int dstFolder) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = kTempPattern;
    for (std::size_t i = name.size() - 6; i < name.size(); ++i) {
      name[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[std::rand() % 36];
    }
    struct stat info {};
    if (::fstatat(dstFolder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return name;
  }
  return std::string(kTempPattern);
}

bool copyEntry(int srcFolder, const std::string& srcName, const std::string& srcPath, int dstFolder,
               const std::string& dstName, const std::string& dstPath);

bool copyFile(int srcFolder, const std::string& srcName, const std::string& srcPath, int dstFolder,
              const std::string& dstName, const std::string& dstPath, const struct stat& info) {
  UniqueFd in(::openat(srcFolder, srcName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!in.valid()) return fail(srcPath, errno);
  struct stat opened {};
  if (::fstat(in.get(), &opened) != 0) return fail(srcPath, errno);
  if (!S_ISREG(opened.st_mode) || opened.st_ino != info.st_ino) return fail(srcPath, ESTALE);
  const std::string temp = temporaryName(dstFolder);
  UniqueFd out(::openat(dstFolder, temp.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (!out.valid()) return fail(dstPath, errno);
  std::vector<char> buffer(kCopyChunkBytes);
  bool ok = true;
  int error = 0;
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ok = false;
      error = errno;
      break;
    }
    if (got == 0) break;
    if (!writeAll(out.get(), buffer.data(), static_cast<std::size_t>(got))) {
      ok = false;
      error = errno;
      break;
    }
  }
  if (ok) ok = copyAttributes(in.get(), out.get(), dstPath);
  if (ok && ::fchmod(out.get(), info.st_mode & kPermissionBits) != 0) {
    ok = false;
    error = errno;
  }
  const timespec times[2] = {info.st_atim, info.st_mtim};
  if (ok) (void)::futimens(out.get(), times);  // times are a courtesy
  if (ok && ::renameat(dstFolder, temp.c_str(), dstFolder, dstName.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlinkat(dstFolder, temp.c_str(), 0);
    return error != 0 ? fail(dstPath, error) : false;
  }
  return true;
}

bool copyLink(int srcFolder, const std::string& srcName, const std::string& srcPath, int dstFolder,
              const std::string& dstName, const std::string& dstPath, const struct stat& info) {
  std::vector<char> target(static_cast<std::size_t>(info.st_size) + 2);
  const ssize_t length = ::readlinkat(srcFolder, srcName.c_str(), target.data(), target.size());
  if (length < 0) return fail(srcPath, errno);
  if (static_cast<std::size_t>(length) >= target.size()) return fail(srcPath, ENAMETOOLONG);
  const std::string text(target.data(), static_cast<std::size_t>(length));
  const std::string temp = temporaryName(dstFolder);
  if (::symlinkat(text.c_str(), dstFolder, temp.c_str()) != 0) return fail(dstPath, errno);
  if (::renameat(dstFolder, temp.c_str(), dstFolder, dstName.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(dstFolder, temp.c_str(), 0);
    return fail(dstPath, error);
  }
  return true;
}

// Merges the folder srcName into dstName (made when missing; a non-folder there is replaced).
bool copyFolder(int srcFolder, const std::string& srcName, const std::string& srcPath,
                int dstFolder, const std::string& dstName, const std::string& dstPath,
                const struct stat& info) {
  UniqueFd in(
      ::openat(srcFolder, srcName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return fail(srcPath, errno);
  struct stat existing {};
  if (::fstatat(dstFolder, dstName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISDIR(existing.st_mode)) {
    // A file or a link where a folder goes: the link itself is removed, never followed.
    if (::unlinkat(dstFolder, dstName.c_str(), 0) != 0) return fail(dstPath, errno);
  }
  if (::mkdirat(dstFolder, dstName.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
    return fail(dstPath, errno);
  }
  UniqueFd out(
      ::openat(dstFolder, dstName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!out.valid()) return fail(dstPath, errno);
  std::vector<std::string> names;
  if (!listNames(in.get(), names)) return fail(srcPath, errno);
  for (const std::string& name : names) {
    if (!copyEntry(in.get(), name, join(srcPath, name), out.get(), name, join(dstPath, name))) {
      return false;
    }
  }
  if (!copyAttributes(in.get(), out.get(), dstPath)) return false;
  // The mode last, so a read-only source folder can still be filled.
  if (::fchmod(out.get(), info.st_mode & kPermissionBits) != 0) return fail(dstPath, errno);
  const timespec times[2] = {info.st_atim, info.st_mtim};
  (void)::futimens(out.get(), times);
  return true;
}

bool copyEntry(int srcFolder, const std::string& srcName, const std::string& srcPath, int dstFolder,
               const std::string& dstName, const std::string& dstPath) {
  struct stat info {};
  if (::fstatat(srcFolder, srcName.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(srcPath, errno);
  }
  if (S_ISDIR(info.st_mode)) {
    return copyFolder(srcFolder, srcName, srcPath, dstFolder, dstName, dstPath, info);
  }
  if (S_ISLNK(info.st_mode)) {
    return copyLink(srcFolder, srcName, srcPath, dstFolder, dstName, dstPath, info);
  }
  if (S_ISREG(info.st_mode)) {
    return copyFile(srcFolder, srcName, srcPath, dstFolder, dstName, dstPath, info);
  }
  return fail(srcPath, ENOTSUP);
}

// mkdir -p of path; existing components must be folders (links to folders are not entered).
bool makeFolders(const std::string& path) {
  if (path.empty() || path == "/" || path == ".") return true;
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    return S_ISDIR(info.st_mode) ? true : fail(path, S_ISLNK(info.st_mode) ? ELOOP : ENOTDIR);
  }
  if (!makeFolders(parentOf(path))) return false;
  if (::mkdir(path.c_str(), kNewFolderMode) != 0 && errno != EEXIST) return fail(path, errno);
  return true;
}

int run(const std::string& src, const std::string& dst) {
  struct stat info {};
  if (::lstat(src.c_str(), &info) != 0) return fail(src, errno), kExitFailed;
  struct stat target {};
  const bool dstExists = ::lstat(dst.c_str(), &target) == 0;
  if (S_ISDIR(info.st_mode)) {
    if (dstExists && !S_ISDIR(target.st_mode)) {
      return fail(dst, S_ISLNK(target.st_mode) ? ELOOP : ENOTDIR), kExitFailed;
    }
    if (!makeFolders(parentOf(dst))) return kExitFailed;
  }
  // The entry to write: DST itself, or SRC's name inside an existing folder DST.
  std::string folder = parentOf(dst);
  std::string name = lastOf(dst);
  if (!S_ISDIR(info.st_mode) && dstExists && S_ISDIR(target.st_mode)) {
    folder = dst;
    name = lastOf(src);
  } else if (!S_ISDIR(info.st_mode) && !makeFolders(folder)) {
    return kExitFailed;
  }
  UniqueFd srcParent(::open(parentOf(src).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!srcParent.valid()) return fail(parentOf(src), errno), kExitFailed;
  UniqueFd dstParent(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dstParent.valid()) return fail(folder, errno), kExitFailed;
  return copyEntry(srcParent.get(), lastOf(src), src, dstParent.get(), name, join(folder, name))
             ? kExitOk
             : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--noqtn") {
      gSkipQuarantine = true;
    } else if (!arg.empty() && arg[0] == '-' && paths.empty()) {
      std::fprintf(stderr, "ditto: unknown option %s\n", arg.c_str());
      return kExitUsage;
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.size() != 2 || paths[0].empty() || paths[1].empty()) {
    std::fprintf(stderr, "usage: ditto [--noqtn] SRC DST\n");
    return kExitUsage;
  }
  std::srand(static_cast<unsigned>(::getpid()));
  return run(paths[0], paths[1]);
}

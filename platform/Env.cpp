/*
 * Carries out the Env operations with Linux system calls and the platform's free functions,
 * turning their different ways of reporting failure into one errno answer for file operations.
 * Results are gathered in locals and handed out only on success. The most involved path is
 * openBeneath: it tries the kernel's own confined lookup and, when that reports ENOSYS, walks the
 * path folder by folder. defaultEnv hands out the one shared instance.
 */
#include "platform/Env.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/FileOps.h"

namespace kps::platform {
namespace {

// A descriptor's own path in /proc, through which a mode is set on an O_PATH descriptor (the
// kernel resolves it to the opened item, never to a link's target).
std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The argument's system call has run before errno is read here. A failure with errno 0 becomes
// EIO, since 0 would tell the caller it had succeeded.
int errorOf(bool ok) { return ok ? 0 : (errno != 0 ? errno : EIO); }

// Same rule for the FileOps functions: a failure without a code must not come out as 0.
int errorOf(const FileOpError& err) { return err.error != 0 ? err.error : EIO; }

class PosixEnv final : public Env {};

}  // namespace

int Env::statPath(const std::string& path, struct stat& out) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errorOf(false);
  out = info;
  return 0;
}

int Env::makeFolder(const std::string& path, mode_t mode) {
  return errorOf(::mkdir(path.c_str(), mode) == 0);
}

int Env::renamePath(const std::string& from, const std::string& to) {
  return errorOf(::rename(from.c_str(), to.c_str()) == 0);
}

int Env::renameNoReplace(const std::string& from, const std::string& to) {
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) ==
      0) {
    return 0;
  }
  // EINVAL and ENOSYS mean the file system or kernel lacks the no-replace flag; other errors,
  // EEXIST and EXDEV among them, are real answers and must not reach the plain rename below.
  if (errno != EINVAL && errno != ENOSYS) return errorOf(false);
  // The file system cannot refuse by itself: check first (a narrow window remains there).
  struct stat info {};
  // lstat lets a dangling link at the destination count as occupied.
  if (::lstat(to.c_str(), &info) == 0) return EEXIST;
  return errorOf(::rename(from.c_str(), to.c_str()) == 0);
}

int Env::removePath(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errorOf(false);
  // A link to a folder is not a folder to lstat, so it goes to unlink and its target stays.
  if (S_ISDIR(info.st_mode)) return errorOf(::rmdir(path.c_str()) == 0);
  return errorOf(::unlink(path.c_str()) == 0);
}

int Env::removeTree(const std::string& path) {
  FileOpError err;
  // The platform:: prefix is needed: the bare name would find this member function instead of the
  // free one. The same holds for the other forwarding methods.
  return platform::removeTree(path, {}, err) ? 0 : errorOf(err);
}

int Env::removeTreeBelow(const std::string& base, const std::string& path) {
  FileOpError err;
  return platform::removeTreeBelow(base, path, err) ? 0 : errorOf(err);
}

int Env::copyTree(const std::string& src, const std::string& dst) {
  FileOpError err;
  return platform::copyTree(src, dst, err) ? 0 : errorOf(err);
}

int Env::writeFile(const std::string& path, const std::string& bytes) {
  FileOpError err;
  return writeFileAtomic(path, bytes, err) ? 0 : errorOf(err);
}

int Env::createSymbolicLink(const std::string& target, const std::string& linkPath) {
  return errorOf(::symlink(target.c_str(), linkPath.c_str()) == 0);
}

int Env::openNoFollow(int dirFd, const std::string& name, bool folderOnly, int& fd) {
  // With O_PATH and O_NOFOLLOW, a final link is opened as the link itself when folderOnly is
  // false, so success does not prove that name is a file or folder.
  const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (folderOnly ? O_DIRECTORY : 0);
  const int opened = ::openat(dirFd, name.c_str(), flags);
  if (opened < 0) {
    // O_DIRECTORY | O_NOFOLLOW on a link answers ENOTDIR; say what it is.
    const int error = errno;
    struct stat info {};
    if (folderOnly && error == ENOTDIR &&
        ::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
      return ELOOP;
    }
    return error;
  }
  fd = opened;
  return 0;
}

int Env::changeOwnerAt(int dirFd, const std::string& name, uid_t uid, gid_t gid) {
  // An empty name addresses dirFd's own item only with AT_EMPTY_PATH; without that flag the kernel
  // answers ENOENT.
  const int flags = name.empty() ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
  return errorOf(::fchownat(dirFd, name.c_str(), uid, gid, flags) == 0);
}

namespace {

// openat2(2) with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS: -1 with errno ENOSYS where the kernel
// (or a system-call filter) has no such call.
std::atomic<bool> g_kernelResolve{true};

int openResolvedBeneath(int dirFd, const char* path, int flags, mode_t mode) {
  // Relaxed order is enough because the flag guards no other data. ENOSYS is the answer that sends
  // openBeneath to walkBeneath.
  if (!g_kernelResolve.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
#ifdef SYS_openat2
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  // openat2 rejects a mode given without file creation, where open ignores it. O_TMPFILE shares
  // bits with O_DIRECTORY, so the whole mask is compared; a plain folder open would otherwise pass
  // as a creation.
  how.mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dirFd, path, &how, sizeof how);
    // EAGAIN: a rename elsewhere raced the lookup; the kernel asks for another try.
    if (fd < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    return static_cast<int>(fd);
  }
#else
  errno = ENOSYS;
  return -1;
#endif
}

// The same refusals without openat2: every folder on the way opened with O_NOFOLLOW.
int walkBeneath(int dirFd, const std::string& relPath, int flags, mode_t mode) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= relPath.size()) {
    const std::size_t slash = relPath.find('/', start);
    const std::size_t end = slash == std::string::npos ? relPath.size() : slash;
    std::string part = relPath.substr(start, end - start);
    // Refused wherever it stands, so a/../b fails too. Empty and "." parts are dropped: a//./b
    // gives a and b.
    if (part == "..") {
      errno = EXDEV;
      return -1;
    }
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (!relPath.empty() && relPath[0] == '/') {
    errno = EXDEV;
    return -1;
  }
  // A path such as "." names the starting folder, which is opened anew so that the caller gets a
  // descriptor of its own to close.
  if (parts.empty()) return ::openat(dirFd, ".", flags | O_CLOEXEC, mode);
  // dirFd belongs to the caller; the checks against it below close only the folders opened during
  // the walk.
  int current = dirFd;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next =
        ::openat(current, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved at once, since fstatat and close may change errno. The parent is closed only after the
    // link test, which still needs it.
    int error = errno;
    struct stat info {};
    if (next < 0 && error == ENOTDIR &&
        ::fstatat(current, parts[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(info.st_mode)) {
      error = ELOOP;
    }
    if (current != dirFd) ::close(current);
    if (next < 0) {
      errno = error;
      return -1;
    }
    current = next;
  }
  // The last part alone gets the caller's flags and mode; the folders before it were opened just
  // to pass through.
  const int fd = ::openat(current, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  const int error = errno;
  if (current != dirFd) ::close(current);
  errno = error;
  return fd;
}

}  // namespace

void setKernelResolveForTesting(bool use) { g_kernelResolve.store(use); }

int Env::openBeneath(int dirFd, const std::string& relPath, int flags, mode_t mode, int& fd) {
  flags |= O_NOFOLLOW | O_CLOEXEC;
  int opened = openResolvedBeneath(dirFd, relPath.c_str(), flags, mode);
  // Only ENOSYS leads to the walk. A refusal such as ELOOP or EXDEV is final and is not tried a
  // second way.
  if (opened < 0 && errno == ENOSYS) opened = walkBeneath(dirFd, relPath, flags, mode);
  if (opened < 0) {
    // O_DIRECTORY | O_NOFOLLOW on a final link answers ENOTDIR; say what it is.
    const int error = errno;
    struct stat info {};
    if (error == ENOTDIR && (flags & O_DIRECTORY) != 0 &&
        ::fstatat(dirFd, relPath.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(info.st_mode)) {
      return ELOOP;
    }
    return error != 0 ? error : EIO;
  }
  fd = opened;
  return 0;
}

int Env::makeFolderAt(int dirFd, const std::string& name, mode_t mode) {
  return errorOf(::mkdirat(dirFd, name.c_str(), mode) == 0);
}

int Env::writeAll(int fd, const void* data, std::size_t size) {
  return errorOf(kps::platform::writeAll(fd, static_cast<const char*>(data), size));
}

int Env::changeModeAt(int dirFd, const std::string& name, mode_t mode) {
  int fd = dirFd;
  if (!name.empty()) {
    // The name is looked up once; the link test and the mode change then act on this descriptor,
    // so replacing the name meanwhile does not redirect them.
    fd = ::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errorOf(false);
  }
  struct stat info {};
  int error = 0;
  if (::fstat(fd, &info) != 0) {
    error = errorOf(false);
  } else if (S_ISLNK(info.st_mode)) {
    error = ELOOP;
  } else if (::chmod(descriptorPath(fd).c_str(), mode) != 0) {
    error = errorOf(false);
  }
  // With an empty name fd is the caller's dirFd and must stay open.
  if (fd != dirFd) ::close(fd);
  return error;
}

bool Env::startProcess(const StartRequest& request, StartResult& result) {
  return platform::startProcess(request, result);
}

int Env::pollExit(pid_t pid, bool block, bool& ended, std::int64_t& status) {
  bool done = false;
  std::int64_t code = 0;
  if (!pollForExit(pid, block, done, code)) return errorOf(false);
  ended = done;
  // While the child still runs, ended becomes false and status keeps its old value.
  if (done) status = code;
  return 0;
}

int Env::killProcess(pid_t pid) {
  int error = 0;
  // A failure that left error at 0 is reported as EIO, as in errorOf.
  return platform::killProcess(pid, error) ? 0 : (error != 0 ? error : EIO);
}

int Env::killProcessGroup(pid_t pgid) {
  int error = 0;
  return platform::killProcessGroup(pgid, error) ? 0 : (error != 0 ? error : EIO);
}

bool Env::listProcesses(std::vector<ProcessRecord>& out) { return platform::listProcesses(out); }

bool Env::processExecutablePath(pid_t pid, std::string& out) {
  return platform::processExecutablePath(pid, out);
}

uid_t Env::effectiveUserId() { return ::geteuid(); }

uid_t Env::realUserId() { return ::getuid(); }

bool Env::freeBytes(const std::string& path, std::uint64_t& out) {
  return platform::freeBytes(path, out);
}

QuotaQuery Env::queryUserQuota(const std::string& path, uid_t uid, QuotaFigures& out) {
  return platform::queryUserQuota(path, uid, out);
}

Env::Clock::time_point Env::now() { return Clock::now(); }

void Env::sleepFor(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

Env& defaultEnv() {
  // Never destroyed: callers on other threads may still use it while the process exits.
  static PosixEnv* const env = new PosixEnv();
  return *env;
}

}  // namespace kps::platform

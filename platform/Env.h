#pragma once
// The seam between the installation engine and the operating system: the file, folder, process,
// disk-space and clock operations whose failure the engine must roll back from, behind one
// interface with one default implementation.
//
// The engine's classes take an Env by reference (defaulting to defaultEnv()) and its free
// functions take one as their last parameter, so a test can hand in an EnvWrapper that fails the
// Nth call of a kind, counts calls, swaps a file between two calls or runs a virtual clock, also
// when the tests run as root, where permission tricks fail nothing. The default implementation
// forwards to the platform functions (FileOps, Process, ProcessList, DiskSpace) and the system.
//
// Conventions: file operations answer 0 or the errno of the failure and never follow a symbolic
// link unless they say so; every descriptor is opened O_CLOEXEC. Out-parameters are left as they
// were on failure. Nothing here logs.
// Thread rule: the default Env has no state; any thread may call it. A wrapper says its own rule.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/DiskSpace.h"
#include "platform/Process.h"
#include "platform/ProcessList.h"

namespace kps::platform {

class Env {
 public:
  using Clock = std::chrono::steady_clock;

  Env() = default;
  virtual ~Env() = default;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // ---- Files and folders ----

  // lstat(2) of path (a final link is described, not followed).
  [[nodiscard]] virtual int statPath(const std::string& path, struct stat& out);
  // mkdir(2) with mode (subject to the umask); EEXIST when anything is at path.
  [[nodiscard]] virtual int makeFolder(const std::string& path, mode_t mode);
  // rename(2): replaces a file or an empty folder at to.
  [[nodiscard]] virtual int renamePath(const std::string& from, const std::string& to);
  // rename without replacing: EEXIST when anything is at to; EXDEV across volumes (the caller
  // copies then). Where the file system cannot refuse atomically, a check precedes the rename.
  [[nodiscard]] virtual int renameNoReplace(const std::string& from, const std::string& to);
  // Removes a file, a link (never its target) or an empty folder; ENOTEMPTY for a folder with
  // entries; ENOENT when nothing is there.
  [[nodiscard]] virtual int removePath(const std::string& path);
  // Removes path with everything below it, links removed and never followed; a missing path is 0.
  [[nodiscard]] virtual int removeTree(const std::string& path);
  // removeTree of path below the folder base, walking from base by descriptors without following
  // any component (FileOps removeTreeBelow); EXDEV when path is not below base.
  [[nodiscard]] virtual int removeTreeBelow(const std::string& base, const std::string& path);
  // Copies a file, link or folder tree to dst, which must not exist; links are copied as links,
  // modes and times kept. A failed copy removes what it made.
  [[nodiscard]] virtual int copyTree(const std::string& src, const std::string& dst);
  // Replaces path with exactly bytes, atomically (temporary file, sync, rename).
  [[nodiscard]] virtual int writeFile(const std::string& path, const std::string& bytes);
  // symlink(2): a link at linkPath whose text is target.
  [[nodiscard]] virtual int createSymbolicLink(const std::string& target,
                                               const std::string& linkPath);
  // Opens name below the folder descriptor dirFd (AT_FDCWD for a path) as an O_PATH descriptor
  // without following a final link; folderOnly refuses anything but a folder (ENOTDIR, ELOOP for
  // a link). fd := the new descriptor, which the caller closes.
  [[nodiscard]] virtual int openNoFollow(int dirFd, const std::string& name, bool folderOnly,
                                         int& fd);
  // The owner of name below dirFd, the item itself (a link's own owner); an empty name means the
  // item dirFd refers to (any descriptor, O_PATH included).
  [[nodiscard]] virtual int changeOwnerAt(int dirFd, const std::string& name, uid_t uid, gid_t gid);
  // The mode of name below dirFd, or of dirFd itself for an empty name; ELOOP for a link (a
  // link's mode cannot be set, and its target is never changed).
  [[nodiscard]] virtual int changeModeAt(int dirFd, const std::string& name, mode_t mode);
  // Opens relPath below the folder descriptor dirFd with open(2) flags and mode, refusing every
  // symbolic link on the way and at the end (ELOOP) and any path that leaves dirFd (EXDEV), in
  // one call where the kernel resolves beneath a folder, else component by component.
  // fd := the new descriptor, which the caller closes.
  [[nodiscard]] virtual int openBeneath(int dirFd, const std::string& relPath, int flags,
                                        mode_t mode, int& fd);
  // mkdirat(2) of name below dirFd with mode (subject to the umask); EEXIST when anything is there.
  [[nodiscard]] virtual int makeFolderAt(int dirFd, const std::string& name, mode_t mode);
  // Writes all of data to fd (interrupted writes resumed); EIO for a write that made no progress.
  [[nodiscard]] virtual int writeAll(int fd, const void* data, std::size_t size);

  // ---- Processes ----

  // Starts a program (platform/Process.h). True when it runs.
  [[nodiscard]] virtual bool startProcess(const StartRequest& request, StartResult& result);
  // Collects the end of our child pid: with block, waits for it. ended := whether it ended;
  // status := its exit code (128 + signal for a signal) when it did. ECHILD when pid is not a
  // child of ours.
  [[nodiscard]] virtual int pollExit(pid_t pid, bool block, bool& ended, std::int64_t& status);
  // SIGKILL to pid.
  [[nodiscard]] virtual int killProcess(pid_t pid);
  // SIGKILL to the process group pgid (platform/Process.h); ESRCH when none of it is left.
  [[nodiscard]] virtual int killProcessGroup(pid_t pgid);
  // The process table and one process's executable (platform/ProcessList.h).
  [[nodiscard]] virtual bool listProcesses(std::vector<ProcessRecord>& out);
  [[nodiscard]] virtual bool processExecutablePath(pid_t pid, std::string& out);

  // ---- Identity, disk space and quotas ----

  virtual uid_t effectiveUserId();
  virtual uid_t realUserId();
  // platform/DiskSpace.h.
  [[nodiscard]] virtual bool freeBytes(const std::string& path, std::uint64_t& out);
  [[nodiscard]] virtual QuotaQuery queryUserQuota(const std::string& path, uid_t uid,
                                                  QuotaFigures& out);

  // ---- Clock ----

  // The steady clock; sleepFor blocks the calling thread for at least duration.
  virtual Clock::time_point now();
  virtual void sleepFor(std::chrono::milliseconds duration);
};

// The process-wide default: lives as long as the process and is never deleted.
Env& defaultEnv();

// false makes openBeneath walk component by component as on kernels without openat2; for unit
// tests only.
void setKernelResolveForTesting(bool use);

// Forwards every call to a target Env, so a test double overrides only what it changes. The
// target must outlive the wrapper.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(target) {}
  Env& target() const { return target_; }

  int statPath(const std::string& path, struct stat& out) override {
    return target_.statPath(path, out);
  }
  int makeFolder(const std::string& path, mode_t mode) override {
    return target_.makeFolder(path, mode);
  }
  int renamePath(const std::string& from, const std::string& to) override {
    return target_.renamePath(from, to);
  }
  int renameNoReplace(const std::string& from, const std::string& to) override {
    return target_.renameNoReplace(from, to);
  }
  int removePath(const std::string& path) override { return target_.removePath(path); }
  int removeTree(const std::string& path) override { return target_.removeTree(path); }
  int removeTreeBelow(const std::string& base, const std::string& path) override {
    return target_.removeTreeBelow(base, path);
  }
  int copyTree(const std::string& src, const std::string& dst) override {
    return target_.copyTree(src, dst);
  }
  int writeFile(const std::string& path, const std::string& bytes) override {
    return target_.writeFile(path, bytes);
  }
  int createSymbolicLink(const std::string& target, const std::string& linkPath) override {
    return target_.createSymbolicLink(target, linkPath);
  }
  int openNoFollow(int dirFd, const std::string& name, bool folderOnly, int& fd) override {
    return target_.openNoFollow(dirFd, name, folderOnly, fd);
  }
  int changeOwnerAt(int dirFd, const std::string& name, uid_t uid, gid_t gid) override {
    return target_.changeOwnerAt(dirFd, name, uid, gid);
  }
  int changeModeAt(int dirFd, const std::string& name, mode_t mode) override {
    return target_.changeModeAt(dirFd, name, mode);
  }
  int openBeneath(int dirFd, const std::string& relPath, int flags, mode_t mode, int& fd) override {
    return target_.openBeneath(dirFd, relPath, flags, mode, fd);
  }
  int makeFolderAt(int dirFd, const std::string& name, mode_t mode) override {
    return target_.makeFolderAt(dirFd, name, mode);
  }
  int writeAll(int fd, const void* data, std::size_t size) override {
    return target_.writeAll(fd, data, size);
  }
  bool startProcess(const StartRequest& request, StartResult& result) override {
    return target_.startProcess(request, result);
  }
  int pollExit(pid_t pid, bool block, bool& ended, std::int64_t& status) override {
    return target_.pollExit(pid, block, ended, status);
  }
  int killProcess(pid_t pid) override { return target_.killProcess(pid); }
  int killProcessGroup(pid_t pgid) override { return target_.killProcessGroup(pgid); }
  bool listProcesses(std::vector<ProcessRecord>& out) override {
    return target_.listProcesses(out);
  }
  bool processExecutablePath(pid_t pid, std::string& out) override {
    return target_.processExecutablePath(pid, out);
  }
  uid_t effectiveUserId() override { return target_.effectiveUserId(); }
  uid_t realUserId() override { return target_.realUserId(); }
  bool freeBytes(const std::string& path, std::uint64_t& out) override {
    return target_.freeBytes(path, out);
  }
  QuotaQuery queryUserQuota(const std::string& path, uid_t uid, QuotaFigures& out) override {
    return target_.queryUserQuota(path, uid, out);
  }
  Clock::time_point now() override { return target_.now(); }
  void sleepFor(std::chrono::milliseconds duration) override { target_.sleepFor(duration); }

 private:
  Env& target_;
};

}  // namespace kps::platform

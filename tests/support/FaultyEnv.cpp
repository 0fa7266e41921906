/*
 * Sits between the tests and the default platform environment. Nearly every override first passes
 * through enter, which runs the test's hook, counts the call and answers either 0 or an errno. On
 * 0 the override hands its arguments to EnvWrapper; otherwise it reports the fault in the form its
 * signature allows and the real call never happens. The user ids and now() bypass enter, so they
 * are neither counted nor failed. Arming, counting and the virtual clock are plain members without
 * locking.
 */
#include "tests/support/FaultyEnv.h"

#include <cerrno>

namespace kpstest {

using kps::platform::QuotaFigures;
using kps::platform::QuotaQuery;
using kps::platform::StartResult;
using kps::platform::StartStage;

// The table is indexed by the enumerator's value, so its order must match EnvCall and a new kind
// needs its name at the same position. Its length comes from the initialisers, while the range
// check uses kCount; kCount itself and values outside the range give "?".
const char* envCallName(EnvCall call) {
  static const char* const kNames[] = {
      "stat",         "makeFolder", "rename",      "renameNoReplace", "remove",      "removeTree",
      "copyTree",     "writeFile",  "symlink",     "openNoFollow",    "changeOwner", "changeMode",
      "startProcess", "pollExit",   "kill",        "listProcesses",   "processPath", "freeBytes",
      "quota",        "sleep",      "openBeneath", "makeFolderAt",    "writeAll",
  };
  const int i = static_cast<int>(call);
  return i >= 0 && i < static_cast<int>(EnvCall::kCount) ? kNames[i] : "?";
}

FaultyEnv::FaultyEnv() : EnvWrapper(kps::platform::defaultEnv()), virtualNow_(Clock::now()) {}

// Arming restarts the count for this kind but leaves total_ alone. After failNth(kRename, 2) the
// first rename passes, the second fails, and the third passes again because its count of 3 no
// longer equals 2.
void FaultyEnv::failNth(EnvCall kind, int nth, int error) {
  failAt_[index(kind)] = nth;
  failWith_[index(kind)] = error;
  sinceArmed_[index(kind)] = 0;
}

// The count since arming needs no reset here, since -1 matches whatever its value.
void FaultyEnv::failAll(EnvCall kind, int error) {
  failAt_[index(kind)] = -1;
  failWith_[index(kind)] = error;
}

// Armed faults stay armed, and their countdown starts over: with failNth(kind, 3) and two calls
// already made, three more are needed after this. A fault that has already fired can therefore
// fire again.
void FaultyEnv::resetCounts() {
  total_.fill(0);
  sinceArmed_.fill(0);
  injected_ = 0;
}

int FaultyEnv::enter(EnvCall kind, const std::string& path) {
  // The hook runs before the counters and the fault are looked at, so a fault it arms can hit this
  // very call. If it calls a counted method of this same object, enter and the hook are entered
  // again.
  if (beforeCall) beforeCall(kind, path);
  const std::size_t i = index(kind);
  ++total_[i];
  ++sinceArmed_[i];
  // A positive setting fires on exact equality, hence once per arming. The increment above comes
  // first, so that 1 means the next call.
  if (failAt_[i] == -1 || (failAt_[i] > 0 && sinceArmed_[i] == failAt_[i])) {
    ++injected_;
    return failWith_[i];
  }
  return 0;
}

int FaultyEnv::statPath(const std::string& path, struct stat& out) {
  // An injected fault returns before the real call, leaving the output argument as the caller had
  // it.
  if (const int e = enter(EnvCall::kStat, path)) return e;
  return EnvWrapper::statPath(path, out);
}
int FaultyEnv::openBeneath(int dirFd, const std::string& relPath, int flags, mode_t mode, int& fd) {
  if (const int e = enter(EnvCall::kOpenBeneath, relPath)) return e;
  return EnvWrapper::openBeneath(dirFd, relPath, flags, mode, fd);
}
int FaultyEnv::makeFolderAt(int dirFd, const std::string& name, mode_t mode) {
  if (const int e = enter(EnvCall::kMakeFolderAt, name)) return e;
  return EnvWrapper::makeFolderAt(dirFd, name, mode);
}
int FaultyEnv::writeAll(int fd, const void* data, std::size_t size) {
  if (const int e = enter(EnvCall::kWriteAll, "")) return e;
  return EnvWrapper::writeAll(fd, data, size);
}
int FaultyEnv::makeFolder(const std::string& path, mode_t mode) {
  if (const int e = enter(EnvCall::kMakeFolder, path)) return e;
  return EnvWrapper::makeFolder(path, mode);
}
int FaultyEnv::renamePath(const std::string& from, const std::string& to) {
  if (const int e = enter(EnvCall::kRename, from)) return e;
  return EnvWrapper::renamePath(from, to);
}
int FaultyEnv::renameNoReplace(const std::string& from, const std::string& to) {
  if (const int e = enter(EnvCall::kRenameNoReplace, from)) return e;
  return EnvWrapper::renameNoReplace(from, to);
}
int FaultyEnv::removePath(const std::string& path) {
  if (const int e = enter(EnvCall::kRemove, path)) return e;
  return EnvWrapper::removePath(path);
}
int FaultyEnv::removeTree(const std::string& path) {
  if (const int e = enter(EnvCall::kRemoveTree, path)) return e;
  return EnvWrapper::removeTree(path);
}
int FaultyEnv::removeTreeBelow(const std::string& base, const std::string& path) {
  if (const int e = enter(EnvCall::kRemoveTree, path)) return e;
  return EnvWrapper::removeTreeBelow(base, path);
}
int FaultyEnv::copyTree(const std::string& src, const std::string& dst) {
  if (const int e = enter(EnvCall::kCopyTree, src)) return e;
  return EnvWrapper::copyTree(src, dst);
}
int FaultyEnv::writeFile(const std::string& path, const std::string& bytes) {
  if (const int e = enter(EnvCall::kWriteFile, path)) return e;
  return EnvWrapper::writeFile(path, bytes);
}
// The hook is given the link's own path, not what it points to.
int FaultyEnv::createSymbolicLink(const std::string& target, const std::string& linkPath) {
  if (const int e = enter(EnvCall::kSymlink, linkPath)) return e;
  return EnvWrapper::createSymbolicLink(target, linkPath);
}
int FaultyEnv::openNoFollow(int dirFd, const std::string& name, bool folderOnly, int& fd) {
  if (const int e = enter(EnvCall::kOpenNoFollow, name)) return e;
  return EnvWrapper::openNoFollow(dirFd, name, folderOnly, fd);
}
int FaultyEnv::changeOwnerAt(int dirFd, const std::string& name, uid_t uid, gid_t gid) {
  if (const int e = enter(EnvCall::kChangeOwner, name)) return e;
  return EnvWrapper::changeOwnerAt(dirFd, name, uid, gid);
}
int FaultyEnv::changeModeAt(int dirFd, const std::string& name, mode_t mode) {
  if (const int e = enter(EnvCall::kChangeMode, name)) return e;
  return EnvWrapper::changeModeAt(dirFd, name, mode);
}
bool FaultyEnv::startProcess(const kps::platform::StartRequest& request, StartResult& result) {
  if (const int e = enter(EnvCall::kStartProcess, request.path)) {
    // The result is cleared first so that nothing from an earlier use of the same object survives
    // beside the injected error.
    result = StartResult{};
    result.stage = StartStage::kSetUp;  // as a failed fork
    result.error = e;
    return false;
  }
  return EnvWrapper::startProcess(request, result);
}
int FaultyEnv::pollExit(pid_t pid, bool block, bool& ended, std::int64_t& status) {
  if (const int e = enter(EnvCall::kPollExit, std::to_string(pid))) return e;
  return EnvWrapper::pollExit(pid, block, ended, status);
}
int FaultyEnv::killProcess(pid_t pid) {
  if (const int e = enter(EnvCall::kKill, std::to_string(pid))) return e;
  return EnvWrapper::killProcess(pid);
}
// Shares one counter with killProcess: after failNth(kKill, 2), a killProcess followed by a
// killProcessGroup fails the latter.
int FaultyEnv::killProcessGroup(pid_t pgid) {
  if (const int e = enter(EnvCall::kKill, std::to_string(pgid))) return e;
  return EnvWrapper::killProcessGroup(pgid);
}
bool FaultyEnv::listProcesses(std::vector<kps::platform::ProcessRecord>& out) {
  // Only a bool can be returned, so the chosen errno is dropped.
  if (enter(EnvCall::kListProcesses, "") != 0) return false;
  return EnvWrapper::listProcesses(out);
}
bool FaultyEnv::processExecutablePath(pid_t pid, std::string& out) {
  if (enter(EnvCall::kProcessPath, std::to_string(pid)) != 0) return false;
  return EnvWrapper::processExecutablePath(pid, out);
}
uid_t FaultyEnv::effectiveUserId() {
  // Zero is a usable fake id, which is why a negative value, held in a signed type, means "not
  // faked".
  return fakeEffectiveUid >= 0 ? static_cast<uid_t>(fakeEffectiveUid)
                               : EnvWrapper::effectiveUserId();
}
uid_t FaultyEnv::realUserId() {
  return fakeRealUid >= 0 ? static_cast<uid_t>(fakeRealUid) : EnvWrapper::realUserId();
}
bool FaultyEnv::freeBytes(const std::string& path, std::uint64_t& out) {
  if (const int e = enter(EnvCall::kFreeBytes, path)) {
    // The return value has no room for the error, so it travels in errno as it would from a system
    // call.
    errno = e;
    return false;
  }
  return EnvWrapper::freeBytes(path, out);
}
QuotaQuery FaultyEnv::queryUserQuota(const std::string& path, uid_t uid, QuotaFigures& out) {
  if (const int e = enter(EnvCall::kQuota, path)) {
    errno = e;
    return QuotaQuery::kStatusError;
  }
  return EnvWrapper::queryUserQuota(path, uid, out);
}
kps::platform::Env::Clock::time_point FaultyEnv::now() {
  // The virtual time starts at the moment of construction, and advance() has no visible effect
  // until the virtual clock is switched on.
  return virtualClock_ ? virtualNow_ : EnvWrapper::now();
}
void FaultyEnv::sleepFor(std::chrono::milliseconds duration) {
  (void)enter(EnvCall::kSleep, "");  // a sleep cannot fail; counted only
  // Added up in both modes. With the virtual clock, two sleeps of 50 ms make sleptFor() 100 ms and
  // move now() on by 100 ms without waiting.
  slept_ += duration;
  if (virtualClock_) {
    virtualNow_ += duration;
    return;
  }
  EnvWrapper::sleepFor(duration);
}

}  // namespace kpstest

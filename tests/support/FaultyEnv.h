#pragma once
// A platform Env for tests that fails calls on demand: it forwards to the default Env, counts the
// calls of each kind, fails the Nth call of a kind (counted from when the fault was armed) with a
// chosen errno, lets a test act just before a call (swap a link in mid-walk, kill a process) and
// can run a virtual clock that sleepFor advances without sleeping.
//
// Torture loops use it the way a failing disk would: arm call 1, run, check; arm call 2, ... until
// a run passes without reaching the armed call. Works the same as root, where permission tricks
// fail nothing. One thread uses it at a time.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/Env.h"

namespace kpstest {

enum class EnvCall : int {
  kStat = 0,
  kMakeFolder,
  kRename,
  kRenameNoReplace,
  kRemove,
  kRemoveTree,
  kCopyTree,
  kWriteFile,
  kSymlink,
  kOpenNoFollow,
  kChangeOwner,
  kChangeMode,
  kStartProcess,
  kPollExit,
  kKill,
  kListProcesses,
  kProcessPath,
  kFreeBytes,
  kQuota,
  kSleep,
  kOpenBeneath,
  kMakeFolderAt,
  kWriteAll,
  kCount,
};

const char* envCallName(EnvCall call);

class FaultyEnv : public kps::platform::EnvWrapper {
 public:
  FaultyEnv();

  // Fails the nth call of kind from now on (1 = the next one) with error; 0 disarms. The calls of
  // that kind are counted anew from here.
  void failNth(EnvCall kind, int nth, int error = EIO);
  // Fails every call of kind from now on (until failNth(kind, 0)).
  void failAll(EnvCall kind, int error = EIO);
  // Calls of kind since construction or resetCounts.
  int calls(EnvCall kind) const { return total_[index(kind)]; }
  // Faults injected so far (of every kind).
  int injected() const { return injected_; }
  void resetCounts();

  // Runs before every call with its kind and its main path ("" for calls without one); it may
  // change the file system or processes before the real call happens.
  std::function<void(EnvCall, const std::string&)> beforeCall;

  // A virtual clock: now() answers it and sleepFor advances it at once.
  void useVirtualClock() { virtualClock_ = true; }
  void advance(std::chrono::milliseconds by) { virtualNow_ += by; }
  std::chrono::milliseconds sleptFor() const { return slept_; }

  // Identity answers for the quota rule; negative keeps the real ones.
  long long fakeEffectiveUid = -1;
  long long fakeRealUid = -1;

  int statPath(const std::string& path, struct stat& out) override;
  int makeFolder(const std::string& path, mode_t mode) override;
  int renamePath(const std::string& from, const std::string& to) override;
  int renameNoReplace(const std::string& from, const std::string& to) override;
  int removePath(const std::string& path) override;
  int removeTree(const std::string& path) override;
  // Counted and failed as a removeTree.
  int removeTreeBelow(const std::string& base, const std::string& path) override;
  int copyTree(const std::string& src, const std::string& dst) override;
  int writeFile(const std::string& path, const std::string& bytes) override;
  int createSymbolicLink(const std::string& target, const std::string& linkPath) override;
  int openNoFollow(int dirFd, const std::string& name, bool folderOnly, int& fd) override;
  int changeOwnerAt(int dirFd, const std::string& name, uid_t uid, gid_t gid) override;
  int changeModeAt(int dirFd, const std::string& name, mode_t mode) override;
  int openBeneath(int dirFd, const std::string& relPath, int flags, mode_t mode, int& fd) override;
  int makeFolderAt(int dirFd, const std::string& name, mode_t mode) override;
  int writeAll(int fd, const void* data, std::size_t size) override;
  bool startProcess(const kps::platform::StartRequest& request,
                    kps::platform::StartResult& result) override;
  int pollExit(pid_t pid, bool block, bool& ended, std::int64_t& status) override;
  int killProcess(pid_t pid) override;
  // Counted and failed as kKill, with the group's id as its path.
  int killProcessGroup(pid_t pgid) override;
  bool listProcesses(std::vector<kps::platform::ProcessRecord>& out) override;
  bool processExecutablePath(pid_t pid, std::string& out) override;
  uid_t effectiveUserId() override;
  uid_t realUserId() override;
  bool freeBytes(const std::string& path, std::uint64_t& out) override;
  kps::platform::QuotaQuery queryUserQuota(const std::string& path, uid_t uid,
                                           kps::platform::QuotaFigures& out) override;
  Clock::time_point now() override;
  void sleepFor(std::chrono::milliseconds duration) override;

 private:
  static constexpr std::size_t kKinds = static_cast<std::size_t>(EnvCall::kCount);
  static std::size_t index(EnvCall kind) { return static_cast<std::size_t>(kind); }
  // Counts the call and answers the errno to fail it with, or 0 to let it through.
  int enter(EnvCall kind, const std::string& path);

  std::array<int, kKinds> total_{};
  std::array<int, kKinds> sinceArmed_{};
  std::array<int, kKinds> failAt_{};  // 0 off, -1 every call, else the nth call since armed
  std::array<int, kKinds> failWith_{};
  int injected_ = 0;
  bool virtualClock_ = false;
  Clock::time_point virtualNow_;
  std::chrono::milliseconds slept_{0};
};

}  // namespace kpstest

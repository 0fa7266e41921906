#pragma once
// A child process that takes an inter-process lock of the installation engine and keeps it until
// it is killed, for the suites that show another installer holding a lock. The constructor
// returns once the child has answered whether it got the lock; killing the child the hard way
// lets the kernel give the slot back.

#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>

#include "install/InstallLocks.h"
#include "platform/Root.h"
#include "platform/SysVSemaphore.h"

namespace kpstest {

class LockHolder {
 public:
  // take runs in the child and answers whether the lock was got; whatever it locks must stay
  // locked after it returns (the child never returns from here).
  explicit LockHolder(const std::function<bool()>& take) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const char answer = take() ? 'y' : 'n';
      (void)!::write(ready[1], &answer, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    held_ = pid_ > 0 && ::read(ready[0], &answer, 1) == 1 && answer == 'y';
    ::close(ready[0]);
  }
  // A slot of the semaphore lock with the id (an installation or instance lock).
  LockHolder(std::uint32_t id, int slots) : LockHolder(semaphore(id, slots)) {}
  // The installer application's installation lock.
  LockHolder() : LockHolder(kps::kVQLInstallationLockId, kps::kInstallationLockSlots) {}

  // What the child takes: a slot of the semaphore lock with the id.
  static std::function<bool()> semaphore(std::uint32_t id, int slots) {
    return [id, slots] {
      // Never freed: the child is killed holding it.
      auto* lock = new kps::VLMSemaphoreLock(id, slots, kps::kLockPathTmp);
      return lock->lock();
    };
  }
  // What the child takes: the system-level deployment lock with the id.
  static std::function<bool()> deployment(std::uint32_t id) {
    return [id] {
      auto* lock = new kps::VLMSystemLevelDeploymentLock(id);  // kept until the child is killed
      return lock->lock();
    };
  }

  // The family's bootstrapper's own protocol for a deployment lock: a set of one semaphore
  // (1 free), made when missing, taken without waiting and given back by the kernel at exit.
  static int peerDeploymentSet(std::uint32_t id) {
    key_t key = 0;
    if (!kps::platform::semaphoreKeyForPath(kps::platform::semaphoreKeyFolder(), int(id), key)) {
      return -1;
    }
    int set = ::semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (set != -1) {
      union {
        int val;
      } arg{};
      arg.val = 1;
      if (::semctl(set, 0, SETVAL, arg) != 0) return -1;
      // Its first take and give-back, as the peer's lock and unlock do.
      sembuf ops[] = {{0, -1, IPC_NOWAIT}, {0, 1, IPC_NOWAIT}};
      if (::semop(set, ops, 2) != 0) return -1;
    } else {
      set = ::semget(key, 0, 0);
    }
    return set;
  }
  static std::function<bool()> peerDeployment(std::uint32_t id) {
    return [id] {
      const int set = peerDeploymentSet(id);
      sembuf take{0, -1, IPC_NOWAIT | SEM_UNDO};
      return set != -1 && ::semop(set, &take, 1) == 0;
    };
  }

  ~LockHolder() { kill(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool held() const { return held_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

}  // namespace kpstest

#include "platform/SysVSemaphore.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace kps::platform {
namespace {

// semctl's fourth argument, which callers must define themselves.
union SemUnion {
  int val;
  semid_ds* buf;
  unsigned short* array;
};

// semop, retried when a signal interrupts a blocking wait.
int semopRetry(int semId, sembuf* ops, std::size_t count) {
  for (;;) {
    const int rc = ::semop(semId, ops, count);
    if (rc == 0 || errno != EINTR) return rc;
  }
}

// semtimedop, waiting at most timeoutMs in all (a signal does not restart the full time).
// timedOut is set when the time ran out.
int semopWithin(int semId, sembuf* ops, std::size_t count, int timeoutMs, bool& timedOut) {
  timedOut = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        deadline - std::chrono::steady_clock::now());
    timespec wait{};
    if (left.count() > 0) {
      wait.tv_sec = static_cast<time_t>(left.count() / 1000000000);
      wait.tv_nsec = static_cast<long>(left.count() % 1000000000);
    }
    const int rc = ::semtimedop(semId, ops, count, &wait);
    if (rc == 0) return 0;
    if (errno == EAGAIN) {
      timedOut = true;
      return -1;
    }
    if (errno != EINTR) return -1;
  }
}

// How many semaphores the set has; -1 (errno set) when it cannot be read.
int semaphoreCount(int semId) {
  semid_ds info{};
  SemUnion arg{};
  arg.buf = &info;
  if (::semctl(semId, 0, IPC_STAT, arg) != 0) return -1;
  return static_cast<int>(info.sem_nsems);
}

sembuf makeOp(int index, int delta, short flags) {
  sembuf op{};
  op.sem_num = static_cast<unsigned short>(index);
  op.sem_op = static_cast<short>(delta);
  op.sem_flg = flags;
  return op;
}

// True when the set has had its first semop (its creator's attach), so its values are set.
bool isReady(int semId, bool& gone) {
  semid_ds info{};
  SemUnion arg{};
  arg.buf = &info;
  if (::semctl(semId, 0, IPC_STAT, arg) != 0) {
    gone = (errno == EINVAL || errno == EIDRM);
    return false;
  }
  return info.sem_otime != 0;
}

// True when the set has count (or alternativeCount) semaphores and was created by root or by our
// effective user.
bool isTrusted(int semId, int count, int alternativeCount) {
  semid_ds info{};
  SemUnion arg{};
  arg.buf = &info;
  if (::semctl(semId, 0, IPC_STAT, arg) != 0) return false;
  const uid_t creator = info.sem_perm.cuid;
  const int size = static_cast<int>(info.sem_nsems);
  return (size == count || size == alternativeCount) && (creator == 0 || creator == ::geteuid());
}

}  // namespace

bool semaphoreKeyForPath(const std::string& path, int projectId, key_t& out) {
  if (path.empty()) return false;
  const key_t key = ::ftok(path.c_str(), projectId);
  if (key == static_cast<key_t>(-1)) return false;
  out = key;
  return true;
}

SysVSemaphoreSet::~SysVSemaphoreSet() {
  // A failed detach leaves the set alone; the destructor has nobody to tell.
  if (attached()) (void)detach();
}

bool SysVSemaphoreSet::fail(const char* step) {
  lastError_ = std::string(step) + ": " + std::strerror(errno);
  return false;
}

namespace {

bool validLayout(const SemaphoreSetLayout& layout) {
  const int count = static_cast<int>(layout.initialValues.size());
  const bool guarded = layout.guardIndex != kSemaphoreNoGuard;
  if (layout.attachIndex == kSemaphoreNoAttachCount) {
    return count > 0 && !guarded && layout.guardWaitMs >= 0;
  }
  return count > 0 && layout.attachIndex >= 0 && layout.attachIndex < count &&
         (!guarded || (layout.guardIndex >= 0 && layout.guardIndex < count &&
                       layout.attachIndex != layout.guardIndex)) &&
         layout.guardWaitMs >= 0;
}

}  // namespace

bool SysVSemaphoreSet::attach(key_t key, const SemaphoreSetLayout& layout,
                              const SemaphoreSetLayout* alternative) {
  if (attached()) return true;
  if (!validLayout(layout) || (alternative != nullptr && !validLayout(*alternative))) {
    lastError_ = "invalid semaphore set layout";
    return false;
  }
  noSet_ = false;
  for (int attempt = 0; attempt < kSemaphoreAttachAttempts; ++attempt) {
    bool retry = false;
    if (attachOnce(key, layout, alternative, retry)) return true;
    if (!retry) return false;
  }
  lastError_ = "semaphore set removed while attaching, too often";
  return false;
}

bool SysVSemaphoreSet::attachOnce(key_t key, const SemaphoreSetLayout& wanted,
                                  const SemaphoreSetLayout* alternative, bool& retry) {
  const SemaphoreSetLayout* chosen = &wanted;
  const int count = static_cast<int>(wanted.initialValues.size());
  int semId = wanted.create ? ::semget(key, count, IPC_CREAT | IPC_EXCL | wanted.mode) : -1;
  if (!wanted.create) errno = EEXIST;
  if (semId != -1) {
    // We created it: set every value before the first semop marks the set ready.
    for (int i = 0; i < count; ++i) {
      SemUnion arg{};
      arg.val = wanted.initialValues[static_cast<std::size_t>(i)];
      if (::semctl(semId, i, SETVAL, arg) != 0) {
        fail("semctl SETVAL");
        // Nobody can have attached to a set that was never made ready.
        ::semctl(semId, 0, IPC_RMID);
        return false;
      }
    }
  } else {
    if (errno != EEXIST) return fail("semget create");
    semId = ::semget(key, 0, 0);
    if (semId == -1) {
      // Removed between the two calls: look again (only when we may create it).
      noSet_ = (errno == ENOENT) && !wanted.create;
      retry = (errno == ENOENT) && wanted.create;
      return fail("semget");
    }
    const int alternativeCount =
        alternative != nullptr ? static_cast<int>(alternative->initialValues.size()) : -1;
    if (wanted.requireTrustedCreator && !isTrusted(semId, count, alternativeCount)) {
      lastError_ = "semaphore set of another user or of another size refused";
      return false;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kSemaphoreReadyTimeoutMs);
    for (;;) {
      bool gone = false;
      if (isReady(semId, gone)) break;
      if (gone) {
        retry = true;
        lastError_ = "semaphore set removed while waiting for it";
        return false;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        lastError_ = "semaphore set not initialised by its creator in time";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kSemaphoreReadyPollMs));
    }
    // A set made by a peer in another layout is used in that layout.
    const int existing = semaphoreCount(semId);
    if (existing < 0) {
      retry = (errno == EINVAL || errno == EIDRM);
      return fail("semctl IPC_STAT");
    }
    if (alternative != nullptr && existing != count &&
        existing == static_cast<int>(alternative->initialValues.size())) {
      chosen = alternative;
    } else if (existing < count) {
      lastError_ = "semaphore set of another layout";
      return false;
    }
  }
  const SemaphoreSetLayout& layout = *chosen;
  const short attachFlags = layout.attachUndo ? SEM_UNDO : 0;
  int rc = 0;
  bool timedOut = false;
  if (layout.attachIndex == kSemaphoreNoAttachCount) {
    // Nothing to count: the set is used as found.
  } else if (layout.guardIndex == kSemaphoreNoGuard) {
    sembuf op = makeOp(layout.attachIndex, 1, attachFlags);
    rc = semopRetry(semId, &op, 1);
  } else {
    // Pass the guard and count ourselves in, in one atomic step: nobody removes the set
    // meanwhile. A guard held longer than the bound (by anyone who can reach the set) fails the
    // attach instead of blocking the caller.
    sembuf ops[] = {makeOp(layout.guardIndex, -1, 0), makeOp(layout.attachIndex, 1, attachFlags),
                    makeOp(layout.guardIndex, 1, 0)};
    rc = semopWithin(semId, ops, std::size(ops), layout.guardWaitMs, timedOut);
  }
  if (rc != 0) {
    if (timedOut) {
      lastError_ = "semop attach: the set's guard stayed taken";
      return false;
    }
    retry = (errno == EIDRM || errno == EINVAL);
    return fail("semop attach");
  }
  semId_ = semId;
  ownerPid_ = ::getpid();
  layout_ = layout;
  lastError_.clear();
  return true;
}

bool SysVSemaphoreSet::setRemoved() const {
  if (!attached()) return false;
  return semaphoreCount(semId_) < 0 && (errno == EINVAL || errno == EIDRM);
}

bool SysVSemaphoreSet::detach() {
  if (!attached()) return true;
  const int semId = semId_;
  semId_ = -1;
  if (ownerPid_ != ::getpid()) return true;
  if (layout_.attachIndex == kSemaphoreNoAttachCount) return true;
  const short detachFlags = static_cast<short>(IPC_NOWAIT | (layout_.attachUndo ? SEM_UNDO : 0));
  sembuf leave = makeOp(layout_.attachIndex, -1, detachFlags);
  const bool guarded = layout_.guardIndex != kSemaphoreNoGuard;
  if (guarded) {
    sembuf take = makeOp(layout_.guardIndex, -1, SEM_UNDO);
    bool timedOut = false;
    if (semopWithin(semId, &take, 1, layout_.guardWaitMs, timedOut) != 0) {
      if (!timedOut) return fail("semop guard");
      // Someone keeps the guard: count ourselves out and leave the set to the others.
      if (semopRetry(semId, &leave, 1) != 0) return fail("semop detach");
      lastError_ = "semop guard: the set's guard stayed taken; set left in place";
      return false;
    }
  }
  bool ok = true;
  if (semopRetry(semId, &leave, 1) != 0) {
    ok = fail("semop detach");
  } else {
    const int left = ::semctl(semId, layout_.attachIndex, GETVAL);
    // Attaching needs the guard we hold, so nobody can join between this test and the removal
    // (without a guard a process may; it finds the set gone and attaches anew).
    if (left == 0) {
      if (::semctl(semId, 0, IPC_RMID) == 0) return true;
      ok = fail("semctl IPC_RMID");
    } else if (left < 0) {
      ok = fail("semctl GETVAL");
    }
  }
  if (!guarded) return ok;
  sembuf give = makeOp(layout_.guardIndex, 1, SEM_UNDO);
  if (semopRetry(semId, &give, 1) != 0) ok = fail("semop guard release");
  return ok;
}

bool SysVSemaphoreSet::adjustWithin(int index, int delta, bool undo, int timeoutMs) {
  timedOut_ = false;
  if (!attached()) return false;
  short flags = undo ? SEM_UNDO : 0;
  if (timeoutMs <= 0) flags = static_cast<short>(flags | IPC_NOWAIT);
  sembuf op = makeOp(index, delta, flags);
  const int rc = timeoutMs <= 0 ? semopRetry(semId_, &op, 1)
                                : semopWithin(semId_, &op, 1, timeoutMs, timedOut_);
  if (rc == 0) return true;
  if (timeoutMs <= 0 && errno == EAGAIN) timedOut_ = true;
  if (timedOut_) {
    lastError_ = "semop: timed out";
    return false;
  }
  return fail("semop");
}

bool SysVSemaphoreSet::adjust(int index, int delta, bool undo, bool wait) {
  if (!attached()) return false;
  short flags = 0;
  if (undo) flags = static_cast<short>(flags | SEM_UNDO);
  if (!wait) flags = static_cast<short>(flags | IPC_NOWAIT);
  sembuf op = makeOp(index, delta, flags);
  if (semopRetry(semId_, &op, 1) != 0) return fail("semop");
  return true;
}

bool SysVSemaphoreSet::value(int index, int& out) const {
  if (!attached()) return false;
  const int v = ::semctl(semId_, index, GETVAL);
  if (v < 0) return false;
  out = v;
  return true;
}

}  // namespace kps::platform

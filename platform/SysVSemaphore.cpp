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

// True when the set has count semaphores and was created by root or by our effective user.
bool isTrusted(int semId, int count) {
  semid_ds info{};
  SemUnion arg{};
  arg.buf = &info;
  if (::semctl(semId, 0, IPC_STAT, arg) != 0) return false;
  const uid_t creator = info.sem_perm.cuid;
  return static_cast<int>(info.sem_nsems) == count && (creator == 0 || creator == ::geteuid());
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

bool SysVSemaphoreSet::attach(key_t key, const SemaphoreSetLayout& layout) {
  if (attached()) return true;
  const int count = static_cast<int>(layout.initialValues.size());
  if (count == 0 || layout.attachIndex < 0 || layout.attachIndex >= count ||
      layout.guardIndex < 0 || layout.guardIndex >= count ||
      layout.attachIndex == layout.guardIndex) {
    lastError_ = "invalid semaphore set layout";
    return false;
  }
  noSet_ = false;
  for (int attempt = 0; attempt < kSemaphoreAttachAttempts; ++attempt) {
    bool retry = false;
    if (attachOnce(key, layout, retry)) return true;
    if (!retry) return false;
  }
  lastError_ = "semaphore set removed while attaching, too often";
  return false;
}

bool SysVSemaphoreSet::attachOnce(key_t key, const SemaphoreSetLayout& layout, bool& retry) {
  const int count = static_cast<int>(layout.initialValues.size());
  int semId = layout.create ? ::semget(key, count, IPC_CREAT | IPC_EXCL | layout.mode) : -1;
  if (!layout.create) errno = EEXIST;
  if (semId != -1) {
    // We created it: set every value before the first semop marks the set ready.
    for (int i = 0; i < count; ++i) {
      SemUnion arg{};
      arg.val = layout.initialValues[static_cast<std::size_t>(i)];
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
      noSet_ = (errno == ENOENT) && !layout.create;
      retry = (errno == ENOENT) && layout.create;
      return fail("semget");
    }
    if (layout.requireTrustedCreator && !isTrusted(semId, count)) {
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
  }
  // Pass the guard and count ourselves in, in one atomic step: nobody removes the set meanwhile.
  const short attachFlags = layout.attachUndo ? SEM_UNDO : 0;
  sembuf ops[] = {makeOp(layout.guardIndex, -1, 0), makeOp(layout.attachIndex, 1, attachFlags),
                  makeOp(layout.guardIndex, 1, 0)};
  if (semopRetry(semId, ops, std::size(ops)) != 0) {
    retry = (errno == EIDRM || errno == EINVAL);
    return fail("semop attach");
  }
  semId_ = semId;
  ownerPid_ = ::getpid();
  layout_ = layout;
  lastError_.clear();
  return true;
}

bool SysVSemaphoreSet::detach() {
  if (!attached()) return true;
  const int semId = semId_;
  semId_ = -1;
  if (ownerPid_ != ::getpid()) return true;
  sembuf take = makeOp(layout_.guardIndex, -1, SEM_UNDO);
  if (semopRetry(semId, &take, 1) != 0) return fail("semop guard");
  bool ok = true;
  const short detachFlags = static_cast<short>(IPC_NOWAIT | (layout_.attachUndo ? SEM_UNDO : 0));
  sembuf leave = makeOp(layout_.attachIndex, -1, detachFlags);
  if (semopRetry(semId, &leave, 1) != 0) {
    ok = fail("semop detach");
  } else {
    const int left = ::semctl(semId, layout_.attachIndex, GETVAL);
    // Attaching needs the guard we hold, so nobody can join between this test and the removal.
    if (left == 0) {
      if (::semctl(semId, 0, IPC_RMID) == 0) return true;
      ok = fail("semctl IPC_RMID");
    } else if (left < 0) {
      ok = fail("semctl GETVAL");
    }
  }
  sembuf give = makeOp(layout_.guardIndex, 1, SEM_UNDO);
  if (semopRetry(semId, &give, 1) != 0) ok = fail("semop guard release");
  return ok;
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

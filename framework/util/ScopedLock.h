#pragma once
// Holds a NamedLock from construction to destruction, so a function keeps the lock on every
// return path and while an exception unwinds through it. Lives on the stack of the guarded scope;
// one thread only.

#include "framework/util/NamedLock.h"
#include "framework/util/ThreadAnnotations.h"

namespace ruxe {

class KPS_SCOPED_CAPABILITY ScopedLock {
 public:
  // Requires: lock is not null (a null lock guards nothing and is ignored).
  explicit ScopedLock(NamedLock* lock) KPS_ACQUIRE(lock);
  ~ScopedLock() KPS_RELEASE();
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  NamedLock* const lock_;
};

}  // namespace ruxe

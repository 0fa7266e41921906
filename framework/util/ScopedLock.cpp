#include "framework/util/ScopedLock.h"

namespace ruxe {

// The analysis cannot follow the null check; the annotations on the declarations hold for every
// non-null lock, which is the documented requirement.
ScopedLock::ScopedLock(NamedLock* lock) KPS_NO_THREAD_SAFETY_ANALYSIS : lock_(lock) {
  if (lock_ != nullptr) lock_->lock();
}

ScopedLock::~ScopedLock() KPS_NO_THREAD_SAFETY_ANALYSIS {
  if (lock_ != nullptr) lock_->unlock();
}

}  // namespace ruxe

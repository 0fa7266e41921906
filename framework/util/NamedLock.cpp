#include "framework/util/NamedLock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ruxe {
namespace {

// A mutex operation fails only on a corrupted or misused mutex. Carrying on would let two threads
// into the guarded state, so the process ends with the operation and the lock's name.
[[noreturn]] void failMutexOperation(const char* operation, const std::string& name, int code) {
  std::fprintf(stderr, "NamedLock: %s of lock \"%s\" failed: %s\n", operation, name.c_str(),
               std::strerror(code));
  std::abort();
}

}  // namespace

NamedLock::NamedLock(const std::string& name) : name_(name), unnamed_(name.empty()) {
  pthread_mutexattr_t attributes;
  int code = pthread_mutexattr_init(&attributes);
  if (code != 0) failMutexOperation("attribute set-up", name_, code);
  if (!unnamed_) code = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  if (code == 0) code = pthread_mutex_init(&mutex_, &attributes);
  (void)pthread_mutexattr_destroy(&attributes);  // cannot fail on an initialised object
  if (code != 0) failMutexOperation("initialisation", name_, code);
}

NamedLock::~NamedLock() {
  // Destroying a lock that another thread still holds is the owner's fault; nothing to report to.
  (void)pthread_mutex_destroy(&mutex_);
}

void NamedLock::lock() {
  const int code = pthread_mutex_lock(&mutex_);
  if (code != 0) failMutexOperation("lock", name_, code);
}

void NamedLock::unlock() {
  const int code = pthread_mutex_unlock(&mutex_);
  if (code != 0) failMutexOperation("unlock", name_, code);
}

}  // namespace ruxe

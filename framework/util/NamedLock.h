#pragma once
// The framework's mutex. Unnamed (empty name): a plain, non-recursive mutex; the holder must not
// lock it again. Named: a recursive lock carrying its name; the holder may lock it again and must
// unlock it as many times. The form is chosen at construction and kept for the lock's life.
//
// Used by the logger (unnamed), the package download manager (per instance, unnamed) and process-
// wide named locks of the download engine and the package download manager. Any thread may lock;
// only the holder unlocks. lock() blocks without a time limit; neither lock() nor unlock()
// reports a failure: a failing mutex operation means corrupted state, so it ends the process with
// a message instead of letting two threads in. A NamedLock may be a static object.

#include <pthread.h>

#include <string>

#include "framework/util/ThreadAnnotations.h"

namespace ruxe {

class KPS_CAPABILITY("mutex") NamedLock {
 public:
  explicit NamedLock(const std::string& name = std::string());
  ~NamedLock();
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  void lock() KPS_ACQUIRE();
  void unlock() KPS_RELEASE();

  // Constant after construction.
  const std::string& name() const { return name_; }
  bool isRecursive() const { return !unnamed_; }

 private:
  // Constant after construction.
  const std::string name_;
  const bool unnamed_;
  // A recursive mutex for the named form, a default (non-recursive) one for the unnamed form.
  pthread_mutex_t mutex_;
};

}  // namespace ruxe

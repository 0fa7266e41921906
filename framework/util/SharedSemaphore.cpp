#include "framework/util/SharedSemaphore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "framework/util/TimingRecord.h"
#include "platform/Root.h"
#include "platform/Users.h"

namespace ruxe {
namespace {

// The guard semaphore that attaching and the last user's removal pass through.
constexpr unsigned kGuardIndex = 2;
constexpr int kSetMode = 0666;
constexpr mode_t kKeyFileMode = 0644;

TimingRecord<SharedSemaphoreTimings>& timingRecord() {
  static TimingRecord<SharedSemaphoreTimings> record;
  return record;
}

}  // namespace

SharedSemaphoreTimings sharedSemaphoreTimings() { return timingRecord().get(); }

void setSharedSemaphoreTimingsForTesting(const SharedSemaphoreTimings& timings) {
  timingRecord().set(timings);
}

SharedSemaphore::SharedSemaphore(int projectId, int initialValue, int location, const char* name,
                                 bool swapIndexes)
    : projectId_(projectId), initialValue_(initialValue) {
  const bool haveName = name != nullptr && name[0] != '\0';
  if (location == kSharedSemaphoreLocationTmp) {
    // The real "/tmp", or the simulated root's own when a root is set.
    path_ = kps::platform::semaphoreKeyFolder();
    if (!path_.empty() && haveName) path_ += std::string("/") + name;
  } else if (location == kSharedSemaphoreLocationHome) {
    path_ = kps::platform::processHome();
    if (!path_.empty() && haveName) path_ += std::string("/") + name;
  } else {
    path_ = name != nullptr ? name : "";
  }
  counterIndex_ = swapIndexes ? 1 : 0;
  attachIndex_ = swapIndexes ? 0 : 1;

  // ftok needs an existing file: make an empty one for the key and remove it again.
  bool madeKeyFile = false;
  if (!path_.empty()) {
    struct stat info {};
    if (::lstat(path_.c_str(), &info) != 0) {
      const int fd =
          ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kKeyFileMode);
      if (fd != -1) {
        ::close(fd);
        madeKeyFile = true;
      }
    }
  }
  // Not reported: an object that is not attached answers isLocked with true.
  (void)open();
  if (madeKeyFile) ::unlink(path_.c_str());
}

SharedSemaphore::~SharedSemaphore() {
  if (held_) {
    if (set_.attached() && set_.adjust(static_cast<int>(counterIndex_), 1, true, true)) {
      held_ = false;
    } else if (!set_.attached()) {
      held_ = false;
    }
  }
  // A failed detach leaves the set unchanged; nobody to tell here.
  (void)set_.detach();
}

bool SharedSemaphore::open() {
  if (set_.attached()) return true;
  if (path_.empty()) return false;
  key_t key = 0;
  if (!kps::platform::semaphoreKeyForPath(path_, projectId_, key)) return false;
  kps::platform::SemaphoreSetLayout layout;
  layout.initialValues.assign(kGuardIndex + 1, 0);
  layout.initialValues[counterIndex_] = initialValue_;
  layout.initialValues[kGuardIndex] = 1;
  layout.attachIndex = static_cast<int>(attachIndex_);
  layout.guardIndex = static_cast<int>(kGuardIndex);
  // The system takes a crashed process's attach back.
  layout.attachUndo = true;
  layout.mode = kSetMode;
  layout.guardWaitMs = sharedSemaphoreTimings().guardWaitMs;
  // The plain layout of peers that keep no guard: counter and attach count at the same indexes.
  kps::platform::SemaphoreSetLayout plain = layout;
  plain.initialValues.assign(kGuardIndex, 0);
  plain.initialValues[counterIndex_] = initialValue_;
  plain.guardIndex = kps::platform::kSemaphoreNoGuard;
  return set_.attach(key, layout, &plain);
}

bool SharedSemaphore::tryAcquire() {
  if (held_ || !set_.attached()) return false;
  if (!set_.adjust(static_cast<int>(counterIndex_), -1, true, false)) return false;
  held_ = true;
  return true;
}

void SharedSemaphore::release() {
  if (!held_ || !set_.attached()) return;
  // A failed give-back is undone by the system when the process ends.
  if (set_.adjust(static_cast<int>(counterIndex_), 1, true, true)) held_ = false;
}

bool SharedSemaphore::isLocked() {
  if (set_.attached() && set_.setRemoved()) {
    // Removed by a peer's last detach while this object was attaching: its unit went with the
    // set, so the object attaches to the set that is there now (or makes one).
    (void)set_.detach();  // the set is gone; nothing to count out
    held_ = false;
    (void)open();  // not attached afterwards answers locked, as always
  }
  int value = 0;
  if (set_.attached() && !set_.value(static_cast<int>(counterIndex_), value)) value = -1;
  return value < initialValue_;
}

}  // namespace ruxe

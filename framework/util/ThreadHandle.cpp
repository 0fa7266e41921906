#include "framework/util/ThreadHandle.h"

#include <memory>
#include <new>

namespace ruxe {
namespace {

// What the new thread runs; owned by the thread once it is created.
struct ThreadStartRecord {
  ThreadHandle::ThreadFunction fn;
  void* arg;
};

// Destroys a pthread attribute object on every way out.
struct AttributeGuard {
  pthread_attr_t* attributes;
  ~AttributeGuard() { (void)pthread_attr_destroy(attributes); }  // cannot fail once initialised
};

}  // namespace

void* ThreadHandle::threadEntry(void* record) {
  // The record is freed when fn returns and also when the thread is cancelled inside fn (the
  // cancellation unwinds through this frame).
  std::unique_ptr<ThreadStartRecord> start(static_cast<ThreadStartRecord*>(record));
  if (start == nullptr || start->fn == nullptr) return nullptr;
  start->fn(start->arg);
  return nullptr;  // the exit value carries no meaning
}

bool ThreadHandle::start(ThreadFunction fn, void* arg, pthread_t* outId) {
  if (fn == nullptr || held_) return false;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  AttributeGuard attributeGuard{&attributes};
  if (pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_JOINABLE) != 0) return false;

  std::unique_ptr<ThreadStartRecord> record(new (std::nothrow) ThreadStartRecord{fn, arg});
  if (record == nullptr) return false;
  pthread_t id{};
  if (pthread_create(&id, &attributes, &ThreadHandle::threadEntry, record.get()) != 0) {
    return false;
  }
  (void)record.release();  // the new thread owns it now
  handle_ = id;
  held_ = true;
  if (outId != nullptr) *outId = id;
  return true;
}

bool ThreadHandle::stop(int* outError, bool cancel) {
  if (!held_) return false;
  // A cancelled thread is still joined, so its resources are released and the caller knows it
  // has ended; the join's code is reported only when it fails.
  const bool cancelled = cancel && pthread_cancel(handle_) == 0;
  const int code = pthread_join(handle_, nullptr);
  if (outError != nullptr && (!cancelled || code != 0)) *outError = code;
  if (code != 0) return false;
  reset();
  return true;
}

void ThreadHandle::reset() {
  handle_ = pthread_t{};
  held_ = false;
}

}  // namespace ruxe

#pragma once
// One function run on a new joinable POSIX thread, and the means to wait for it.
//
// Used by the package download manager for each instance's manager thread. The handle is not
// synchronised: its owner starts, stops and resets it from one thread at a time. It holds at most
// one thread: start() refuses while a thread is held, so no started thread becomes unjoinable.
// Destroying a handle does nothing to its thread; stop() it first.

#include <pthread.h>

namespace ruxe {

class ThreadHandle {
 public:
  using ThreadFunction = void (*)(void* arg);

  ThreadHandle() = default;
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;

  // Runs fn(arg) on a new joinable thread with default stack size and scheduling. True when the
  // thread was created: the handle holds it and *outId (when given) is its id. False, with the
  // handle and *outId untouched, when fn is null, a thread is already held or creation failed.
  [[nodiscard]] bool start(ThreadFunction fn, void* arg, pthread_t* outId = nullptr);

  // Ends the held thread. cancel false: joins it (blocks until fn returns); *outError (when
  // given) = the join's result code. cancel true: requests cancellation, then joins, so the thread
  // is never left unjoined; outError is written only when that join fails, or when the request
  // fails and the plain join runs instead. True when the thread was joined and the handle cleared;
  // false with outError untouched when no thread is held, or with the handle kept when the join
  // failed. Cancellation ends the thread at a cancellation point, possibly while it holds locks:
  // prefer a stop flag and cancel false.
  [[nodiscard]] bool stop(int* outError, bool cancel);

  // Forgets the held thread without joining or detaching it.
  void reset();

  // The held thread's id; meaningful only while running() is true.
  pthread_t handle() const { return handle_; }
  bool running() const { return held_; }

 private:
  static void* threadEntry(void* record);

  // Owned by the thread that owns the handle.
  pthread_t handle_{};
  bool held_ = false;
};

}  // namespace ruxe

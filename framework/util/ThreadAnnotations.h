#pragma once
// Lock annotations for Clang's thread-safety analysis; empty on other compilers.
//
// GCC ignores them, but they still document which mutex guards which member and which functions
// need or take a lock; a Clang build with -Wthread-safety checks them. Used by NamedLock,
// ScopedLock and every class with shared state.

#if defined(__clang__)
#define KPS_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KPS_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex").
#define KPS_CAPABILITY(x) KPS_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock for their lifetime (scope guards).
#define KPS_SCOPED_CAPABILITY KPS_THREAD_ANNOTATION(scoped_lockable)

// Members read or written only with the given lock held.
#define KPS_GUARDED_BY(x) KPS_THREAD_ANNOTATION(guarded_by(x))
// Pointer members whose pointee is read or written only with the given lock held.
#define KPS_PT_GUARDED_BY(x) KPS_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order between two locks.
#define KPS_ACQUIRED_AFTER(...) KPS_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define KPS_ACQUIRED_BEFORE(...) KPS_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

// The caller must hold the lock(s).
#define KPS_EXCLUSIVE_LOCKS_REQUIRED(...) \
  KPS_THREAD_ANNOTATION(exclusive_locks_required(__VA_ARGS__))
// The caller must not hold the lock(s): the function takes them itself.
#define KPS_LOCKS_EXCLUDED(...) KPS_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes / releases the lock (on the object itself when no argument is given).
#define KPS_ACQUIRE(...) KPS_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KPS_RELEASE(...) KPS_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KPS_TRY_ACQUIRE(...) KPS_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// The function checks at run time that the lock is held.
#define KPS_ASSERT_CAPABILITY(x) KPS_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the given lock.
#define KPS_RETURN_CAPABILITY(x) KPS_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function; say why beside it.
#define KPS_NO_THREAD_SAFETY_ANALYSIS KPS_THREAD_ANNOTATION(no_thread_safety_analysis)

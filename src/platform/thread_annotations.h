#pragma once

// Lock rules the compiler checks: clang's thread-safety analysis
// (-Wthread-safety, the native-tsa preset) reads these; on other compilers
// (g++, mingw-w64) they are empty and change nothing.
//
// - SL_CAPABILITY(name): the class is a lock.
// - SL_SCOPED_CAPABILITY: the class holds a lock for its lifetime (a guard).
// - SL_GUARDED_BY(lock): the member is read and written only with lock held.
// - SL_PT_GUARDED_BY(lock): what the pointer member points at is.
// - SL_REQUIRES(lock...): the caller holds the locks.
// - SL_ACQUIRE(lock...) / SL_RELEASE(lock...): the function takes / gives
//   back the locks (no argument: the object itself, for a lock's own
//   methods and a guard's constructor and destructor).
// - SL_TRY_ACQUIRE(ok, lock...): takes the locks when it returns ok.
// - SL_EXCLUDES(lock...): the caller must not hold the locks (the function
//   takes them itself, or waits for a thread that does).
// - SL_ACQUIRED_BEFORE / SL_ACQUIRED_AFTER(lock...): the lock order.
// - SL_RETURN_CAPABILITY(lock): the function returns a reference to lock.
// - SL_ASSERT_CAPABILITY(lock): the function checks at run time that lock
//   is held (the analysis takes it as held afterwards).
// - SL_NO_THREAD_SAFETY_ANALYSIS: the function is not checked; kept for the
//   lock types' own implementations, where the native lock does the work.

#if defined(__clang__)
#define SL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SL_THREAD_ANNOTATION(x)
#endif

#define SL_CAPABILITY(name) SL_THREAD_ANNOTATION(capability(name))
#define SL_SCOPED_CAPABILITY SL_THREAD_ANNOTATION(scoped_lockable)
#define SL_GUARDED_BY(x) SL_THREAD_ANNOTATION(guarded_by(x))
#define SL_PT_GUARDED_BY(x) SL_THREAD_ANNOTATION(pt_guarded_by(x))
#define SL_ACQUIRED_BEFORE(...) SL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define SL_ACQUIRED_AFTER(...) SL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define SL_REQUIRES(...) SL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define SL_ACQUIRE(...) SL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define SL_RELEASE(...) SL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define SL_TRY_ACQUIRE(...) SL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define SL_EXCLUDES(...) SL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define SL_RETURN_CAPABILITY(x) SL_THREAD_ANNOTATION(lock_returned(x))
#define SL_ASSERT_CAPABILITY(x) SL_THREAD_ANNOTATION(assert_capability(x))
#define SL_NO_THREAD_SAFETY_ANALYSIS SL_THREAD_ANNOTATION(no_thread_safety_analysis)

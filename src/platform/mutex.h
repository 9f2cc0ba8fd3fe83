#pragma once

#include <cstdint>

#include "platform/impl_ptr.h"
#include "platform/status.h"
#include "platform/thread_annotations.h"

namespace sessionlink::platform {

// A handle to a named mutex shared between processes.
//
// - Create(name): kOk (made, not owned by anyone) or kAlreadyExists (the
//   live mutex of that name was opened; its owner, if any, is kept). A null
//   or empty name makes an unnamed mutex.
// - Open(name): kOk, or kNotFound when no live mutex has that name.
// - Lock(timeoutMs): kSignalled, the calling thread now owns it;
//   kAbandoned, it owns it too, but the previous owner thread ended (or its
//   process died, SIGKILL included) while owning it, so what it guarded may
//   be half-written: the library counts this as taken, and the mutex is an
//   ordinary one again afterwards; kTimedOut, not taken. An infinite wait on
//   a mutex whose owner dies returns kAbandoned. A try (timeoutMs 0) sees an
//   ended owner on the handle's first try; on posix, where the look costs
//   system calls, later tries through the same handle look at most once per
//   10 ms (a busy lock stays a cheap try).
// - Recursive: the owning thread may Lock again, each Lock matched by one
//   Unlock before another thread can take it.
// - Unlock(): true when the calling thread owned it; false (nothing changes)
//   otherwise. A thread releases through the handle it locked with.
// Lock and Unlock may be called from any number of threads on one handle.
// The thread-safety analysis sees it as a lock, held for the scope of a
// MutexLock (object_holders/named_mutex.h); Lock and Unlock are not annotated, since
// a Lock may time out.
class SL_CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    ~Mutex() = default;
    Mutex(Mutex&& other) noexcept = default;
    Mutex& operator=(Mutex&& other) noexcept = default;

    static Status Create(const char* name, Mutex& out);
    static Status Open(const char* name, Mutex& out);

    // Whether Lock and Unlock of a free mutex make no system call (posix:
    // an atomic each on the shared word; Win32: a kernel call each, a
    // server round trip under Wine).
#ifdef _WIN32
    static constexpr bool kFreeLockMakesNoCall = false;
#else
    static constexpr bool kFreeLockMakesNoCall = true;
#endif

    WaitResult Lock(uint32_t timeoutMs);
    bool Unlock();

    bool Valid() const {
        return impl != nullptr;
    }
    void Close() {
        impl.reset();
    }

    struct Impl;

  private:
    ImplPtr<Impl> impl;
};

}  // namespace sessionlink::platform

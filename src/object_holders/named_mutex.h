#pragma once

#include <cstdint>

#include "object_holders/object_result.h"
#include "platform/mutex.h"
#include "platform/status.h"
#include "platform/thread_annotations.h"

namespace sessionlink {

// Holds one handle to a named (or unnamed) mutex shared between processes,
// and closes it when it goes: a holder nobody Closed still gives its name
// back. It carries no locking logic: users lock Get() and unlock it
// themselves, or use MutexLock. A lock that reports the mutex abandoned (its
// last owner ended holding it) counts as an ordinary acquisition everywhere
// in the library.
class NamedMutex {
  public:
    NamedMutex() = default;
    ~NamedMutex() = default;
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;
    NamedMutex(NamedMutex&&) noexcept = default;
    NamedMutex& operator=(NamedMutex&&) noexcept = default;

    // Makes the mutex (kOk), or shares the live one of that name
    // (kAlreadyExists). Fails with the platform's Status, or with
    // kInvalidArgument, keeping the handle held, when the holder already
    // holds one.
    ObjectResult Create(const char* name);
    // Opens a live mutex; fails with kNotFound when none of that name
    // exists, and as Create when the holder already holds one.
    ObjectResult Open(const char* name);
    // Closes the handle; does nothing when none is held.
    void Close() { mutex.Close(); }

    bool Owned() const { return mutex.Valid(); }
    // The mutex held; an empty one (whose Lock fails) while none is.
    platform::Mutex& Get() SL_RETURN_CAPABILITY(mutex) { return mutex; }

  private:
    platform::Mutex mutex;
};

// Scoped lock on a mutex. The lock is taken when Lock reports it signalled
// or abandoned. A mutex that other processes share can be held by one of
// them for ever, so callers that must not hang give a time-out. A lock that
// times out or fails (an empty holder, a broken handle) leaves the mutex
// unowned: Held() is false and the destructor releases nothing, so a lock
// that was not got can never give away an ownership this thread holds from
// an outer lock. Every user checks Held() before it touches what the mutex
// guards. The thread-safety analysis cannot follow Held(): it counts the
// mutex held for the guard's whole scope, so it finds what is touched with
// no MutexLock at all, and the check of Held() stays each user's own.
class SL_SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(platform::Mutex& mutex, uint32_t timeoutMs = platform::kInfinite)
        SL_ACQUIRE(mutex);
    ~MutexLock() SL_RELEASE();
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    bool Held() const { return held; }

  private:
    platform::Mutex& mutex;
    bool held;
};

}  // namespace sessionlink

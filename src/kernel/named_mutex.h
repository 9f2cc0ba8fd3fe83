#pragma once

#include "platform/scoped_handle.h"
#include "platform/win32.h"

namespace sessionlink {

// Holds one handle to a named (or unnamed) kernel mutex, and closes it when it
// goes: a holder nobody Closed still gives its name back. It carries no
// locking logic: users wait on Handle() and release it themselves, or use
// MutexLock. A wait that returns WAIT_ABANDONED (the last owner ended holding
// it) counts as an ordinary acquisition everywhere in the library.
class NamedMutex {
  public:
    NamedMutex() = default;
    ~NamedMutex() = default;
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;
    NamedMutex(NamedMutex&&) noexcept = default;
    NamedMutex& operator=(NamedMutex&&) noexcept = default;

    // Makes the mutex, or shares the existing one of that name. False, keeping
    // the handle held, when the holder already holds one.
    bool Create(const char* name);
    // Opens an existing mutex; false when none of that name exists.
    bool Open(const char* name);
    // Closes the handle; does nothing when none is held.
    void Close() { handle.Close(); }

    bool Owned() const { return handle.Valid(); }
    HANDLE Handle() const { return handle.Get(); }

  private:
    ScopedHandle handle;
};

// Scoped lock on a held mutex. The lock is taken when the wait returns
// WAIT_OBJECT_0 or WAIT_ABANDONED. A mutex that other processes share can be
// held by one of them for ever, so callers that must not hang give a time-out.
// A wait that times out or fails (WAIT_FAILED: a broken handle, or one without
// the right to wait) leaves the mutex unowned: Held() is false and the
// destructor releases nothing, so a lock that was not got can never give away
// an ownership this thread holds from an outer lock. Every user checks Held()
// before it touches what the mutex guards.
class MutexLock {
  public:
    explicit MutexLock(HANDLE mutex, DWORD timeoutMs = INFINITE);
    ~MutexLock();
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    bool Held() const { return held; }

  private:
    HANDLE mutex;
    bool held;
};

}  // namespace sessionlink

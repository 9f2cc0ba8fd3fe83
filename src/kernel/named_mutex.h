#pragma once

#include "platform/win32.h"

namespace sessionlink {

// Holds one handle to a named (or unnamed) kernel mutex. It carries no
// locking logic: users wait on Handle() and release it themselves. A wait
// that returns WAIT_ABANDONED (the last owner ended holding it) counts as an
// ordinary acquisition everywhere in the library.
class NamedMutex {
  public:
    NamedMutex() = default;
    ~NamedMutex() = default;  // owners Close() explicitly
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Makes the mutex, or shares the existing one of that name.
    bool Create(const char* name);
    // Opens an existing mutex; false when none of that name exists.
    bool Open(const char* name);
    void Close();

    bool Owned() const { return owned; }
    HANDLE Handle() const { return handle; }

  private:
    HANDLE handle = nullptr;
    bool owned = false;
};

// Scoped lock on a held mutex; abandoned counts as taken. A mutex that other
// processes share can be held by one of them for ever, so callers that must
// not hang give a time-out and look at Held(): a lock that was not got is
// never released.
class MutexLock {
  public:
    explicit MutexLock(HANDLE mutex, DWORD timeoutMs = INFINITE) : mutex(mutex) {
        DWORD result = WaitForSingleObject(mutex, timeoutMs);
        held = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
    }
    ~MutexLock() {
        if (held) ReleaseMutex(mutex);
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    bool Held() const { return held; }

  private:
    HANDLE mutex;
    bool held = false;
};

}  // namespace sessionlink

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

// Scoped lock on a held mutex; abandoned counts as taken.
class MutexLock {
  public:
    explicit MutexLock(HANDLE mutex) : mutex(mutex) { WaitForSingleObject(mutex, INFINITE); }
    ~MutexLock() { ReleaseMutex(mutex); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    HANDLE mutex;
};

}  // namespace sessionlink

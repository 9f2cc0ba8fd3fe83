#pragma once

#include "platform/win32.h"

namespace sessionlink {

// Holds one handle to a named (or unnamed) kernel semaphore with initial count
// 0 and maximum 5. The count says "work may be waiting", not how much: every
// waiter takes all waiting work on each wake-up, so a release refused at the
// maximum loses nothing.
class NamedSemaphore {
  public:
    static constexpr LONG kMaximumCount = 5;

    NamedSemaphore() = default;
    ~NamedSemaphore() = default;  // owners Close() explicitly
    NamedSemaphore(const NamedSemaphore&) = delete;
    NamedSemaphore& operator=(const NamedSemaphore&) = delete;

    // Makes the semaphore, or shares the existing one of that name (which
    // keeps its count). A null name makes an unnamed one.
    bool Create(const char* name);
    bool Open(const char* name);
    void Close();

    // ReleaseSemaphore by one; false when the count stood at the maximum.
    bool Signal() const { return ReleaseSemaphore(handle, 1, nullptr) != FALSE; }

    bool Owned() const { return owned; }
    HANDLE Handle() const { return handle; }

  private:
    bool owned = false;
    HANDLE handle = nullptr;
};

}  // namespace sessionlink

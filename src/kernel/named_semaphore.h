#pragma once

#include "platform/scoped_handle.h"
#include "platform/win32.h"

namespace sessionlink {

// Holds one handle to a named (or unnamed) kernel semaphore with initial count
// 0 and maximum 5, and closes it when it goes. The count says "work may be
// waiting", not how much: every waiter takes all waiting work on each
// wake-up, so a release refused at the maximum loses nothing.
class NamedSemaphore {
  public:
    static constexpr LONG kMaximumCount = 5;

    NamedSemaphore() = default;
    ~NamedSemaphore() = default;
    NamedSemaphore(const NamedSemaphore&) = delete;
    NamedSemaphore& operator=(const NamedSemaphore&) = delete;
    NamedSemaphore(NamedSemaphore&&) noexcept = default;
    NamedSemaphore& operator=(NamedSemaphore&&) noexcept = default;

    // Makes the semaphore, or shares the existing one of that name (which
    // keeps its count). A null name makes an unnamed one. False, keeping the
    // handle held, when the holder already holds one.
    bool Create(const char* name);
    bool Open(const char* name);
    // Closes the handle; does nothing when none is held.
    void Close() { handle.Close(); }

    // ReleaseSemaphore by one; false when the count stood at the maximum.
    bool Signal() const { return ReleaseSemaphore(handle.Get(), 1, nullptr) != FALSE; }

    bool Owned() const { return handle.Valid(); }
    HANDLE Handle() const { return handle.Get(); }

  private:
    ScopedHandle handle;
};

}  // namespace sessionlink

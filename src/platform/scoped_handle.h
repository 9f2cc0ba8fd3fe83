#pragma once

#include "platform/win32.h"

namespace sessionlink {

// Owns one kernel handle and closes it when it goes, so that no path out of
// a function, a throw included, leaves a handle (and with it a named object)
// behind. Movable, never copied. Null and INVALID_HANDLE_VALUE both mean "no
// handle": the calls that make handles return one or the other on failure,
// and the type keeps either as null.
class ScopedHandle {
  public:
    ScopedHandle() = default;
    explicit ScopedHandle(HANDLE handle) { Reset(handle); }
    ~ScopedHandle() { Reset(); }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    ScopedHandle(ScopedHandle&& other) noexcept : handle(other.Release()) {}
    ScopedHandle& operator=(ScopedHandle&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }

    bool Valid() const { return handle != nullptr; }
    // The handle held; null when none.
    HANDLE Get() const { return handle; }
    // Gives the handle up without closing it; the caller closes it.
    HANDLE Release();
    // Closes the handle held, if any, and holds replacement instead.
    void Reset(HANDLE replacement = nullptr);
    void Close() { Reset(); }

  private:
    HANDLE handle = nullptr;
};

}  // namespace sessionlink

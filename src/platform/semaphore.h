#pragma once

#include <cstdint>

#include "platform/impl_ptr.h"
#include "platform/status.h"

namespace sessionlink::platform {

// A handle to a named counting semaphore shared between processes.
//
// - Create(name, initial, maximum): needs 1 <= maximum <= kMaxCount and
//   initial <= maximum (else kInvalidArgument; see CountsValid). kOk: made with count `initial`;
//   kAlreadyExists: the live semaphore of that name was opened and keeps its
//   count and maximum. A null or empty name makes an unnamed semaphore.
// - Open(name): kOk, or kNotFound when no live semaphore has that name.
// - Wait(timeoutMs): kSignalled when the count was above 0 (it is
//   decremented by one), kTimedOut otherwise.
// - Release(): adds one and wakes one waiter; kOk, or kLimitReached when the
//   count stood at the maximum, which leaves the count unchanged.
// Wait and Release may be called from any number of threads on one handle.
class Semaphore {
  public:
    Semaphore() = default;
    ~Semaphore() = default;
    Semaphore(Semaphore&& other) noexcept = default;
    Semaphore& operator=(Semaphore&& other) noexcept = default;

    // The largest maximum: a Win32 semaphore's count is a LONG.
    static constexpr uint32_t kMaxCount = 0x7FFFFFFFu;
    // Whether Wait(0) on a count above 0 or at 0 is free of system calls
    // (posix: a compare-and-swap on the shared word; Win32: a kernel call,
    // a server round trip under Wine).
#ifdef _WIN32
    static constexpr bool kTryWaitMakesNoCall = false;
#else
    static constexpr bool kTryWaitMakesNoCall = true;
#endif
    static constexpr bool CountsValid(uint32_t initial, uint32_t maximum) {
        return maximum != 0 && maximum <= kMaxCount && initial <= maximum;
    }

    static Status Create(const char* name, uint32_t initial, uint32_t maximum, Semaphore& out);
    static Status Open(const char* name, Semaphore& out);

    WaitResult Wait(uint32_t timeoutMs);
    Status Release();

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

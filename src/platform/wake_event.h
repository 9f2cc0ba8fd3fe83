#pragma once

#include <cstdint>

#include "platform/impl_ptr.h"
#include "platform/status.h"

namespace sessionlink::platform {

// An unnamed event between the threads of one process that an event loop can
// wait on, or watch through a descriptor (posix: an eventfd).
//
// - Create(out): kOk, or kNoResources when the system made none.
// - Signal(): sets the event, from any thread; setting a set event changes
//   nothing.
// - Clear(): takes the signal, if set; returns how many Signals it took
//   (posix: the eventfd's count; Win32: 1 when the event was set), 0 when
//   none.
// - Wait(timeoutMs): kSignalled as soon as the event is set (it stays set:
//   Clear takes it), kTimedOut when the time-out passed first.
// - Fd(): posix: a descriptor that polls readable exactly while the event is
//   set; its owner is the event, callers never read or close it. Win32: -1
//   (no descriptor exists).
// Signal, Wait and Fd may be called from any number of threads on one handle.
class WakeEvent {
  public:
    WakeEvent() = default;
    ~WakeEvent() = default;
    WakeEvent(WakeEvent&& other) noexcept = default;
    WakeEvent& operator=(WakeEvent&& other) noexcept = default;

    static Status Create(WakeEvent& out);

    void Signal();
    uint64_t Clear();
    WaitResult Wait(uint32_t timeoutMs);
    int Fd() const;

    bool Valid() const { return impl != nullptr; }
    void Close() { impl.reset(); }

    struct Impl;

  private:
    ImplPtr<Impl> impl;
};

}  // namespace sessionlink::platform

// A named event shared between a test and its child processes.
#pragma once

#include <cstdint>
#include <string>

#include "platform/semaphore.h"

namespace sessionlink::testing {

// A manual-reset event under a name any process of the machine can open: once
// Set, it stays set for everyone who holds it, and it is never reset.
//
// Built on the platform layer's named semaphore rather than on files: a
// waiter blocks in the kernel instead of polling, the object lives exactly as
// long as some process holds it (a killed test leaves nothing behind,
// natively too), and one source serves Windows and Linux. A set event is a
// semaphore filled to its maximum, kObservers; Wait and IsSet take one count
// and give it back at once, so that up to kObservers - 1 threads or
// processes observing it together all find it set.
class Event {
  public:
    static constexpr uint32_t kObservers = 64;

    // Makes the event, unset (or opens the live one of that name).
    explicit Event(const std::string& eventName);
    // Opens the event a parent made; Valid() is false when there is none.
    static Event Open(const std::string& eventName);
    Event(Event&&) = default;
    Event& operator=(Event&&) = default;

    bool Valid() const { return semaphore.Valid(); }
    void Set();
    bool IsSet() { return Wait(0); }
    // Waits up to timeoutMs for the event to be set; true when it is.
    bool Wait(uint32_t timeoutMs);

    std::string name;

  private:
    Event() = default;
    platform::Semaphore semaphore;
};

}  // namespace sessionlink::testing

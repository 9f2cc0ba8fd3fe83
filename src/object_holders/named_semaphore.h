#pragma once

#include <cstdint>

#include "object_holders/object_result.h"
#include "platform/semaphore.h"
#include "platform/status.h"

namespace sessionlink {

// Holds one handle to a named (or unnamed) semaphore with initial count 0
// and maximum 5, and closes it when it goes. The count says "work may be
// waiting", not how much: every waiter takes all waiting work on each
// wake-up, so a release refused at the maximum loses nothing.
class NamedSemaphore {
  public:
    static constexpr uint32_t kMaximumCount = 5;

    NamedSemaphore() = default;
    ~NamedSemaphore() = default;
    NamedSemaphore(const NamedSemaphore&) = delete;
    NamedSemaphore& operator=(const NamedSemaphore&) = delete;
    NamedSemaphore(NamedSemaphore&&) noexcept = default;
    NamedSemaphore& operator=(NamedSemaphore&&) noexcept = default;

    // Makes the semaphore (kOk), or shares the live one of that name, which
    // keeps its count (kAlreadyExists). A null name makes an unnamed one.
    // Fails with the platform's Status, or with kInvalidArgument, keeping the
    // handle held, when the holder already holds one.
    ObjectResult Create(const char* name);
    // Opens a live semaphore; fails with kNotFound when none of that name
    // exists, and as Create when the holder already holds one.
    ObjectResult Open(const char* name);
    // Closes the handle; does nothing when none is held.
    void Close() { semaphore.Close(); }

    // Releases by one; false when the count stood at the maximum (or none
    // is held). Any thread may signal and wait on one holder at once.
    bool Signal() const { return semaphore.Release() == platform::Status::kOk; }
    platform::WaitResult Wait(uint32_t timeoutMs) const { return semaphore.Wait(timeoutMs); }

    bool Owned() const { return semaphore.Valid(); }

  private:
    // Mutable: waiting and releasing change the shared count, not the holder.
    mutable platform::Semaphore semaphore;
};

}  // namespace sessionlink

#pragma once

#include "platform/critical_section.h"
#include "platform/thread_annotations.h"

namespace sessionlink {

// The manager's in-process locks: re-entrant for their owner thread.
using CriticalSection = platform::CriticalSection;

// The tag of Locked's constructor that takes over a lock this thread holds
// already (after a TryEnter that succeeded): `if (!lock.TryEnter()) return;
// Locked held(lock, kAdoptLock);`.
struct AdoptLock {
    explicit AdoptLock() = default;
};
inline constexpr AdoptLock kAdoptLock{};

// Holds a CriticalSection for one scope.
class SL_SCOPED_CAPABILITY Locked {
  public:
    explicit Locked(CriticalSection& lock) SL_ACQUIRE(lock) : lock(lock) { lock.Enter(); }
    Locked(CriticalSection& lock, AdoptLock /*unused*/) SL_REQUIRES(lock) : lock(lock) {}
    ~Locked() SL_RELEASE() { lock.Leave(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    CriticalSection& lock;
};

}  // namespace sessionlink

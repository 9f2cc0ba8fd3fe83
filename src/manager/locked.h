#pragma once

#include "manager/manager_lock.h"
#include "platform/thread_annotations.h"

namespace sessionlink {

// The tag of Locked's constructor that takes over a lock this thread holds
// already (after a TryEnter that succeeded): `if (!lock.TryEnter()) return;
// Locked held(lock, kAdoptLock);`.
struct AdoptLock {
    explicit AdoptLock() = default;
};
inline constexpr AdoptLock kAdoptLock{};

// Holds a ManagerLock for one scope.
class SL_SCOPED_CAPABILITY Locked {
  public:
    explicit Locked(ManagerLock& lock) SL_ACQUIRE(lock) : lock(lock) { lock.Enter(); }
    Locked(ManagerLock& lock, AdoptLock /*unused*/) SL_REQUIRES(lock) : lock(lock) {}
    ~Locked() SL_RELEASE() { lock.Leave(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    ManagerLock& lock;
};

}  // namespace sessionlink

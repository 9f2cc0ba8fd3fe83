#pragma once

#include <cstdint>

#include "platform/critical_section.h"
#include "platform/thread_annotations.h"

namespace sessionlink {

// A lock of the manager's, between the threads of one process. Not
// re-entrant unless made with kReentrant: a thread that enters one it holds
// already is a fault of the library, reported and ended (abort) where a
// plain lock would deadlock silently, and its TryEnter fails as another
// thread's would. A re-entrant one says at its member which path re-enters.
// Built on platform::CriticalSection (whose native lock re-enters), with
// the depth kept under the lock itself.
class SL_CAPABILITY("mutex") ManagerLock {
  public:
    enum class Reentry { kRefused, kReentrant };
    static constexpr Reentry kReentrant = Reentry::kReentrant;

    explicit ManagerLock(Reentry reentry = Reentry::kRefused)
        : reentrant(reentry == Reentry::kReentrant) {}
    ManagerLock(const ManagerLock&) = delete;
    ManagerLock& operator=(const ManagerLock&) = delete;

    void Enter() SL_ACQUIRE() SL_NO_THREAD_SAFETY_ANALYSIS {
        lock.Enter();
        if (depth != 0 && !reentrant) Reentered();
        ++depth;
    }
    bool TryEnter() SL_TRY_ACQUIRE(true) SL_NO_THREAD_SAFETY_ANALYSIS {
        if (!lock.TryEnter()) return false;
        if (depth != 0 && !reentrant) {
            lock.Leave();  // held by this thread already: busy, as for another
            return false;
        }
        ++depth;
        return true;
    }
    void Leave() SL_RELEASE() SL_NO_THREAD_SAFETY_ANALYSIS {
        --depth;
        lock.Leave();
    }

  private:
    [[noreturn]] static void Reentered();

    platform::CriticalSection lock;
    // Entries of the thread that holds it; read and written only with
    // `lock` held, so no other thread ever sees it change.
    uint32_t depth = 0;
    const bool reentrant;
};

}  // namespace sessionlink

#pragma once

#include <cstddef>

#include "platform/thread_annotations.h"

namespace sessionlink::platform {

// A lock between the threads of one process, re-entrant for its owner (a
// Win32 critical section; posix: a recursive mutex). Enter blocks without
// time-out; each Enter is matched by one Leave on the same thread.
// Uncontended Enter and Leave make no system call. The thread-safety
// analysis sees it as a lock (SL_GUARDED_BY members, SL_REQUIRES functions);
// it does not follow re-entry, so a path that takes it twice is one the
// code says is re-entrant.
class SL_CAPABILITY("mutex") CriticalSection {
  public:
    CriticalSection();
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter() SL_ACQUIRE();
    bool TryEnter() SL_TRY_ACQUIRE(true);
    void Leave() SL_RELEASE();

  private:
    // The native lock lives in place (no allocation): large and aligned
    // enough for either backend's, which each backend checks.
    alignas(16) unsigned char storage[64];
};

}  // namespace sessionlink::platform

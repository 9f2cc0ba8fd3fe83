#pragma once

#include <cstddef>

namespace sessionlink::platform {

// A lock between the threads of one process, re-entrant for its owner (a
// Win32 critical section; posix: a recursive mutex). Enter blocks without
// time-out; each Enter is matched by one Leave on the same thread.
// Uncontended Enter and Leave make no system call.
class CriticalSection {
  public:
    CriticalSection();
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter();
    bool TryEnter();
    void Leave();

  private:
    // The native lock lives in place (no allocation): large and aligned
    // enough for either backend's, which each backend checks.
    alignas(16) unsigned char storage[64];
};

}  // namespace sessionlink::platform

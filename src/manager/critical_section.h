#pragma once

#include "platform/win32.h"

namespace sessionlink {

// A re-entrant in-process lock (a Win32 critical section).
class CriticalSection {
  public:
    CriticalSection() { InitializeCriticalSection(&section); }
    ~CriticalSection() { DeleteCriticalSection(&section); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter() { EnterCriticalSection(&section); }
    void Leave() { LeaveCriticalSection(&section); }

  private:
    CRITICAL_SECTION section;
};

class Locked {
  public:
    explicit Locked(CriticalSection& lock) : lock(lock) { lock.Enter(); }
    ~Locked() { lock.Leave(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    CriticalSection& lock;
};

}  // namespace sessionlink

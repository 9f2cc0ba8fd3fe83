#pragma once

#include "platform/critical_section.h"

namespace sessionlink {

// The manager's in-process locks: re-entrant for their owner thread.
using CriticalSection = platform::CriticalSection;

// Holds a CriticalSection for one scope.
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

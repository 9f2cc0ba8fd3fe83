// Running the handlers of the managers a thread owns, for tests that wait for
// them. On Windows they run from the thread's message loop (every manager the
// thread created has a window there); natively from SessionManagerDispatch on
// each manager the thread registered with PumpManager. The build picks the
// implementation: win32_message_pump.cpp (in test_support) or
// posix_message_pump.cpp (in test_pump, for suites that link the library).
#pragma once

#include <cstdint>

#include "support/clock.h"

namespace sessionlink::testing {

// Adds a manager created on this thread to those the pump dispatches for
// (natively; Windows needs no list: the thread's message queue holds what
// every manager of the thread has pending). Call before the first pump.
void PumpManager(void* manager);
// Removes it; call before the manager is destroyed.
void UnpumpManager(void* manager);

// Runs, on this thread, every handler that is pending now.
void DispatchPending();
// Waits up to ms milliseconds, or less once something is pending.
void AwaitPending(uint32_t ms);

// Pumps this thread's messages until done() holds or timeoutMs pass; returns
// done()'s last value. Handlers of managers created on this thread run here.
template <typename Done>
bool PumpUntil(Done&& done, uint32_t timeoutMs) {
    const uint64_t deadline = SteadyMs() + timeoutMs;
    for (;;) {
        DispatchPending();
        if (done()) return true;
        if (SteadyMs() >= deadline) return false;
        AwaitPending(10);
    }
}

// Pumps this thread's messages for ms milliseconds (0: only what is queued).
inline void PumpFor(uint32_t ms) {
    PumpUntil([] { return false; }, ms);
}

// Polls done() without pumping messages, every intervalMs, until it holds or
// timeoutMs pass; returns done()'s last value.
template <typename Done>
bool PollUntil(Done&& done, uint32_t timeoutMs, uint32_t intervalMs = 2) {
    const uint64_t deadline = SteadyMs() + timeoutMs;
    while (!done()) {
        if (SteadyMs() >= deadline) return false;
        SleepMs(intervalMs);
    }
    return true;
}

}  // namespace sessionlink::testing

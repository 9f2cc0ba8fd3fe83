#pragma once

#include <windows.h>

#include <cstdint>

namespace sessionlink::testing {

// Pumps this thread's messages until done() holds or timeoutMs pass; returns
// done()'s last value. Handlers of managers created on this thread run here.
template <typename Done>
bool PumpUntil(Done&& done, uint32_t timeoutMs) {
    ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (done()) return true;
        if (GetTickCount64() >= deadline) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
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
    ULONGLONG deadline = GetTickCount64() + timeoutMs;
    while (!done()) {
        if (GetTickCount64() >= deadline) return false;
        Sleep(intervalMs);
    }
    return true;
}

}  // namespace sessionlink::testing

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

}  // namespace sessionlink::testing

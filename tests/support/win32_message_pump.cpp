#include <windows.h>

#include "support/message_pump.h"

namespace sessionlink::testing {

// The thread's message queue already reaches the window of every manager the
// thread created: there is nothing to keep.
void PumpManager(void*) {}
void UnpumpManager(void*) {}

void DispatchPending() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

void AwaitPending(uint32_t ms) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, ms, QS_ALLINPUT);
}

}  // namespace sessionlink::testing

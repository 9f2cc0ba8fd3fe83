/*
 * Wraps an unnamed Win32 event that starts unset, which Signal sets and Clear resets. Without an
 * Impl, Signal does nothing, Clear returns 0 and Wait fails.
 */
#include "platform/wake_event.h"

#include "platform/win32/win32_handle.h"

namespace sessionlink::platform {

// A manual-reset event: set until Clear, as the contract asks.
struct WakeEvent::Impl {
    win32::OwnedHandle handle;
};

Status WakeEvent::Create(WakeEvent& out) {
    out.Close();
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (h == nullptr) return win32::StatusFromError(GetLastError());
    out.impl = MakeImpl<Impl>();
    out.impl->handle.Reset(h);
    return Status::kOk;
}

void WakeEvent::Signal() {
    if (impl) SetEvent(impl->handle.Get());
}

uint64_t WakeEvent::Clear() {
    if (!impl) return 0;
    // A zero timeout only looks at the state. Waiting does not reset a manual-reset event, so
    // ResetEvent must follow. Signals do not add up: three before one Clear still return 1.
    const bool set = WaitForSingleObject(impl->handle.Get(), 0) == WAIT_OBJECT_0;
    ResetEvent(impl->handle.Get());
    return set ? 1 : 0;
}

WaitResult WakeEvent::Wait(uint32_t timeoutMs) {
    if (!impl) return WaitResult::kFailed;
    return win32::WaitResultFrom(WaitForSingleObject(impl->handle.Get(), timeoutMs));
}

int WakeEvent::Fd() const {
    return -1;
}

}  // namespace sessionlink::platform

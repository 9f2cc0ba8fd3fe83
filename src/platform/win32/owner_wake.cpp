#include "platform/owner_wake.h"

#include <chrono>

#include "platform/win32/message_window.h"
#include "platform/win32/win32_handle.h"

namespace sessionlink::platform {

// The window's user data points at `target`, which lives as long as the
// Impl: moving the OwnerWake moves only the pointer to it.
struct OwnerWake::Impl {
    win32::MessageWindow::Target target;
    HWND window = nullptr;
    ~Impl() { win32::MessageWindow::Destroy(window); }
};

Status OwnerWake::Create(OwnerWake& out, void* context, const OwnerWakeHooks& hooks) {
    out.Close();
    auto made = MakeImpl<Impl>();
    made->target.context = context;
    made->target.hooks = hooks;
    made->window = win32::MessageWindow::Create(&made->target);
    if (made->window == nullptr) return win32::StatusFromError(GetLastError());
    out.impl = std::move(made);
    return Status::kOk;
}

void OwnerWake::Post() {
    if (impl) win32::MessageWindow::PostWake(impl->window, impl->target.context);
}

void OwnerWake::Consume() {
    if (!impl) return;
    MSG msg;
    while (PeekMessageW(&msg, impl->window, win32::MessageWindow::kWakeMessage,
                        win32::MessageWindow::kWakeMessage, PM_REMOVE)) {
    }
}

bool OwnerWake::Wait(int timeoutMs) {
    if (!impl) return false;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        MSG msg;
        if (PeekMessageW(&msg, impl->window, win32::MessageWindow::kWakeMessage,
                         win32::MessageWindow::kWakeMessage, PM_NOREMOVE))
            return true;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        // Returns on any message posted after the look above; the loop then
        // looks for ours again.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left.count()),
                                  QS_POSTMESSAGE);
    }
}

bool OwnerWake::PostDestroy() {
    return impl && win32::MessageWindow::PostDestroy(impl->window, impl->target.context);
}

int OwnerWake::Fd() const {
    return -1;
}

void* OwnerWake::Window() const {
    return impl ? impl->window : nullptr;
}

}  // namespace sessionlink::platform

/*
 * Carries wake-ups to the owner thread as messages posted to a window made in the constructor.
 * Wait only peeks, so a wake it reports stays queued until Consume removes it or the thread's
 * message loop dispatches it. Close nulls the handle, after which Valid, Wait and Consume report
 * or do nothing.
 */
#include <chrono>

#include "manager/message_window.h"
#include "manager/owner_wake.h"

namespace sessionlink {

struct OwnerWake::Impl {
    HWND window = nullptr;
    SessionManager* manager = nullptr;  // the wake message's wParam
};

OwnerWake::OwnerWake(SessionManager* manager) : impl(std::make_unique<Impl>()) {
    impl->window = MessageWindow::Create(manager);
    impl->manager = manager;
}

OwnerWake::~OwnerWake() {
    Close();
}

bool OwnerWake::Valid() const {
    return impl->window != nullptr;
}

void OwnerWake::Close() {
    MessageWindow::Destroy(impl->window);
    impl->window = nullptr;
}

void OwnerWake::Post() {
    MessageWindow::PostWake(impl->window, impl->manager);
}

void OwnerWake::Consume() {
    if (impl->window == nullptr) return;
    MSG msg;
    // Several wakes may be queued, and one drain covers them all. Removed undispatched, they don't
    // reach the window procedure; the filter leaves a destroy message for the message loop.
    while (PeekMessageW(&msg, impl->window, MessageWindow::kWakeMessage,
                        MessageWindow::kWakeMessage, PM_REMOVE)) {
    }
}

bool OwnerWake::Wait(int timeoutMs) {
    if (impl->window == nullptr) return false;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        MSG msg;
        if (PeekMessageW(&msg, impl->window, MessageWindow::kWakeMessage,
                         MessageWindow::kWakeMessage, PM_NOREMOVE))
            return true;
        // Rounded up, so 0.3 ms left waits 1 ms instead of spinning on waits of 0.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        // Returns on any message posted after the look above; the loop then
        // looks for ours again.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left.count()),
                                  QS_POSTMESSAGE);
    }
}

bool OwnerWake::HandOffDestroy() {
    return MessageWindow::PostDestroy(impl->window, impl->manager);
}

int OwnerWake::Fd() const {
    return -1;
}

void* OwnerWake::Window() const {
    return impl->window;
}

}  // namespace sessionlink

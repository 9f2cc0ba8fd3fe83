#include "platform/win32/message_window.h"

#include "platform/thread_annotations.h"
#include "platform/thread_mutex.h"
#include "platform/thread_mutex_lock.h"

namespace sessionlink::platform::win32 {

namespace {

constexpr const wchar_t* kWindowClassName = L"TAVIQ_MSG_WIN_CLASS";

// The registration happens under classLock, so a thread that finds it
// attempted also finds it finished: its window creation never meets a class
// that another thread is still registering.
ThreadMutex classLock;
// Set by the first registration attempt, whether or not it succeeded.
bool classAttempted SL_GUARDED_BY(classLock) = false;
bool classRegistered SL_GUARDED_BY(classLock) = false;

}  // namespace

HWND MessageWindow::Create(const Target* target) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    {
        ThreadMutexLock guard(classLock);
        if (!classAttempted) {
            classAttempted = true;
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = &MessageWindow::WindowProc;
            wc.hInstance = instance;
            wc.lpszClassName = kWindowClassName;
            classRegistered = RegisterClassExW(&wc) != 0;
        }
    }
    // Qualified: the window-handle arguments would otherwise also find the
    // system's declaration by argument-dependent lookup.
    HWND window = platform::CreateWindowExW(0, kWindowClassName, nullptr, 0, 0, 0, 0, 0,
                                            HWND_MESSAGE, nullptr, instance, nullptr);
    if (window != nullptr)
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(target));
    return window;
}

void MessageWindow::Destroy(HWND window) {
    if (window == nullptr) return;
    // Messages still queued for the window now find no target.
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    DestroyWindow(window);
}

void MessageWindow::PostWake(HWND window, void* context) {
    if (window == nullptr) return;
    PostMessageW(window, kWakeMessage, reinterpret_cast<WPARAM>(context), kWakeLParam);
}

bool MessageWindow::PostDestroy(HWND window, void* context) {
    if (window == nullptr) return false;
    return PostMessageW(window, kDestroyMessage, reinterpret_cast<WPARAM>(context), kWakeLParam) !=
           FALSE;
}

void MessageWindow::UnregisterClass() {
    // Without this a library loaded again would find the class registered
    // with a window procedure in the unloaded image.
    ThreadMutexLock guard(classLock);
    if (classRegistered) {
        ::UnregisterClassW(kWindowClassName, GetModuleHandleW(nullptr));
        classRegistered = false;
    }
    classAttempted = false;
}

LRESULT CALLBACK MessageWindow::WindowProc(HWND window, UINT message, WPARAM wParam,
                                           LPARAM lParam) {
    const auto* target = reinterpret_cast<const Target*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // No exception may unwind into the system's message dispatch, which has
    // no frames to carry it: one from a hook (a handler that threw, the
    // context already put back in order by the hook) ends here, and the
    // message counts as handled. The context may be gone by then.
    try {
        if (target != nullptr && message == kDestroyMessage) {
            // On the owner thread now. The window goes with the context.
            target->hooks.destroy(target->context);
            return 0;
        }
        // A drain that ended the context took this window (and the target) too.
        if (target != nullptr && target->hooks.drain(target->context)) return 0;
    } catch (...) {
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace sessionlink::platform::win32

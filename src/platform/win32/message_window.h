// The message-only window behind the Win32 OwnerWake (platform/owner_wake.h).
#pragma once

#include "platform/owner_wake.h"
#include "platform/win32/win32_calls.h"

namespace sessionlink::platform::win32 {

// Every message that reaches the window runs its target's drain on the
// thread that created the window, except the destroy message, which runs
// the target's destroy there.
class MessageWindow {
  public:
    // What the window's user data points at: the context and its hooks. It
    // outlives the window (Destroy clears the user data first).
    struct Target {
        void* context = nullptr;
        OwnerWakeHooks hooks{};
    };

    // The wake message the workers post: number 0x0B06, wParam the context,
    // lParam the fixed marker 0xFF00. It travels through the owner thread's
    // message loop, which is the caller's own, so callers see it pass (and may
    // filter on it). So these values must never change: a caller's loop that
    // filters or passes them on by number would miss the wake or take some
    // other message for it. The number lies in the range a window class keeps for its
    // own messages (WM_USER, 0x0400, up to 0x7FFF). The window procedure
    // reads none of them: any message that reaches the window runs the drain.
    static constexpr UINT kWakeMessage = 0x0B06;
    static constexpr LPARAM kWakeLParam = 0xFF00;
    static_assert(kWakeMessage >= WM_USER && kWakeMessage <= 0x7FFF);
    // Posted by another thread that destroys the context: the window
    // procedure runs the destroy hook on the owner thread. Same range,
    // wParam the context.
    static constexpr UINT kDestroyMessage = 0x0B07;

    // Creates the window on the calling thread with the target in its user
    // data; registers the class on first use in the process. Null on failure
    // (GetLastError() says why).
    static HWND Create(const Target* target);
    // Detaches the target, then destroys the window.
    static void Destroy(HWND window);
    static void PostWake(HWND window, void* context);
    // False when the message could not be posted.
    static bool PostDestroy(HWND window, void* context);
    // Unregisters the class if this library registered it (at unload).
    static void UnregisterClass();

  private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
};

}  // namespace sessionlink::platform::win32

#pragma once

#include "platform/win32.h"

namespace sessionlink {

class SessionManager;

// The message-only window through which worker threads hand work to a
// manager's owner thread. Every message that reaches the window runs the
// manager's dispatch drain on the thread that created the window, except the
// destroy message, which deletes the manager there.
class MessageWindow {
  public:
    // The wake message the workers post: number 0x0B06, wParam the manager,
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
    // Posted by another thread that destroys the manager: the window
    // procedure deletes it on the owner thread. Same range, wParam the
    // manager.
    static constexpr UINT kDestroyMessage = 0x0B07;

    // Creates the window on the calling thread with the manager in its user
    // data; registers the class on first use in the process. Null on failure.
    static HWND Create(SessionManager* manager);
    // Detaches the manager, then destroys the window.
    static void Destroy(HWND window);
    static void PostWake(HWND window, SessionManager* manager);
    // Hands the manager's deletion to the window's thread (the owner); false
    // when the message could not be posted.
    static bool PostDestroy(HWND window, SessionManager* manager);
    // Unregisters the class if this library registered it (at unload).
    static void UnregisterClass();

  private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
};

}  // namespace sessionlink

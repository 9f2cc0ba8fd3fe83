#pragma once

#include <memory>

namespace sessionlink {

class SessionManager;

// How the workers tell a manager's owner thread that work waits for it. The
// build picks one of two sources:
//   owner_wake_window.cpp (Windows): the manager's message-only window
//     (MessageWindow); a posted wake message runs the dispatch drain from the
//     owner thread's own message loop, or from SessionManager::Dispatch,
//     which takes only this window's wake messages.
//   owner_wake_event.cpp (elsewhere): a platform::WakeEvent, whose descriptor
//     the owner thread may poll; only SessionManager::Dispatch runs the
//     drain.
class OwnerWake {
  public:
    // Made on the owner thread, for that manager.
    explicit OwnerWake(SessionManager* manager);
    ~OwnerWake();
    OwnerWake(const OwnerWake&) = delete;
    OwnerWake& operator=(const OwnerWake&) = delete;

    // False when the system made no window (or event): the manager cannot
    // work.
    bool Valid() const;
    // Detaches the manager and lets the window (or event) go. Only once no
    // worker posts any more.
    void Close();

    // Any thread: work waits for the owner thread.
    void Post();
    // Owner thread: takes every wake-up pending, so that the drain that
    // follows covers them.
    void Consume();
    // Owner thread: waits at most timeoutMs (never negative) for a wake-up;
    // true when one is pending. Other messages of the thread are left where
    // they are.
    bool Wait(int timeoutMs);
    // Another thread destroys the manager: true when the deletion was handed
    // to the owner thread (a destroy message to the window, Windows); false
    // when the caller deletes it (elsewhere, or no window to post to).
    bool HandOffDestroy();
    // A descriptor readable while a wake-up is pending; -1 on Windows and
    // after Close.
    int Fd() const;
    // The message window (an HWND) on Windows; null elsewhere. For tests.
    void* Window() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace sessionlink

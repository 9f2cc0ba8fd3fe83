#pragma once

#include "platform/impl_ptr.h"
#include "platform/status.h"

namespace sessionlink::platform {

// What a wake-up runs when it reaches the owner thread through that thread's
// own message loop (Win32: the message window's procedure, dispatching a
// message the caller's loop took). Plain functions of the context, not a
// virtual interface: the context may be an object whose destructor is
// running on another thread while a worker still posts to it.
struct OwnerWakeHooks {
    // Any message that reaches the window: run the owner's drain. True when
    // the drain ended the context (it deleted itself): nothing of it, nor of
    // this wake-up, is touched after that.
    bool (*drain)(void* context);
    // The deletion another thread handed over with PostDestroy.
    void (*destroy)(void* context);
};

// The wake-up through which any thread of the process tells one thread, the
// owner (the thread that makes it), that work waits for it.
//
// - Create(out, context, hooks): on the owner thread. kOk, or the reason
//   none could be made (kNoResources when the system ran out). Win32: a
//   message-only window of the class "TAVIQ_MSG_WIN_CLASS", registered on
//   the first Create of the process, with the wake-up's state in its user
//   data; the owner's message loop dispatches its messages, and every one
//   of them runs hooks.drain. Posix: an eventfd; the hooks are never called,
//   the owner's drain runs only from its own Wait or poll of Fd.
// - Post(): any thread; a wake-up is pending until Consume. Win32 posts the
//   wake message (0x0B06, wParam the context, lParam 0xFF00); its number and
//   words reach the caller's message loop and never change.
// - Consume(): owner thread: takes every pending wake-up, so that the drain
//   that follows covers them. Other messages of the thread stay queued.
// - Wait(timeoutMs): owner thread: at most timeoutMs (0: a look, never
//   kInfinite) for a pending wake-up; true when one is pending, which stays
//   pending for Consume. Win32 returns no sooner for other messages of the
//   thread and leaves them queued.
// - PostDestroy(): another thread hands the context's deletion to the owner
//   thread: true when posted (Win32: hooks.destroy then runs from the owner's
//   message loop, message 0x0B07, wParam the context); false where there is
//   no loop to hand it to (posix) or the post failed: the caller deletes.
// - Fd(): posix: a descriptor readable while a wake-up is pending, owned by
//   the wake-up, the same until Close. Win32: -1.
// - Window(): Win32: the window (an HWND), for tests; null on posix.
// - Close(): no hook runs after it (messages still queued find nothing), and
//   the window or event goes. Only once no other thread posts any more.
// Post and PostDestroy may be called from any thread at once; the rest only
// from the owner thread.
class OwnerWake {
  public:
    OwnerWake() = default;
    ~OwnerWake() = default;
    OwnerWake(OwnerWake&& other) noexcept = default;
    OwnerWake& operator=(OwnerWake&& other) noexcept = default;

    static Status Create(OwnerWake& out, void* context, const OwnerWakeHooks& hooks);

    void Post();
    void Consume();
    bool Wait(int timeoutMs);
    bool PostDestroy();
    int Fd() const;
    void* Window() const;

    bool Valid() const { return impl != nullptr; }
    void Close() { impl.reset(); }

    struct Impl;

  private:
    ImplPtr<Impl> impl;
};

}  // namespace sessionlink::platform

#pragma once

#include <cstdint>

#include "platform/impl_ptr.h"
#include "platform/status.h"

namespace sessionlink::platform {

// A handle to an operating-system thread of this process.
//
// - Start(entry, arg): kOk, the thread runs entry(arg) (possibly before
//   Start returns); kNoResources when the system made no thread, and then
//   entry is never called.
// - Wait(timeoutMs): kSignalled once the thread has ended, kTimedOut before.
// - Join(): waits without end and returns the thread's exit code, entry's
//   result; at once and with the same code when it has ended already.
//   A thread never waits for or joins itself.
// - Closing a handle of a running thread leaves the thread running on its
//   own (Win32 CloseHandle; posix detach).
// Wait and Join may be called from several threads on one handle.
class Thread {
  public:
    using Entry = uint32_t (*)(void* arg);

    Thread() = default;
    ~Thread() = default;
    Thread(Thread&& other) noexcept = default;
    Thread& operator=(Thread&& other) noexcept = default;

    static Status Start(Entry entry, void* arg, Thread& out);

    WaitResult Wait(uint32_t timeoutMs);
    uint32_t Join();
    // The system's id of the thread; never 0 for a started thread.
    uint32_t Id() const;

    bool Valid() const { return impl != nullptr; }
    void Close() { impl.reset(); }

    // The calling thread's id, as Id() reports it.
    static uint32_t CurrentId();
    // The calling process's id, as the system's tools show it.
    static uint32_t CurrentProcessId();
    // Sleeps the calling thread for at least ms milliseconds.
    static void Sleep(uint32_t ms);

    struct Impl;

  private:
    ImplPtr<Impl> impl;
};

}  // namespace sessionlink::platform
